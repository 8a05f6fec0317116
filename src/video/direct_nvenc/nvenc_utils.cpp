/**
 * @file src/video/direct_nvenc/nvenc_utils.cpp
 * @brief Buffer formats, texture formats and VUI codes.
 */
#include "src/video/direct_nvenc/nvenc_utils.h"

namespace nvenc {
  // Pairs with buffer_format_to_dxgi(): a pixel format without a case becomes UNDEFINED here, and
  // that in turn becomes DXGI_FORMAT_UNKNOWN there, so a new format needs a case in both
  // functions.
  NV_ENC_BUFFER_FORMAT buffer_format_from_pix_fmt(platf::pixel_format_e pix_fmt) {
    switch (pix_fmt) {
      case platf::pixel_format_e::nv12:
        return NV_ENC_BUFFER_FORMAT_NV12;
      case platf::pixel_format_e::p010:
        return NV_ENC_BUFFER_FORMAT_YUV420_10BIT;
      case platf::pixel_format_e::ayuv:
        return NV_ENC_BUFFER_FORMAT_AYUV;
      case platf::pixel_format_e::yuv444p16:
        return NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
      default:
        return NV_ENC_BUFFER_FORMAT_UNDEFINED;
    }
  }

  DXGI_FORMAT buffer_format_to_dxgi(NV_ENC_BUFFER_FORMAT format) {
    switch (format) {
      case NV_ENC_BUFFER_FORMAT_NV12:
        return DXGI_FORMAT_NV12;
      case NV_ENC_BUFFER_FORMAT_YUV420_10BIT:
        return DXGI_FORMAT_P010;
      case NV_ENC_BUFFER_FORMAT_AYUV:
        return DXGI_FORMAT_AYUV;
      // One texel holds a single 16-bit sample, so the three planes of a 4:4:4 picture have to be
      // stacked in the texture, which makes it three times as tall as the picture.
      case NV_ENC_BUFFER_FORMAT_YUV444_10BIT:
        return DXGI_FORMAT_R16_UINT;
      default:
        return DXGI_FORMAT_UNKNOWN;
    }
  }

  vui_colorspace colorspace_to_vui(const video::stream_colorspace_t &colorspace) {
    vui_colorspace vui;
    switch (colorspace.colorspace) {
      case video::color_standard_e::rec601:
        // In H.273 the code 6 stands for the 525-line variant of BT.601 in all three fields, so
        // one value serves them all.
        vui.primaries = vui.transfer = vui.matrix = 6;
        break;
      case video::color_standard_e::rec709:
        vui.primaries = vui.transfer = vui.matrix = 1;
        break;
      case video::color_standard_e::rec2020_sdr:
        vui.primaries = 9;
        // Code 14 is the BT.2020 transfer curve for 10-bit SDR; the PQ case below differs from
        // this one only in the transfer, 16.
        vui.transfer = 14;
        vui.matrix = 9;
        break;
      case video::color_standard_e::rec2020_pq:
        vui.primaries = 9;
        vui.transfer = 16;
        vui.matrix = 9;
        break;
    }
    vui.full_range = colorspace.full_range ? 1 : 0;
    return vui;
  }
}  // namespace nvenc
