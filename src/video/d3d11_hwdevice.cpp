/**
 * @file src/video/d3d11_hwdevice.cpp
 * @brief FFmpeg's D3D11VA device context around the capture side's device.
 */
#include "src/video/encoder.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

#include "src/core/logging.h"
#include "src/video/ffmpeg_error.h"

namespace video {
  hardware_input_result_t d3d11_hwdevice_init(platf::avcodec_encode_device_t *encode_device) {
    (void) encode_device;
    // Debian's FFmpeg has no D3D11VA device type, so there is no context to wrap the device in.
    AVBufferRef *context = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
    av_buffer_unref(&context);
    const int status = AVERROR(ENOSYS);
    BOOST_LOG(error) << "Failed to create FFMpeg hardware device context: " << av_error_text(status);
    return status;
  }
}  // namespace video
