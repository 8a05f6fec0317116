/**
 * @file tests/platform/windows/capture/cursor_and_gate_test.cpp
 * @brief Pointer blending on the CPU, the codec gate of the capture adapter,
 *        the precise timer, the performance counter and the input desktop.
 */
#include "tests/platform/windows/capture/capture_fixture.h"

#include <thread>

#include "src/platform/timers.h"
#include "src/platform/windows/capture/display.h"
#include "src/platform/windows/system/misc.h"
#include "winsim/modules.h"
#include "tests/support/log_capture.h"

namespace capture_test {
  namespace {
    /** A 4x4 image of 32-bit pixels, each set to `fill`. */
    struct small_image_t {
      // The vector is filled before img.data takes its address and isn't resized afterwards, so
      // the pointer stays good. Rows have no padding: the default width of 4 gives a row_pitch of
      // 16 bytes.
      explicit small_image_t(std::uint32_t fill, int width = 4, int height = 4) {
        pixels.assign(static_cast<std::size_t>(width) * height, fill);
        img.data = reinterpret_cast<std::uint8_t *>(pixels.data());
        img.width = width;
        img.height = height;
        img.pixel_pitch = 4;
        img.row_pitch = width * 4;
      }

      // A destructor body runs before the members are destroyed, so img is torn down with a null
      // data pointer and cannot act on the vector's storage.
      ~small_image_t() {
        img.data = nullptr;  // the vector owns the pixels
      }

      // Indexes by width rather than by row_pitch, which works because the rows are unpadded: in a
      // 4 wide image at(3, 1) reads element 7. Nothing checks the range.
      std::uint32_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * img.width + x];
      }

