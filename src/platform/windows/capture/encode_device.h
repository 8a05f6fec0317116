/**
 * @file src/platform/windows/capture/encode_device.h
 * @brief The encode devices of the GPU-memory displays: one for FFmpeg's
 *        hardware encoders (D3D11VA and Quick Sync frames) and one for the
 *        direct NVENC encoder. Both draw each captured image into the
 *        encoder's texture through a colour-conversion device.
 */
#pragma once

#include <cstdint>
#include <memory>

#include <d3d11.h>

#include "src/platform/windows/capture/convert_device.h"
#include "src/video/direct_nvenc/nvenc_d3d11.h"

struct AVBufferRef;
struct AVFrame;

namespace platf::dxgi {
  /**
   * @brief The libavutil calls that give a frame its hardware buffer and map
   *        a Quick Sync frame to a Direct3D 11 one; libavutil's by default.
   */
  struct hwframe_calls_t {
    int (*get_buffer)(AVBufferRef *frames_context, AVFrame *frame, int flags);
    int (*map)(AVFrame *destination, const AVFrame *source, int flags);
  };

  /** The calls `set_frame` makes; tests replace them and put them back. */
  hwframe_calls_t &hwframe_calls();

  /** libavutil's own `av_hwframe_get_buffer` and `av_hwframe_map`. */
  hwframe_calls_t libavutil_hwframe_calls();

  /** The encode device of FFmpeg's hardware encoders. Used on the thread that drives the encode session. */
  class d3d_avcodec_encode_device_t: public avcodec_encode_device_t {
  public:
    ~d3d_avcodec_encode_device_t() override;

    int convert(platf::img_t &img) override;
    void set_colorspace() override;

    /**
     * @brief Takes `frame` (owned from now on; the one held before is freed
     *        unless it is the same) and draws into its texture.
     * @return 0, or -1 after an error line.
     */
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;

    /** Render-target textures for D3D11VA, and a pool of one texture for every kind. */
    void setup_hw_frames(AVHWFramesContext *frames) override;

    /** Switches on the device's multithread protection before Quick Sync derives its device; -1 after a warning. */
    int before_derive_hwdevice(int type) override;

    d3d_convert_device_t converter;
    AVFrame *hw_frame = nullptr;
  };

  /** The encode device of the direct NVENC encoder. Used on the thread that drives the encode session. */
  class d3d_nvenc_encode_device_t: public nvenc_encode_device_t {
  public:
    int convert(platf::img_t &img) override;

    /** Opens the NVENC session and makes its input texture the conversion target; false after the reason was logged. */
    bool init_encoder(const ::video::config_t &client_config, const ::video::stream_colorspace_t &colorspace) override;

    d3d_convert_device_t converter;
    /** Declared after the converter, so the encoder goes before the device it was built on. */
    std::unique_ptr<nvenc::nvenc_d3d11> nvenc_d3d;
    NV_ENC_BUFFER_FORMAT buffer_format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  };

  /** The FFmpeg device for `display` on `adapter`; empty when its converter cannot be made. */
  std::unique_ptr<d3d_avcodec_encode_device_t> make_d3d_avcodec_encode_device(std::shared_ptr<platf::display_t> display, IDXGIAdapter *adapter, pixel_format_e pix_fmt);

  /** The NVENC device for `display` on `adapter`; empty for a format NVENC cannot take or a converter that cannot be made. */
  std::unique_ptr<d3d_nvenc_encode_device_t> make_d3d_nvenc_encode_device(std::shared_ptr<platf::display_t> display, IDXGIAdapter *adapter, pixel_format_e pix_fmt);
}  // namespace platf::dxgi
