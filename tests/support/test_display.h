/**
 * @file tests/support/test_display.h
 * @brief A display that tests script: a moving BGRX picture, failures of
 *        the n-th creation, `new_img` or `blank_img`, `supports_codec`
 *        answers by encoder name, HDR state and metadata, and a GPU-memory
 *        variant whose FFmpeg device carries a substitute `ID3D11Device`.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "src/platform/capture.h"

namespace test_support {
  /** What a test display does; fixed when the display is made. */
  struct display_script_t {
    int width = 640;
    int height = 360;
    /** Between two captured frames; the capture thread waits for the next one this long. */
    std::chrono::milliseconds frame_interval {16};
    /** The n-th call (1-based) and every later one fails; 0 never. */
    int fail_new_img_from = 0;
    int fail_blank_img_from = 0;
    /** Encoder names (e.g. "libx265") that `supports_codec` refuses. */
    std::set<std::string, std::less<>> unsupported_encoders;
    bool hdr = false;
    platf::hdr_metadata_t hdr_metadata {};
    /** FFmpeg devices carry a substitute Direct3D 11 device in `data` instead of none. */
    bool gpu_memory = false;
    /** FFmpeg options (name, value) that every FFmpeg device adds to the encoder it opens, after the descriptor's own. */
    std::map<std::string, std::string> codec_options;
  };

  /** A captured picture that owns its BGRX pixels. */
  struct test_img_t: platf::img_t {
    std::unique_ptr<std::uint8_t[]> pixels;
  };

  class test_display_t: public platf::display_t {
  public:
    explicit test_display_t(display_script_t script);

    /** Delivers a new moving picture every `frame_interval` until a callback stops it. */
    platf::capture_result_e capture(const platf::push_image_cb_t &push_image_cb, const platf::pull_image_cb_t &pull_image_cb, std::atomic<bool> *show_cursor) override;
    std::shared_ptr<platf::img_t> new_img() override;
    int blank_img(platf::img_t *img) override;
    std::unique_ptr<platf::avcodec_encode_device_t> create_avcodec_device(platf::pixel_format_e pix_fmt) override;
    bool hdr_active() override;
    bool read_hdr_metadata(platf::hdr_metadata_t &metadata) override;
    bool supports_codec(std::string_view name, const video::config_t &config) override;

    /** Fills `img` with picture number `frame_number`: gradients that move with it. */
    static void paint_moving_picture(platf::img_t &img, std::int64_t frame_number);

    std::atomic<int> new_img_calls {0};
    std::atomic<int> blank_img_calls {0};
    std::atomic<std::int64_t> frames_captured {0};

  private:
    const display_script_t _script;
  };

  /** Makes test displays with one script; the n-th creation (1-based) gives none. */
  class test_display_factory_t {
  public:
    explicit test_display_factory_t(display_script_t script, int fail_creation = 0);

    /** A new display, or none for the failing creation. */
    std::shared_ptr<test_display_t> make();

    std::atomic<int> creations {0};

  private:
    const display_script_t _script;
    const int _fail_creation;
  };
}  // namespace test_support
