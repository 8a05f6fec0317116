/**
 * @file src/platform/windows/capture/encode_device.cpp
 * @brief The FFmpeg and NVENC encode devices of the GPU-memory displays.
 */
#include "src/platform/windows/capture/encode_device.h"

#include <cerrno>

#include <d3d11_4.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_d3d11va.h>
}

#include "src/config/config_video.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/video/direct_nvenc/nvenc_utils.h"

namespace platf::dxgi {
  namespace {
    /** Quick Sync maps its frames for writing, with no need to keep what they held. */
    constexpr int map_write_overwrite = AV_HWFRAME_MAP_WRITE | AV_HWFRAME_MAP_OVERWRITE;

    std::string ffmpeg_error_text(int status) {
      // av_strerror cuts longer messages to the buffer and terminates them, and writes a generic
      // text for codes it does not know.
      char text[64] {};
      av_strerror(status, text, sizeof(text));
      return text;
    }

    /** Frees the temporary Direct3D 11 frame a Quick Sync frame is mapped to. */
    struct frame_deleter_t {
      void operator()(AVFrame *frame) const {
        // av_frame_free takes the pointer's address to null it; here that only clears the local
        // parameter.
        av_frame_free(&frame);
      }
    };

    using frame_t = std::unique_ptr<AVFrame, frame_deleter_t>;
  }  // namespace

  hwframe_calls_t libavutil_hwframe_calls() {
    return {&av_hwframe_get_buffer, &av_hwframe_map};
  }

  hwframe_calls_t &hwframe_calls() {
    // Built on the first call and returned by reference, so an assignment through the result
    // changes what later set_frame calls use.
    static hwframe_calls_t calls = libavutil_hwframe_calls();
    return calls;
  }

  d3d_avcodec_encode_device_t::~d3d_avcodec_encode_device_t() {
    // The body runs before the members are destroyed, so the frame is given back while the
    // converter still holds its device. A null frame is fine.
    av_frame_free(&hw_frame);
  }

  int d3d_avcodec_encode_device_t::convert(platf::img_t &img) {
    return converter.convert(img);
  }

  void d3d_avcodec_encode_device_t::set_colorspace() {
    converter.set_colorspace(colorspace);
  }

  // The frame belongs to this object even when a later step fails, so the caller must not free it
  // after -1. It must not be null.
  int d3d_avcodec_encode_device_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    // Handing the held frame in again keeps it: freeing it would leave both pointers dangling.
    if (new_frame != hw_frame) {
      // The old frame goes first because setup_hw_frames asks for a pool of one texture: its
      // buffer has to return before the same pool can supply another.
      av_frame_free(&hw_frame);
      hw_frame = new_frame;
    }
    // A second pointer to the same frame for the base class; hw_frame alone is the one that frees
    // it.
    frame = new_frame;

    // A frame that already has a buffer keeps it, so handing the same frame in again allocates
    // nothing.
    if (!frame->buf[0]) {
      auto status = hwframe_calls().get_buffer(hw_frames_ctx, frame, 0);
      if (status < 0) {
        BOOST_LOG(error) << "Failed to get hwframe buffer: " << ffmpeg_error_text(status);
        return -1;
      }
    }

    if (frame->format == AV_PIX_FMT_D3D11) {
      // For this format, libavutil keeps the ID3D11Texture2D pointer in data[0].
      return converter.init_output(reinterpret_cast<ID3D11Texture2D *>(frame->data[0]), frame->width, frame->height);
    }

