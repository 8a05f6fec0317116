/**
 * @file src/platform/windows/capture/display.h
 * @brief The Windows displays: the DXGI base with the output search and the
 *        paced capture loop, the desktop-duplication wrapper, system-memory
 *        capture with the pointer drawn on the CPU, and their helpers.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_6.h>

#include "src/platform/capture.h"
#include "src/platform/timers.h"
#include "src/video/direct_nvenc/dxgi_types.h"

namespace platf::dxgi {
  /** A frame rate as numerator / denominator; 0/0 when unknown. */
  struct rational_t {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
  };

  /**
   * @brief The common base of the Windows displays: adapter, output and the
   *        capture device, the client's frame rate and the paced capture
   *        loop over the backend's `snapshot` and `release_snapshot`.
   */
  class display_base_t: public display_t {
  public:
    display_base_t();
    ~display_base_t() override;

    /** Selects adapter and output and creates the capture device; 0, or -1 after an error line. */
    int init(const ::video::config_t &config, const std::string &display_name);

    capture_result_e capture(const push_image_cb_t &push_image_cb, const pull_image_cb_t &pull_image_cb, std::atomic<bool> *show_cursor) override;
    bool hdr_active() override;
    bool read_hdr_metadata(hdr_metadata_t &metadata) override;

    /** The formats the backend can take, in its order of preference. */
    virtual std::vector<DXGI_FORMAT> get_supported_capture_formats() = 0;

    /** Waits up to `timeout` for a frame and fills a pulled image with it (one step of the capture loop). */
    virtual capture_result_e snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) = 0;

    /** Gives back the frame the last snapshot holds. */
    virtual capture_result_e release_snapshot() = 0;

    /** Finishes an image of `new_img` for the capture format; `dummy` for a blank frame. */
    virtual int complete_img(platf::img_t *img, bool dummy) = 0;

    factory1_t factory;
    adapter_t adapter;
    output_t output;
    device_t device;
    device_ctx_t device_ctx;
    rational_t refresh_rate;
    std::uint32_t refresh_rate_whole = 0;
    DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_UNSPECIFIED;
    std::int32_t unrotated_width = 0;
    std::int32_t unrotated_height = 0;
    std::int32_t client_fps = 0;
    rational_t client_fps_exact;
    /** Written by the capture thread, read by encode threads completing blank images. */
    std::atomic<DXGI_FORMAT> capture_format {DXGI_FORMAT_UNKNOWN};
    D3D_FEATURE_LEVEL feature_level {};
    std::unique_ptr<high_precision_timer> timer;
  };

  /** The exact client rate from its refresh rate × 100; 0/0 for 0 or less. */
  rational_t client_fps_exact_from(std::int32_t framerate_x100);

  /**
   * @brief The rate the capture loop paces at: the client's exact rate, else
   *        the client's whole rate, lowered to a fractional display rate
   *        within 1% (logging "Adjusted capture rate to ").
   */
  rational_t choose_capture_rate(std::int32_t client_fps, rational_t client_fps_exact, rational_t refresh_rate, std::uint32_t refresh_rate_whole);

  /** The host-clock time of a performance-counter reading; none for 0. */
  std::optional<std::chrono::steady_clock::time_point> frame_time(LONGLONG performance_counter);

  /** The time of frame `frames` of a pacing group anchored at `group_start`: group_start + frames·D/N seconds. */
  std::chrono::steady_clock::time_point frame_target(std::chrono::steady_clock::time_point group_start, std::uint32_t frames, rational_t rate);

  /** One desktop duplication of a display's output. Used on the display's thread only. */
  class output_duplication_t {
  public:
    output_duplication_t() = default;
    output_duplication_t(const output_duplication_t &) = delete;
    output_duplication_t &operator=(const output_duplication_t &) = delete;
    ~output_duplication_t();

    /** Opens the duplication with the backend's formats; 0, or -1 after an error line. */
    int init(display_base_t *display, const ::video::config_t &config);
    capture_result_e next_frame(DXGI_OUTDUPL_FRAME_INFO &frame_info, std::chrono::milliseconds timeout, resource_t::pointer *res_p);
    capture_result_e release_frame();

    dup_t dup;
    bool has_frame = false;
    std::chrono::steady_clock::time_point last_protected_content_warning_time {};
  };

  /** A system-memory image: owns `row_pitch` × height bytes. */
  struct img_t: platf::img_t {
    ~img_t() override;
  };

  /** The pointer as desktop duplication reports it. */
  struct cursor_image_t {
    std::vector<std::uint8_t> shape_buffer;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape_info {};
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool visible = false;
  };

  /** Draws the pointer into a system-memory image of 32-bit pixels by its shape type. */
  void blend_cursor(const cursor_image_t &cursor, platf::img_t &img);
  void blend_cursor_monochrome(const cursor_image_t &cursor, platf::img_t &img);
  void blend_cursor_color(const cursor_image_t &cursor, platf::img_t &img, bool masked);

  /** System-memory capture: frames are copied through a staging texture into images. */
  class display_ram_t: public display_base_t {
  public:
    std::shared_ptr<platf::img_t> new_img() override;
    int blank_img(platf::img_t *img) override;
    std::unique_ptr<avcodec_encode_device_t> create_avcodec_device(pixel_format_e pix_fmt) override;
    std::vector<DXGI_FORMAT> get_supported_capture_formats() override;
    int complete_img(platf::img_t *img, bool dummy) override;

    texture2d_t texture;
    D3D11_MAPPED_SUBRESOURCE img_info {};

  protected:
    /** Takes the first frame's format as the capture format and creates the staging texture for it. */
    capture_result_e create_staging_texture(const D3D11_TEXTURE2D_DESC &frame_desc);

    /** Reinit, after an info line, when a frame's size or format is not the display's. */
    capture_result_e check_frame_shape(const D3D11_TEXTURE2D_DESC &frame_desc);

    /** Copies the staging texture into the image; the texture is never left mapped. */
    capture_result_e fill_image(platf::img_t &img);
  };

  /** System-memory capture by desktop duplication, the pointer blended on the CPU. */
  class display_ddup_ram_t: public display_ram_t {
  public:
    int init(const ::video::config_t &config, const std::string &display_name);
    capture_result_e snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) override;
    capture_result_e release_snapshot() override;

    cursor_image_t cursor;
    output_duplication_t dup;

  private:
    capture_result_e take_desktop_frame(IDXGIResource *resource);
  };

  /** The capture backends in the order the factory tries them. */
  enum class backend_e {
    ddup_vram,  ///< desktop duplication into GPU textures
    ddup_ram,  ///< desktop duplication into system memory
    wgc_vram,  ///< Windows.Graphics.Capture into GPU textures
    wgc_ram,  ///< Windows.Graphics.Capture into system memory
  };

  /**
   * @brief The backends to try for the `capture` setting ("ddx", "wgc" or
   *        empty for both, duplication first) and the memory type; none for
   *        any other setting or memory type.
   */
  std::vector<backend_e> capture_backends(std::string_view capture_setting, mem_type_e type);

  /** Makes the process per-monitor DPI aware and installs the hybrid-GPU query hook. */
  void process_display_setup();

  /**
   * @brief The replacement of win32u's "NtGdiDdDDIGetCachedHybridQueryValue":
   *        answers "unspecified" (3) so no GPU preference steers the process.
   * @return 0, or 0xC000000D (and nothing stored) for a null pointer.
   */
  LONG WINAPI hybrid_query_value_detour(std::uint32_t *gpu_preference);

  /** Whether `output` can be duplicated from `adapter`; `enumeration_only` tries a refused one once. */
  bool test_dxgi_duplication(adapter_t &adapter, output_t &output, bool enumeration_only);

  /** The DXGI_FORMAT enumerator's name; "UNKNOWN" beyond the 116 known values. */
  const char *dxgi_format_to_string(DXGI_FORMAT format);

  /** The DXGI_COLOR_SPACE_TYPE enumerator's name; "UNKNOWN" above 24. */
  const char *colorspace_to_string(DXGI_COLOR_SPACE_TYPE type);

  /** An immutable constant buffer holding a copy of `size` bytes; empty after an error line. */
  buf_t make_buffer(ID3D11Device *device, const void *value, std::uint32_t size);

  template <class T>
  buf_t make_buffer(ID3D11Device *device, const T &value) {
    return make_buffer(device, &value, static_cast<std::uint32_t>(sizeof(T)));
  }

  /**
   * @brief Whether the named encoder can serve the stream on the capture
   *        adapter: only its vendor's encoders, and on AMD AV1 and HDR only
   *        with a new enough AMF runtime.
   */
  bool adapter_supports_codec(IDXGIAdapter *adapter, std::string_view name, const ::video::config_t &config);
}  // namespace platf::dxgi
