/**
 * @file src/video/direct_nvenc/nvenc_utils.h
 * @brief Mappings between the host's pixel formats and colour spaces and
 *        NVENC's buffer formats, Direct3D 11 texture formats and VUI codes.
 */
#pragma once

#include <dxgiformat.h>
#include <nvEncodeAPI.h>

#include "src/platform/capture.h"
#include "src/platform/video_types.h"
#include "src/video/direct_nvenc/nvenc_base.h"

namespace nvenc {
  /** NV12, P010, AYUV and YUV444_10BIT for "nv12", "p010", "ayuv" and "yuv444p16"; UNDEFINED otherwise. */
  NV_ENC_BUFFER_FORMAT buffer_format_from_pix_fmt(platf::pixel_format_e pix_fmt);

  /** The texture format that holds the buffer format; DXGI_FORMAT_UNKNOWN for formats without one. */
  DXGI_FORMAT buffer_format_to_dxgi(NV_ENC_BUFFER_FORMAT format);

  /** The H.273 codes of the stream's colour standard and its range. */
  vui_colorspace colorspace_to_vui(const video::stream_colorspace_t &colorspace);
}  // namespace nvenc