    // Quick Sync frames are reached through their Direct3D 11 surface.
    frame_t d3d11_frame {av_frame_alloc()};
    if (!d3d11_frame) {
      BOOST_LOG(error) << "Failed to map D3D11 frame: " << ffmpeg_error_text(AVERROR(ENOMEM));
      return -1;
    }
    // The destination's format tells av_hwframe_map what kind of frame to map to, so it is set
    // before the call.
    d3d11_frame->format = AV_PIX_FMT_D3D11;
    auto status = hwframe_calls().map(d3d11_frame.get(), frame, map_write_overwrite);
    if (status < 0) {
      BOOST_LOG(error) << "Failed to map D3D11 frame: " << ffmpeg_error_text(status);
      return -1;
    }
    return converter.init_output(reinterpret_cast<ID3D11Texture2D *>(d3d11_frame->data[0]), frame->width, frame->height);
  }

  void d3d_avcodec_encode_device_t::setup_hw_frames(AVHWFramesContext *frames) {
    // hwctx points to a different structure for each device type, so the cast is valid only for
    // D3D11VA; Quick Sync contexts skip it.
    if (frames->device_ctx->type == AV_HWDEVICE_TYPE_D3D11VA) {
      static_cast<AVD3D11VAFramesContext *>(frames->hwctx)->BindFlags = D3D11_BIND_RENDER_TARGET;
    }
    frames->initial_pool_size = 1;
  }

  // Needs an initialised converter, whose encoder device is queried here. Other device types need
  // no preparation and return 0.
  int d3d_avcodec_encode_device_t::before_derive_hwdevice(int type) {
    if (type != AV_HWDEVICE_TYPE_QSV) {
      return 0;
    }
    ID3D11Multithread *multithread_p = nullptr;
    auto status = converter.encoder_device->QueryInterface(IID_ID3D11Multithread, reinterpret_cast<void **>(&multithread_p));
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Failed to query ID3D11Multithread interface from device [" << util::hex(static_cast<std::uint32_t>(status)) << ']';
      return -1;
    }
    // Releases the interface on return; the protection is a setting of the device and stays on.
    com_ptr<ID3D11Multithread> multithread {multithread_p};
    multithread->SetMultithreadProtected(TRUE);
    return 0;
  }

  int d3d_nvenc_encode_device_t::convert(platf::img_t &img) {
    return converter.convert(img);
  }

  bool d3d_nvenc_encode_device_t::init_encoder(const ::video::config_t &client_config, const ::video::stream_colorspace_t &stream_colorspace) {
    // Null unless the object came from make_d3d_nvenc_encode_device, which sets the encoder up.
    if (!nvenc_d3d) {
      return false;
    }
    auto vui = nvenc::colorspace_to_vui(stream_colorspace);
    // The session comes first, since init_output below draws into the input texture that the
    // opened encoder provides.
    if (!nvenc_d3d->open_session(nvenc::settings_from_config(config::video), client_config, vui, buffer_format)) {
      return false;
    }
    converter.set_colorspace(stream_colorspace);
    // init_output reports 0 for success, while this method reports true, hence the comparison.
    return converter.init_output(nvenc_d3d->input_texture(), client_config.width, client_config.height) == 0;
  }

  std::unique_ptr<d3d_avcodec_encode_device_t> make_d3d_avcodec_encode_device(std::shared_ptr<platf::display_t> display, IDXGIAdapter *adapter, pixel_format_e pix_fmt) {
    auto device = std::make_unique<d3d_avcodec_encode_device_t>();
    if (device->converter.init(std::move(display), adapter, pix_fmt)) {
      return nullptr;
    }
    // A borrowed pointer: the converter keeps the reference, so data is valid only as long as this
    // device object.
    device->data = device->converter.encoder_device.get();
    return device;
  }

  std::unique_ptr<d3d_nvenc_encode_device_t> make_d3d_nvenc_encode_device(std::shared_ptr<platf::display_t> display, IDXGIAdapter *adapter, pixel_format_e pix_fmt) {
    auto device = std::make_unique<d3d_nvenc_encode_device_t>();
    device->buffer_format = nvenc::buffer_format_from_pix_fmt(pix_fmt);
    // Checked before the converter is initialised, so a format without an NVENC equivalent fails
    // before any device work.
    if (device->buffer_format == NV_ENC_BUFFER_FORMAT_UNDEFINED) {
      BOOST_LOG(error) << "Unexpected pixel format for NvENC [" << pixel_format_name(pix_fmt) << ']';
      return nullptr;
    }
    if (device->converter.init(std::move(display), adapter, pix_fmt)) {
      return nullptr;
    }
    auto *encoder_device = device->converter.encoder_device.get();
    // Only yuv444p16 takes the CUDA path; every other format that passed the check above is
    // encoded from a Direct3D 11 texture directly.
    if (pix_fmt == pixel_format_e::yuv444p16) {
      device->nvenc_d3d = std::make_unique<nvenc::nvenc_d3d11_on_cuda>(encoder_device);
    } else {
      device->nvenc_d3d = std::make_unique<nvenc::nvenc_d3d11_native>(encoder_device);
    }
    // The base class gets a plain pointer to the encoder that nvenc_d3d owns, so replacing
    // nvenc_d3d means setting this again.
    device->nvenc = device->nvenc_d3d.get();
    return device;
  }
}  // namespace platf::dxgi
