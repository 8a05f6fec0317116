/**
 * @file src/video/d3d11_hwdevice.cpp
 * @brief FFmpeg's D3D11VA device context around the capture side's device.
 */
#include "src/video/encoder.h"

#include "src/core/logging.h"
#include "src/platform/capture.h"
#include "src/video/ffmpeg_error.h"

namespace video {
  hardware_input_result_t d3d11_hwdevice_init(platf::avcodec_encode_device_t *encode_device) {
    AVBufferRef *context = nullptr;
    const int status = platf::make_d3d11va_device_context(encode_device, &context);
    if (status < 0) {
      BOOST_LOG(error) << "Failed to create FFMpeg hardware device context: " << av_error_text(status);
      return status;
    }
    return context;
  }
}  // namespace video
