/**
 * @file src/video/video_colorspace.cpp
 * @brief A stream's colour space and its FFmpeg colour values.
 */
#include "src/video/video_colorspace.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "src/core/logging.h"

namespace video {
  stream_colorspace_t colorspace_from_client(const config_t &config, bool hdr_display) {
    stream_colorspace_t colorspace {};
    colorspace.full_range = (config.encoderCscMode & 1) != 0;

    if (config.dynamicRange > 0 && hdr_display) {
      colorspace.colorspace = color_standard_e::rec2020_pq;
    } else {
      switch (config.encoderCscMode >> 1) {
        case 0:
          colorspace.colorspace = color_standard_e::rec601;
          break;
        case 1:
          colorspace.colorspace = color_standard_e::rec709;
          break;
        case 2:
          colorspace.colorspace = color_standard_e::rec2020_sdr;
          break;
        default:
          BOOST_LOG(error) << "Unknown video colorspace in csc, falling back to Rec. 709";
          colorspace.colorspace = color_standard_e::rec709;
          break;
      }
      if (colorspace.colorspace == color_standard_e::rec2020_sdr && config.dynamicRange == 0) {
        BOOST_LOG(error) << "BT.2020 SDR colorspace expects 10-bit color depth, falling back to Rec. 709";
        colorspace.colorspace = color_standard_e::rec709;
        colorspace.bit_depth = 8;
        return colorspace;
      }
    }

    switch (config.dynamicRange) {
      case 0:
        colorspace.bit_depth = 8;
        break;
      case 1:
        colorspace.bit_depth = 10;
        break;
      default:
        BOOST_LOG(error) << "Unknown dynamicRange value, falling back to 10-bit color depth";
        colorspace.bit_depth = 10;
        break;
    }
    return colorspace;
  }

  bool is_hdr_colorspace(const stream_colorspace_t &colorspace) {
    return colorspace.colorspace == color_standard_e::rec2020_pq;
  }

  ffmpeg_colour_t avcodec_colorspace_for(const stream_colorspace_t &colorspace) {
    ffmpeg_colour_t colour {};
    switch (colorspace.colorspace) {
      case color_standard_e::rec601:
        colour = {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, 0, SWS_CS_ITU601};
        break;
      case color_standard_e::rec709:
        colour = {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, 0, SWS_CS_ITU709};
        break;
      case color_standard_e::rec2020_sdr:
        colour = {AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL, 0, SWS_CS_BT2020};
        break;
      case color_standard_e::rec2020_pq:
        colour = {AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL, 0, SWS_CS_BT2020};
        break;
    }
    colour.range = colorspace.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return colour;
  }

  const char *colorspace_log_name(color_standard_e colorspace) {
    switch (colorspace) {
      case color_standard_e::rec601:
        return "SDR (Rec. 601)";
      case color_standard_e::rec709:
        return "SDR (Rec. 709)";
      case color_standard_e::rec2020_sdr:
        return "SDR (Rec. 2020)";
      case color_standard_e::rec2020_pq:
        return "HDR (Rec. 2020 + SMPTE 2084 PQ)";
    }
    return "unknown";
  }
}  // namespace video
