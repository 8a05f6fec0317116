/**
 * @file src/platform/windows/capture/display_wgc_ram.cpp
 * @brief System-memory capture through Windows.Graphics.Capture: each frame
 *        is copied through the staging texture into an image; the system
 *        draws the pointer.
 */
#include "src/platform/windows/capture/wgc_capture.h"

#include "src/core/logging.h"

namespace platf::dxgi {
  int display_wgc_ram_t::init(const ::video::config_t &config, const std::string &display_name) {
    if (display_base_t::init(config, display_name)) {
      return -1;
    }
    // System-memory images are 4-byte BGRX whatever the stream's range, so
    // the pool delivers 8-bit frames even for a dynamic-range stream.
    auto session_config = config;
    session_config.dynamicRange = 0;
    if (wgc_session.init(this, session_config)) {
      return -1;
    }
    texture.reset();
    return 0;
  }

  capture_result_e display_wgc_ram_t::snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) {
    texture2d_t frame;
    std::optional<std::chrono::steady_clock::time_point> capture_time;
    auto status = wgc_session.snapshot_frame(timeout, cursor_visible, frame, capture_time);
    if (status != capture_result_e::ok) {
      return status;
    }

    D3D11_TEXTURE2D_DESC desc;
    frame->GetDesc(&desc);
    status = texture ? capture_result_e::ok : create_staging_texture(desc);
    if (status != capture_result_e::ok) {
      return status;
    }
    status = check_frame_shape(desc);
    if (status != capture_result_e::ok) {
      return status;
    }
    device_ctx->CopyResource(texture.get(), frame.get());
    if (!pull_image_cb(img_out)) {
      return capture_result_e::interrupted;
    }
    status = fill_image(*img_out);
    if (status != capture_result_e::ok) {
      return status;
    }
    img_out->frame_timestamp.store(capture_time);
    return capture_result_e::ok;
  }

  capture_result_e display_wgc_ram_t::release_snapshot() {
    return wgc_session.release_frame();
  }
}  // namespace platf::dxgi
