/**
 * @file tests/support/test_display.cpp
 * @brief The scriptable test display.
 */
#include "tests/support/test_display.h"

#include <cstring>
#include <thread>

#include <d3d11.h>
#include <dxgi.h>

extern "C" {
#include <libavutil/dict.h>
}

namespace test_support {
  namespace {
    // Plays a display_script_t back as a capture source, so that frame timing, failures, HDR
    // answers and the encode device come from plain values instead of real hardware. capture()
    // drives the picture path: it pulls an image from the caller, paints it and pushes it back,
    // while new_img() and blank_img() count their calls to decide when to fail. The script is
    // const and the counters are atomic, so a test can read them while capture runs on another
    // thread. The factory makes displays from one script and can make one chosen creation fail.
    constexpr int bytes_per_pixel = 4;

    /** An FFmpeg device that adds the script's codec options. */
    struct scripted_avcodec_device_t: platf::avcodec_encode_device_t {
      // Inside the braces the name means the parameter, which hides the member. The map is copied,
      // so the device does not need the display to stay alive.
      explicit scripted_avcodec_device_t(const std::map<std::string, std::string> &codec_options):
          codec_options {codec_options} {
      }

      void add_codec_options(AVCodecContext *, AVDictionary **options) override {
        // With flags 0, av_dict_set replaces an entry of the same name, so a script option wins
        // over one already in the dictionary.
        for (const auto &[name, value] : codec_options) {
          av_dict_set(options, name.c_str(), value.c_str(), 0);
        }
      }

      const std::map<std::string, std::string> codec_options;
    };

    /** An FFmpeg device for GPU memory: `data` is a substitute device it holds one reference on. */
    struct gpu_avcodec_device_t: scripted_avcodec_device_t {
      using scripted_avcodec_device_t::scripted_avcodec_device_t;

      ~gpu_avcodec_device_t() override {
        // Stays null when no substitute device could be made; create_avcodec_device() then drops
        // this object without a Release.
        if (data) {
          static_cast<ID3D11Device *>(data)->Release();
        }
      }
    };

    /** A device on the substitute's first adapter; none when it has no adapter. */
    ID3D11Device *make_substitute_device() {
      IDXGIFactory1 *factory = nullptr;
      if (CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory)) != S_OK) {
        return nullptr;
      }
      IDXGIAdapter1 *adapter = nullptr;
      ID3D11Device *device = nullptr;
      if (factory->EnumAdapters1(0, &adapter) == S_OK) {
        // Direct3D demands the UNKNOWN driver type when an adapter is passed. On failure `device`
        // keeps its null, which the caller tests.
        D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, nullptr);
        adapter->Release();
      }
      factory->Release();
      return device;
    }
  }  // namespace

  test_display_t::test_display_t(display_script_t script):
      _script {std::move(script)} {
    // Read from `_script`, because `script` has been moved from. Physical, logical and desktop
    // sizes are equal: no scaling, one display filling the desktop.
    width = _script.width;
    height = _script.height;
    logical_width = width;
    logical_height = height;
    desktop_width = width;
    desktop_height = height;
    desktop_logical_width = width;
    desktop_logical_height = height;
  }

  platf::capture_result_e test_display_t::capture(const platf::push_image_cb_t &push_image_cb, const platf::pull_image_cb_t &pull_image_cb, std::atomic<bool> *) {
    auto next_frame = std::chrono::steady_clock::now();
    while (true) {
      std::this_thread::sleep_until(next_frame);
      // Counts on from the due time, not from now, so painting adds no drift: at 16 ms, frames are
      // due at 0, 16, 32. After a slow callback the loop catches up without sleeping.
      next_frame += _script.frame_interval;
      std::shared_ptr<platf::img_t> img;
      if (!pull_image_cb(img)) {
        return platf::capture_result_e::interrupted;
      }
      // The first picture is number 0. A picture counts as captured even when the push below then
      // ends the capture.
      paint_moving_picture(*img, frames_captured++);
      img->frame_timestamp.store(std::chrono::steady_clock::now());
      if (!push_image_cb(std::move(img), true)) {
        return platf::capture_result_e::ok;
      }
    }
  }

  std::shared_ptr<platf::img_t> test_display_t::new_img() {
    const int call = ++new_img_calls;
    // With 3, calls 1 and 2 succeed and call 3 and later ones give null.
    if (_script.fail_new_img_from > 0 && call >= _script.fail_new_img_from) {
      return nullptr;
    }
    auto img = std::make_shared<test_img_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = bytes_per_pixel;
    img->row_pitch = width * bytes_per_pixel;
    // Zeroed by make_unique. A 640x360 picture has a row pitch of 2560 and takes 921,600 bytes.
    img->pixels = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(img->row_pitch) * static_cast<std::size_t>(height));
    img->data = img->pixels.get();
    return img;
  }

  int test_display_t::blank_img(platf::img_t *img) {
    const int call = ++blank_img_calls;
    if (_script.fail_blank_img_from > 0 && call >= _script.fail_blank_img_from) {
      return -1;
    }
    std::memset(img->data, 0, static_cast<std::size_t>(img->row_pitch) * static_cast<std::size_t>(img->height));
    return 0;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> test_display_t::create_avcodec_device(platf::pixel_format_e) {
    if (!_script.gpu_memory) {
      return std::make_unique<scripted_avcodec_device_t>(_script.codec_options);
    }
    auto device = std::make_unique<gpu_avcodec_device_t>(_script.codec_options);
    device->data = make_substitute_device();
    // Null tells the caller that the GPU path is unavailable, instead of handing out a device
    // without its Direct3D part.
    if (!device->data) {
      return nullptr;
    }
    return device;
  }

  bool test_display_t::hdr_active() {
    return _script.hdr;
  }

  bool test_display_t::read_hdr_metadata(platf::hdr_metadata_t &metadata) {
    if (!_script.hdr) {
      return platf::display_t::read_hdr_metadata(metadata);
    }
    metadata = _script.hdr_metadata;
    return true;
  }

  bool test_display_t::supports_codec(std::string_view name, const video::config_t &) {
    return !_script.unsupported_encoders.contains(name);
  }

  void test_display_t::paint_moving_picture(platf::img_t &img, std::int64_t frame_number) {
    // Blue moves 4 steps a frame and green 2, so they repeat after 64 and 128 frames. 256 is a
    // multiple of both, so the wrap causes no jump.
    const auto shift = static_cast<int>(frame_number % 256);
    for (int row = 0; row < img.height; ++row) {
      // Steps by row pitch, not width, so an image with padded rows is painted correctly too.
      auto *pixel = img.data + static_cast<std::ptrdiff_t>(row) * img.row_pitch;
      for (int column = 0; column < img.width; ++column, pixel += bytes_per_pixel) {
        pixel[0] = static_cast<std::uint8_t>(column + 4 * shift);
        pixel[1] = static_cast<std::uint8_t>(row + 2 * shift);
        pixel[2] = static_cast<std::uint8_t>((column + row) / 2);
        pixel[3] = 0xff;
      }
    }
  }

  test_display_factory_t::test_display_factory_t(display_script_t script, int fail_creation):
      _script {std::move(script)},
      _fail_creation {fail_creation} {
  }

  std::shared_ptr<test_display_t> test_display_factory_t::make() {
    // Only the matching creation fails: with 2, the first and third succeed. 0 never matches, as
    // the count is at least 1 here.
    if (++creations == _fail_creation) {
      return nullptr;
    }
    return std::make_shared<test_display_t>(_script);
  }
}  // namespace test_support
