/**
 * @file src/platform/windows/capture/display_wgc_vram.cpp
 * @brief GPU-memory capture through Windows.Graphics.Capture: the newest
 *        frame is copied GPU to GPU into a shared image; the system draws
 *        the pointer.
 */
#include "src/platform/windows/capture/display_vram_capture.h"

#include "src/core/logging.h"

namespace platf::dxgi {
  int display_wgc_vram_t::init(const ::video::config_t &config, const std::string &display_name) {
    if (display_base_t::init(config, display_name)) {
      return -1;
    }
    return wgc_session.init(this, config);
  }

  capture_result_e display_wgc_vram_t::release_snapshot() {
    return wgc_session.release_frame();
  }

  capture_result_e display_wgc_vram_t::snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) {
    texture2d_t frame;
    std::optional<std::chrono::steady_clock::time_point> capture_time;
    auto status = wgc_session.snapshot_frame(timeout, cursor_visible, frame, capture_time);
    if (status != capture_result_e::ok) {
      return status;
    }

    D3D11_TEXTURE2D_DESC desc;
    frame->GetDesc(&desc);
    if (static_cast<std::int32_t>(desc.Width) != unrotated_width || static_cast<std::int32_t>(desc.Height) != unrotated_height) {
      BOOST_LOG(info) << "Capture size changed [" << width << 'x' << height << " -> " << desc.Width << 'x' << desc.Height << ']';
      return capture_result_e::reinit;
    }
    if (desc.Format != capture_format.load()) {
      BOOST_LOG(info) << "Capture format changed [" << dxgi_format_to_string(capture_format.load()) << " -> " << dxgi_format_to_string(desc.Format) << ']';
      return capture_result_e::reinit;
    }

    if (!pull_image_cb(img_out)) {
      return capture_result_e::interrupted;
    }
    auto &img = static_cast<img_d3d_t &>(*img_out);
    if (complete_img(&img, false)) {
      return capture_result_e::error;
    }
    {
      keyed_mutex_lock_t write {another_reference(img.keyed_mutex)};
      if (!write.lock()) {
        BOOST_LOG(error) << "Failed to lock capture texture";
        return capture_result_e::error;
      }
      device_ctx->CopyResource(img.texture.get(), frame.get());
      // Marked written only once it holds the frame: a failed completion or
      // lock must not leave an empty image to be converted.
      img.never_written = false;
    }
    img_out->frame_timestamp.store(capture_time);
    return capture_result_e::ok;
  }
}  // namespace platf::dxgi
