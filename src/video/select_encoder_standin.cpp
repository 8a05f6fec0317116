/**
 * @file src/video/select_encoder_standin.cpp
 * @brief Until the encoders exist, the probe finds what a machine without a
 *        GPU offers: H.264 only, without reference-frame invalidation or 4:4:4.
 */
#include "src/video/video.h"

#include "src/video/video_capabilities.h"

namespace video {
  int select_encoder() {
    active_hevc_mode = 1;
    active_av1_mode = 1;
    last_probe_rfi_support = false;
    for (auto &supported : last_probe_yuv444_support) {
      supported = false;
    }
    return 0;
  }
}  // namespace video
