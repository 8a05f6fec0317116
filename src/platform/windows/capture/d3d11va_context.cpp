/**
 * @file src/platform/windows/capture/d3d11va_context.cpp
 * @brief FFmpeg's D3D11VA device context around the encode device's
 *        Direct3D 11 device.
 */
#include "src/platform/capture.h"

#include <cerrno>

#include <d3d11.h>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

namespace platf {
  namespace {
    /** FFmpeg never locks the immediate context: the capture side serialises its own use of it. */
    void do_nothing(void *) {
    }

    /** A non-null lock context that the lock functions never read. */
    int lock_placeholder = 0;
  }  // namespace

  int make_d3d11va_device_context(avcodec_encode_device_t *encode_device, AVBufferRef **context) {
    AVBufferRef *context_buffer = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA);
    if (!context_buffer) {
      // An FFmpeg built without D3D11VA (Debian's) has no such device type.
      return AVERROR(ENOSYS);
    }
    auto *device_context = reinterpret_cast<AVHWDeviceContext *>(context_buffer->data);
    auto *d3d11_context = static_cast<AVD3D11VADeviceContext *>(device_context->hwctx);
    *d3d11_context = AVD3D11VADeviceContext {};
    auto *device = static_cast<ID3D11Device *>(encode_device->data);
    device->AddRef();
    d3d11_context->device = device;
    d3d11_context->lock = &do_nothing;
    d3d11_context->unlock = &do_nothing;
    d3d11_context->lock_ctx = &lock_placeholder;

    const int status = av_hwdevice_ctx_init(context_buffer);
    if (status < 0) {
      av_buffer_unref(&context_buffer);
      return status;
    }
    *context = context_buffer;
    return 0;
  }
}  // namespace platf
