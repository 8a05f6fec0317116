/**
 * @file src/platform/windows/capture/display_vram_capture.h
 * @brief GPU-memory displays: frames stay in shareable textures that the
 *        encoder's device opens. Desktop duplication with the pointer drawn
 *        on the GPU, and Windows.Graphics.Capture with the pointer drawn by
 *        the system.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/platform/windows/capture/display_vram.h"
#include "src/platform/windows/capture/gpu_cursor.h"
#include "src/platform/windows/capture/wgc_capture.h"

namespace platf::dxgi {
  /** Logs `what` and the HRESULT as "[0x" + eight hexadecimal digits + "]" at error level. */
  void log_failure(const char *what, HRESULT status);

  /** A second owning reference to the same keyed mutex. */
  keyed_mutex_t another_reference(const keyed_mutex_t &mutex);

  /** An image held for writing: key 0 of its keyed mutex and a reference to it. */
  struct image_write_t {
    explicit image_write_t(std::shared_ptr<img_d3d_t> image);

    std::shared_ptr<img_d3d_t> image;
    keyed_mutex_lock_t lock;
  };

  /**
   * @brief The common base of the GPU-memory displays: shareable images,
   *        the encode devices built on them and the codec gate.
   *
   * `new_img`, `blank_img` and `complete_img` may run on encode threads
   * while the capture thread snapshots; they only create objects through
   * the device and never touch the immediate context.
   */
  class display_vram_t: public display_base_t, public std::enable_shared_from_this<display_vram_t> {
  public:
    std::shared_ptr<platf::img_t> new_img() override;
    int blank_img(platf::img_t *img) override;
    std::unique_ptr<avcodec_encode_device_t> create_avcodec_device(pixel_format_e pix_fmt) override;
    std::unique_ptr<nvenc_encode_device_t> create_nvenc_device(pixel_format_e pix_fmt) override;
    bool supports_codec(std::string_view name, const ::video::config_t &config) override;
    std::vector<DXGI_FORMAT> get_supported_capture_formats() override;

    /**
     * @brief Creates the image's texture, view, keyed mutex and NT handle for
     *        the capture format (`dummy`: a placeholder, B8G8R8A8 while the
     *        format is unknown); keeps them when the kind is unchanged.
     * @return 0, or -1 after an error line with the image left incomplete.
     */
    int complete_img(platf::img_t *img, bool dummy) override;

    std::atomic<std::uint32_t> image_id_counter {0};

  protected:
    /**
     * @brief Completes the image and takes key 0, clearing `never_written`;
     *        empty after an error line.
     */
    std::unique_ptr<image_write_t> lock_for_write(const std::shared_ptr<platf::img_t> &img, bool dummy);
  };

  /** GPU-memory capture by desktop duplication, the pointer drawn with the cursor shaders. */
  class display_ddup_vram_t: public display_vram_t {
  public:
    /** The DXGI display set-up, the duplication and the cursor drawing; 0, or -1 after an error line. */
    int init(const ::video::config_t &config, const std::string &display_name);
    capture_result_e snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) override;
    capture_result_e release_snapshot() override;

    /** The last desktop image without the pointer: none, a frame copy, or the last clean image delivered. */
    using last_frame_t = std::variant<std::monostate, texture2d_t, std::shared_ptr<img_d3d_t>>;

    output_duplication_t dup;
    cursor_drawing_t cursor;
    /** A frame copy put aside while the pointer is not drawn, reused within 10 s. */
    texture2d_t spare_frame_copy;
    std::chrono::steady_clock::time_point spare_frame_copy_since {};
    last_frame_t last_frame;

  private:
    capture_result_e take_pointer_shape(const DXGI_OUTDUPL_FRAME_INFO &frame_info);
    void move_pointer(const DXGI_OUTDUPL_FRAME_INFO &frame_info);
    capture_result_e check_desktop_texture(IDXGIResource *resource, texture2d_t &desktop);
    capture_result_e deliver_placeholder(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, bool draw_pointer);
    capture_result_e deliver_last_frame(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, bool draw_pointer);
    capture_result_e take_clean_image(const pull_image_cb_t &pull_image_cb, ID3D11Texture2D *source);
    bool make_frame_copy();
    void drop_old_spare();
  };

  /** GPU-memory capture through Windows.Graphics.Capture; the system draws the pointer. */
  class display_wgc_vram_t: public display_vram_t {
  public:
    /** The DXGI display set-up, then the capture session; 0, or -1 after an error line. */
    int init(const ::video::config_t &config, const std::string &display_name);
    capture_result_e snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) override;
    capture_result_e release_snapshot() override;

    wgc_capture_t wgc_session;
  };
}  // namespace platf::dxgi