      // Declared before img and so destroyed after it, which keeps the storage alive for as long
      // as img exists.
      std::vector<std::uint32_t> pixels;
      platf::dxgi::img_t img;
    };

    // Takes the shape row by row, one 32-bit word a pixel. The buffer is sized from words and not
    // from width times height, so a caller can describe a larger shape than it supplies.
    platf::dxgi::cursor_image_t colour_cursor(std::uint32_t type, std::uint32_t width, std::uint32_t height, const std::vector<std::uint32_t> &words, int x, int y) {
      platf::dxgi::cursor_image_t cursor;
      cursor.shape_info.Type = type;
      cursor.shape_info.Width = width;
      cursor.shape_info.Height = height;
      cursor.shape_info.Pitch = width * 4;
      cursor.shape_buffer.resize(words.size() * 4);
      std::memcpy(cursor.shape_buffer.data(), words.data(), cursor.shape_buffer.size());
      cursor.x = x;
      cursor.y = y;
      cursor.visible = true;
      return cursor;
    }

    /** A monochrome shape `width` wide whose AND and XOR rows are all the given byte. */
    platf::dxgi::cursor_image_t monochrome_cursor(std::uint32_t width, std::uint32_t rows, std::uint8_t and_byte, std::uint8_t xor_byte, int x, int y) {
      platf::dxgi::cursor_image_t cursor;
      cursor.shape_info.Type = DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME;
      cursor.shape_info.Width = width;
      // A monochrome shape stores the AND mask above the XOR mask and its Height counts both, so 2
      // visible rows give a Height of 4.
      cursor.shape_info.Height = rows * 2;
      // One bit a pixel, rounded up to whole bytes: a width of 8 takes 1 byte a row and a width of
      // 11 takes 2.
      cursor.shape_info.Pitch = (width + 7) / 8;
      cursor.shape_buffer.assign(static_cast<std::size_t>(cursor.shape_info.Pitch) * rows, and_byte);
      // resize fills just the bytes it adds, so the AND half written above stays. With a pitch of
      // 1 and 2 rows the buffer becomes AND, AND, XOR, XOR.
      cursor.shape_buffer.resize(static_cast<std::size_t>(cursor.shape_info.Pitch) * rows * 2, xor_byte);
      cursor.x = x;
      cursor.y = y;
      cursor.visible = true;
      return cursor;
    }
  }  // namespace

  using capture_cursor = capture_fixture;
  using capture_gate = capture_fixture;
  using capture_timer = capture_fixture;

  // Each mask bit acts on the whole 32-bit pixel, fourth byte included: the result is the
  // background ANDed with the first mask and then XORed with the second.
  TEST_F(capture_cursor, monochrome_masks_combine_per_pixel) {
    struct case_t {
      const char *name;
      std::uint8_t and_byte, xor_byte;
      std::uint32_t expected;
    };
    // The four rows cover each pairing of the two mask bits. In the last one the AND keeps
    // 0x80402010 and the XOR flips it to 0x7FBFDFEF.
    const case_t cases[] = {
      {"keep", 0xFF, 0x00, 0x80402010},
      {"black", 0x00, 0x00, 0x00000000},
      {"white", 0x00, 0xFF, 0xFFFFFFFF},
      {"invert", 0xFF, 0xFF, ~0x80402010u},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      small_image_t image {0x80402010};
      platf::dxgi::blend_cursor(monochrome_cursor(8, 2, c.and_byte, c.xor_byte, 0, 0), image.img);
      EXPECT_EQ(c.expected, image.at(0, 0));
      // The last column of the second row shows that the shape reaches beyond its first pixel. The
      // 8 wide shape also overhangs the 4 wide image, so its right half must be cut off.
      EXPECT_EQ(c.expected, image.at(3, 1));
      EXPECT_EQ(0x80402010u, image.at(0, 2)) << "only Height / 2 rows are drawn";
    }
  }

  // Type 2 is DXGI's colour shape, blended by its alpha. Type 4 is the masked colour shape, whose
  // top byte chooses between replacing the pixel and XORing it.
  TEST_F(capture_cursor, colour_shapes_add_to_the_darkened_background) {
    struct case_t {
      const char *name;
      std::uint32_t type;
      std::uint32_t shape;
      std::uint32_t background;
      std::uint32_t expected;
    };
    // Half alpha, traced for one channel: the background 200 is scaled by 127/255 to about 100,
    // and the shape's 64 is added unscaled, giving 164 or 0xA4. The shape colour therefore counts
    // as already multiplied by its alpha. The masked inversion is a plain XOR: 0x80C8C8C8 becomes
    // 0x7F373737.
    const case_t cases[] = {
      {"opaque replaces", 2, 0xFF112233, 0x80C8C8C8, 0xFF112233},
      {"transparent black keeps colour and fourth byte", 2, 0x00000000, 0x80C8C8C8, 0x80C8C8C8},
      {"half alpha", 2, 0x80404040, 0x11C8C8C8, 0x11A4A4A4},
      {"masked opaque white inverts", 4, 0xFFFFFFFF, 0x80C8C8C8, 0x7F373737},
      {"masked below opaque replaces", 4, 0x7F102030, 0x80C8C8C8, 0x7F102030},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      small_image_t image {c.background};
      platf::dxgi::blend_cursor(colour_cursor(c.type, 1, 1, {c.shape}, 2, 2), image.img);
      EXPECT_EQ(c.expected, image.at(2, 2));
      // The shape is a single pixel at (2, 2), so its left neighbour must keep the background.
      EXPECT_EQ(c.background, image.at(1, 2));
    }
  }

  TEST_F(capture_cursor, shapes_are_clipped_to_the_image) {
    // Shape pixel (c, r) holds 0xFF000000 + 16r + c.
    std::vector<std::uint32_t> words;
    for (std::uint32_t r = 0; r < 8; ++r) {
      for (std::uint32_t c = 0; c < 8; ++c) {
        // The full alpha makes each shape pixel replace what it covers, and the low byte is unique
        // for each column and row, so an expected value tells exactly which shape pixel landed
        // there.
        words.push_back(0xFF000000u + 16 * r + c);
      }
    }
    {
      SCOPED_TRACE("top left outside");
      small_image_t image {0};
      // At (-5, -3), image pixel (x, y) shows shape pixel (x + 5, y + 3). Pixel (2, 1) therefore
      // shows column 7, row 4, while (3, 0) would need column 8, which the shape lacks, and stays
      // 0.
      platf::dxgi::blend_cursor(colour_cursor(2, 8, 8, words, -5, -3), image.img);
      EXPECT_EQ(0xFF000000u + 16 * 3 + 5, image.at(0, 0));
      EXPECT_EQ(0xFF000000u + 16 * 4 + 7, image.at(2, 1));
      EXPECT_EQ(0u, image.at(3, 0));
      EXPECT_EQ(0xFF000000u + 16 * 6 + 5, image.at(0, 3));
    }
    {
      SCOPED_TRACE("right part outside, monochrome of odd width");
      small_image_t image {0x12345678};
      // A width of 11 leaves unused bits in each 2-byte mask row. Placed at x = 2, the shape has
      // just its first two columns inside the image, so column 1 stays untouched and columns 2 and
      // 3 turn white.
      platf::dxgi::blend_cursor(monochrome_cursor(11, 2, 0x00, 0xFF, 2, 0), image.img);
      EXPECT_EQ(0x12345678u, image.at(1, 0));
      EXPECT_EQ(0xFFFFFFFFu, image.at(2, 0));
      EXPECT_EQ(0xFFFFFFFFu, image.at(3, 1));
    }
    {
      SCOPED_TRACE("entirely outside");
      small_image_t image {7};
      // Both positions are the nearest ones that miss the image: x = 4 begins right after the last
      // column, and -8 puts the shape's last row and column at -1. A bound wrong by one would
      // change a pixel.
      platf::dxgi::blend_cursor(colour_cursor(2, 8, 8, words, 4, 0), image.img);
      platf::dxgi::blend_cursor(colour_cursor(2, 8, 8, words, -8, -8), image.img);
      EXPECT_EQ(std::vector<std::uint32_t>(16, 7), image.pixels);
    }
  }

  TEST_F(capture_cursor, shape_buffer_shorter_than_its_description_is_never_overread) {
    small_image_t image {5};
    // The description promises 4 rows of 16 bytes, but the four words fill just the first row.
    auto cursor = colour_cursor(2, 4, 4, {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004}, 0, 0);
    // Asks the vector to drop spare capacity, so that a read past the last word would leave the
    // allocation instead of landing in unused room.
    cursor.shape_buffer.shrink_to_fit();
    platf::dxgi::blend_cursor(cursor, image.img);
    EXPECT_EQ(0xFF000004u, image.at(3, 0));
    EXPECT_EQ(5u, image.at(0, 1)) << "rows the buffer lacks are not drawn";

    auto mono = monochrome_cursor(8, 4, 0x00, 0xFF, 0, 0);
    // A pitch of 1 leaves 5 bytes of the 8 described. Row 0 needs byte 0 and byte 4 and is drawn.
    // Row 1 needs byte 5 for its XOR mask, so it must be skipped although its AND byte is there.
    mono.shape_buffer.resize(mono.shape_info.Pitch * 5);  // the AND rows and one XOR row
    small_image_t other {5};
    platf::dxgi::blend_cursor(mono, other.img);
    EXPECT_EQ(0xFFFFFFFFu, other.at(0, 0));
    EXPECT_EQ(5u, other.at(0, 1));
  }

  // DXGI defines the shape types 1, 2 and 4, so 3 matches none of them. The opaque white pixel
  // would be plain to see if it were drawn under some default type.
  TEST_F(capture_cursor, unsupported_shape_type_draws_nothing) {
    test_support::log_capture_t log;
    small_image_t image {9};
    platf::dxgi::blend_cursor(colour_cursor(3, 1, 1, {0xFFFFFFFF}, 0, 0), image.img);
    EXPECT_TRUE(log.contains("Unsupported cursor format [3]"));
    EXPECT_EQ(std::vector<std::uint32_t>(16, 9), image.pixels);
  }

  TEST_F(capture_gate, encoders_by_adapter_vendor_and_amf_version) {
    constexpr std::uint64_t amf_1_4_22 = 0x0001000400160000ull;
    constexpr std::uint64_t amf_1_4_29 = 0x00010004001D0005ull;
    constexpr std::uint64_t amf_1_4_30 = 0x00010004001E0000ull;
    struct case_t {
      const char *name;
      std::uint32_t vendor;
      const char *encoder;
      int video_format, dynamic_range, chroma;
      std::optional<std::uint64_t> amf;
      bool accepted;
      const char *logged;
    };
    // The vendor decides first which encoder names are accepted, and further limits follow. For
    // AMD, AV1 is refused on 1.4.29 and accepted on 1.4.30, and HDR HEVC is refused on 1.4.22
    // where SDR passes. For Intel, 4:4:4 passes with HEVC alone. An unknown vendor accepts the
    // name it is given, with a log line.
    const case_t cases[] = {
      {"AMD refuses NVENC", 0x1002, "h264_nvenc", 0, 0, 0, amf_1_4_30, false, nullptr},
      {"AMD refuses software", 0x1002, "libx264", 0, 0, 0, amf_1_4_30, false, nullptr},
      {"AMD SDR H.264 on old AMF", 0x1002, "h264_amf", 0, 0, 0, amf_1_4_22, true, nullptr},
      {"AMD AV1 on 1.4.29", 0x1002, "av1_amf", 2, 0, 0, amf_1_4_29, false, "AV1 encoding is disabled on AMF version 1.4.29.5"},
      {"AMD AV1 on 1.4.30", 0x1002, "av1_amf", 2, 0, 0, amf_1_4_30, true, nullptr},
      {"AMD HDR on 1.4.22", 0x1002, "hevc_amf", 1, 1, 0, amf_1_4_22, false, "If your AMD GPU supports HEVC Main10 encoding, update your graphics drivers!"},
      {"AMD SDR HEVC on 1.4.22", 0x1002, "hevc_amf", 1, 0, 0, amf_1_4_22, true, nullptr},
      {"AMD without AMF", 0x1002, "av1_amf", 2, 0, 0, std::nullopt, true, "Detected AMD GPU but AMF failed to load"},
      {"NVIDIA", 0x10DE, "hevc_nvenc", 1, 0, 0, std::nullopt, true, nullptr},
      {"NVIDIA refuses QSV", 0x10DE, "hevc_qsv", 1, 0, 0, std::nullopt, false, nullptr},
      {"Intel 4:4:4 HEVC", 0x8086, "hevc_qsv", 1, 0, 1, std::nullopt, true, nullptr},
      {"Intel 4:4:4 H.264", 0x8086, "h264_qsv", 0, 0, 1, std::nullopt, false, nullptr},
      {"Intel 4:4:4 AV1", 0x8086, "av1_qsv", 2, 0, 1, std::nullopt, false, nullptr},
      {"Intel 4:2:0 H.264", 0x8086, "h264_qsv", 0, 0, 0, std::nullopt, true, nullptr},
      {"Qualcomm", 0x4D4F4351, "h264_mf", 0, 0, 0, std::nullopt, true, nullptr},
      {"short name", 0x10DE, "nvenc", 0, 0, 0, std::nullopt, false, nullptr},
      {"unknown vendor", 0x1414, "anything", 0, 0, 0, std::nullopt, true, "Unknown GPU vendor ID: 00001414"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The row without AMF expects the runtime to fail to load although earlier rows install one,
      // so each row has to start from a reset state.
      winsim::reset_all();
      if (c.amf) {
        winsim::dxgi::install_amf_runtime(*c.amf);
      }
      auto adapter_model = winsim::display::default_adapter();
      adapter_model.vendor_id = c.vendor;
      // The scene is set before the factory is made, so that adapter 0 below carries the vendor of
      // this row.
      winsim::display::set_scene({adapter_model});
      IDXGIFactory1 *factory_p;
      ASSERT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory_p)));
      platf::dxgi::factory1_t factory {factory_p};
      platf::dxgi::adapter_t::pointer adapter_p;
      ASSERT_EQ(S_OK, factory->EnumAdapters1(0, &adapter_p));
      platf::dxgi::adapter_t adapter {adapter_p};
      auto config = stream(60);
      config.videoFormat = c.video_format;
      config.dynamicRange = c.dynamic_range;
      config.chromaSamplingType = c.chroma;
      test_support::log_capture_t log;
      EXPECT_EQ(c.accepted, platf::dxgi::adapter_supports_codec(adapter.get(), c.encoder, config));
      if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged));
      }
      // Checked on refused rows as well as accepted ones, since a return that skipped the unload
      // would leave a reference behind.
      EXPECT_EQ(0, winsim::modules::reference_count("amfrt64.dll")) << "the runtime is unloaded again";
    }
  }

  // Here the AMF library is present but gives no usable version. The adapter must then be accepted
  // with a log line, just as when the library is absent.
  TEST_F(capture_gate, amf_problems_never_refuse) {
    struct case_t {
      const char *name;
      std::int32_t status;
      bool with_export;
      const char *logged;
    };
    const case_t cases[] = {
      {"missing export", 0, false, "AMF DLL missing export: AMFQueryVersion"},
      {"failing query", 5, true, "AMFQueryVersion() failed: 5"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      // The installed version is 0, below the 1.4.30 that AV1 is accepted on. Acceptance therefore
      // shows that the number is not compared after a failure.
      winsim::dxgi::install_amf_runtime(0, c.status, c.with_export);
      auto adapter_model = winsim::display::default_adapter();
      adapter_model.vendor_id = 0x1002;
      winsim::display::set_scene({adapter_model});
      IDXGIFactory1 *factory_p;
      ASSERT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory_p)));
      platf::dxgi::factory1_t factory {factory_p};
      platf::dxgi::adapter_t::pointer adapter_p;
      ASSERT_EQ(S_OK, factory->EnumAdapters1(0, &adapter_p));
      platf::dxgi::adapter_t adapter {adapter_p};
      auto config = stream(60);
      // Format 2 goes with the AV1 encoder, the case that an old AMF version would refuse.
      config.videoFormat = 2;
      test_support::log_capture_t log;
      EXPECT_TRUE(platf::dxgi::adapter_supports_codec(adapter.get(), "av1_amf", config));
      EXPECT_TRUE(log.contains(c.logged));
    }
  }

  // The duration is cut down to whole units of 100 ns: 16,666,666 ns becomes 166,666 units, or
  // 16,666,600 ns, and the last 66 ns are lost. The simulated clock allows an exact comparison.
  TEST_F(capture_timer, precise_timer_sleeps_in_100_ns_units_on_the_clock) {
    auto timer = platf::make_precise_timer();
    ASSERT_TRUE(timer->is_valid());
    auto start = winsim::clock::now();
    timer->sleep_for(16'666'666);
    EXPECT_EQ(start + std::chrono::nanoseconds {16'666'600}, winsim::clock::now());
    timer->sleep_for(5'000'000'000);
    EXPECT_EQ(start + std::chrono::nanoseconds {5'016'666'600}, winsim::clock::now()) << "exactly 5 s is allowed";

    struct case_t {
      std::int64_t duration;
      const char *logged;
    };
    // These are the first values outside the accepted range on either side, 1 ns below zero and 1
    // ns above 5 s.
    const case_t refused[] = {
      {-1, "Attempting high_precision_timer::sleep_for() with negative duration"},
      {5'000'000'001, "Attempting high_precision_timer::sleep_for() with unexpectedly large duration (>5s)"},
    };
    for (const auto &c : refused) {
      test_support::log_capture_t log;
      auto before = winsim::clock::now();
      timer->sleep_for(c.duration);
      // A refused duration must return at once, so the clock may not move at all.
      EXPECT_EQ(before, winsim::clock::now());
      EXPECT_TRUE(log.contains(c.logged));
    }
  }

  TEST_F(capture_timer, timer_falls_back_to_a_plain_one_and_reports_when_none_can_be_made) {
    // One armed failure hits the first creation attempt, and the second attempt still yields a
    // usable timer.
    winsim::fail_next("CreateWaitableTimerExA", ERROR_INVALID_PARAMETER, 1);
    EXPECT_TRUE(platf::make_precise_timer()->is_valid());
    // Two failures use up both attempts. The caller still gets an object rather than null, and has
    // to ask is_valid() before relying on it.
    winsim::fail_next("CreateWaitableTimerExA", ERROR_ACCESS_DENIED, 2);
    test_support::log_capture_t log;
    auto timer = platf::make_precise_timer();
    ASSERT_TRUE(timer);
    EXPECT_FALSE(timer->is_valid());
    EXPECT_TRUE(log.contains("Unable to create high_precision_timer, CreateWaitableTimerEx() failed: 5"));
    // Sleeping on an invalid timer logs and returns, so a caller that skipped the check gets no
    // delay.
    timer->sleep_for(1000);
    EXPECT_TRUE(log.contains("Attempting high_precision_timer::sleep_for() with uninitialized timer"));
  }

  // The later reading comes first, and swapped arguments give a negative result. The simulated
  // counter runs at 100 ns a tick: 10,000 ticks make 1,000,000 ns.
  TEST_F(capture_timer, performance_counter_differences_in_nanoseconds) {
    EXPECT_EQ(1'000'000, platf::perf_counter_delta_ns(20'000, 10'000));
    EXPECT_EQ(-1'000'000, platf::perf_counter_delta_ns(10'000, 20'000));
    auto before = platf::perf_counter();
    winsim::clock::advance(3ms);
    EXPECT_EQ(3'000'000, platf::perf_counter_delta_ns(platf::perf_counter(), before));
  }

  TEST_F(capture_timer, input_desktop_failures_are_logged) {
    // SetThreadDesktop changes the desktop of the calling thread, so a thread of its own keeps the
    // change away from the tests that follow.
    std::thread worker([] {
      EXPECT_NE(nullptr, platf::sync_thread_to_input_desktop());
      test_support::log_capture_t log;
      winsim::fail_next("OpenInputDesktop", ERROR_ACCESS_DENIED);
      EXPECT_EQ(nullptr, platf::sync_thread_to_input_desktop());
      EXPECT_TRUE(log.contains("Failed to Open Input Desktop [0x00000005]"));
      // The two failures differ in outcome. Without an input desktop the result is null, but when
      // just the switch fails the opened desktop is still returned and the error is logged, here
      // ERROR_BUSY, 170 or 0xAA.
      winsim::fail_next("SetThreadDesktop", ERROR_BUSY);
      EXPECT_NE(nullptr, platf::sync_thread_to_input_desktop());
      EXPECT_TRUE(log.contains("Failed to sync desktop to thread [0x000000AA]"));
    });
    worker.join();
  }
}  // namespace capture_test
