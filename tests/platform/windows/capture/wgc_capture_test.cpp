/**
 * @file tests/platform/windows/capture/wgc_capture_test.cpp
 * @brief Windows.Graphics.Capture against the substitute's frame pools: the
 *        session's set-up and its failures, the newest-frame hand-over with
 *        frames delivered on request and by the running producer, teardown
 *        while frames arrive, and system-memory capture through the factory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "src/config/config_video.h"
#include "src/core/host_clock.h"
#include "src/platform/windows/capture/display_vram_capture.h"
#include "src/platform/windows/capture/wgc_capture.h"
#include "tests/support/log_capture.h"
#include "winsim/clock.h"
#include "winsim/core.h"
#include "winsim/display.h"
#include "winsim/dxgi.h"
#include "winsim/wgc.h"

namespace {
  using namespace std::chrono_literals;
  using platf::capture_result_e;

  // Kept unsigned for fail_next. The same 32 bits read as a signed number are -2147467259, the
  // form one log message below uses.
  constexpr std::uint32_t e_fail = 0x80004005;
  // Common start of several messages. Each test appends the ending that tells its failure from the
  // others.
  constexpr const char *not_supported = "Screen capture is not supported on this device for this release of Windows";

  /** A DXGI display whose device and output a capture session uses; its own snapshots are not. */
  class device_display_t: public platf::dxgi::display_ram_t {
  public:
    capture_result_e snapshot(const platf::pull_image_cb_t &, std::shared_ptr<platf::img_t> &, std::chrono::milliseconds, bool) override {
      // Returning an error makes a test fail if it takes a picture from this display instead of
      // from its session.
      return capture_result_e::error;
    }

    capture_result_e release_snapshot() override {
      return capture_result_e::ok;
    }
  };

  video::config_t stream(int dynamic_range = 0) {
    // The braces zero every field that is not set below, so a test depends on these values alone.
    video::config_t config {};
    config.width = 1920;
    config.height = 1080;
    config.framerate = 60;
    config.dynamicRange = dynamic_range;
    return config;
  }

  /** The default output with another mode. */
  void set_default_mode(const winsim::display::mode_t &mode) {
    // Call this before opening a display, which takes its size from the scene it finds.
    auto adapter = winsim::display::default_adapter();
    adapter.outputs[0].mode = mode;
    winsim::display::set_scene({adapter});
  }

  /** A frame taken from a session, with its texture's bytes. */
  struct taken_frame_t {
    capture_result_e status {};
    // Capture time in 100-ns ticks.
    std::uint64_t time = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    // Stays empty when no texture was handed over, so check status before reading pixels.
    std::vector<std::uint8_t> bytes;
  };

  // Copies the texture's contents out, so the result stays usable after the session has recycled
  // the buffer. The session itself keeps holding the frame until release_frame or the next call to
  // next_frame.
  taken_frame_t take_frame(platf::dxgi::wgc_capture_t &session, std::chrono::milliseconds timeout) {
    taken_frame_t taken;
    ID3D11Texture2D *texture = nullptr;
    taken.status = session.next_frame(timeout, &texture, taken.time);
    if (texture) {
      D3D11_TEXTURE2D_DESC desc;
      texture->GetDesc(&desc);
      taken.format = desc.Format;
      taken.bytes = winsim::dxgi::texture_bytes(texture);
      // Gives back the reference that next_frame handed out with the pointer; without it the
      // texture would leak.
      texture->Release();
    }
    return taken;
  }

  // Reads a 4-byte pixel, so it doesn't suit the 8-byte float format. memcpy avoids reading a
  // 32-bit value through a byte pointer of another type.
  std::uint32_t pixel_at(const std::vector<std::uint8_t> &bytes, std::size_t row_pitch, int x, int y) {
    std::uint32_t pixel;
    std::memcpy(&pixel, bytes.data() + static_cast<std::size_t>(y) * row_pitch + static_cast<std::size_t>(x) * 4, sizeof pixel);
    return pixel;
  }

  class wgc_fixture: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      saved_video = config::video;
    }

    void TearDown() override {
      // Producers run on their own threads, so they have to end before the simulator's state is
      // reset beneath them.
      EXPECT_TRUE(winsim::wgc::wait_for_producers(5s)) << "every stopped producer ends";
      config::video = saved_video;
      // Tests on virtual time pointed the host clock at the simulator. Clearing the source keeps
      // that from reaching the next test.
      host_clock::set_source(nullptr);
      winsim::reset_all();
    }

    /** Frames come only when a test delivers them, at exact times. */
    static void use_virtual_time() {
      // Both clocks have to move together: the simulator stamps its frames with the first, and the
      // host code reads the second. Time starts at 10 s, or 100,000,000 ticks.
      winsim::clock::use_virtual(10s);
      host_clock::set_source(&winsim::clock::steady_now);
    }

    // A nonzero result from init becomes null. Sessions receive a raw pointer to this display, so
    // the display must outlive them; the tests declare it first, and it is therefore destroyed
    // last.
    std::unique_ptr<device_display_t> open_device_display() {
      auto display = std::make_unique<device_display_t>();
      if (display->init(stream(), "")) {
        return nullptr;
      }
      return display;
    }

    config::video_t saved_video;
  };

  // Frames on request, on virtual time.

  using wgc_session = wgc_fixture;

  TEST_F(wgc_session, newest_frame_wins_and_the_older_one_goes_back_to_the_pool) {
    use_virtual_time();
    auto display = open_device_display();
    ASSERT_TRUE(display);
    platf::dxgi::wgc_capture_t session;
    ASSERT_EQ(0, session.init(display.get(), stream()));
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, display->capture_format.load());

    winsim::wgc::deliver_frames(1);  // refresh 0 at 10 s
    // 20 ms is longer than one refresh of 16.67 ms, so the next delivery belongs to refresh 1.
    winsim::clock::advance(20ms);
    winsim::wgc::deliver_frames(1);  // refresh 1 at 10 s + 1/60 s
    EXPECT_EQ(1, winsim::wgc::recorded().frames_closed) << "the first frame was closed in the handler";

    auto taken = take_frame(session, 1000ms);
    ASSERT_EQ(capture_result_e::ok, taken.status);
    // 10 s are 100,000,000 ticks and one refresh at 60 Hz adds 166,666, the fraction being cut
    // off.
    EXPECT_EQ(100'166'666u, taken.time) << "the second frame, in 100-ns ticks";
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, taken.format);
    EXPECT_EQ(0xFFFFFFFFu, pixel_at(taken.bytes, 1920 * 4, 10, 1000)) << "the white bar";

    // Asking again gives up the frame held so far, even though no newer one follows. The closed
    // count therefore goes from 1 to 2.
    EXPECT_EQ(capture_result_e::timeout, take_frame(session, 10ms).status) << "nothing new";
    EXPECT_EQ(2, winsim::wgc::recorded().frames_closed) << "the held frame was closed before waiting";
    EXPECT_FALSE(session.held_frame);
    // Releasing when nothing is held is allowed and reports success.
    EXPECT_EQ(capture_result_e::ok, session.release_frame());
  }

  TEST_F(wgc_session, no_frame_within_the_timeout_holds_nothing) {
    use_virtual_time();
    auto display = open_device_display();
    ASSERT_TRUE(display);
    platf::dxgi::wgc_capture_t session;
    ASSERT_EQ(0, session.init(display.get(), stream()));
    ID3D11Texture2D *texture = nullptr;
    std::uint64_t time = 0;
    EXPECT_EQ(capture_result_e::timeout, session.next_frame(5ms, &texture, time));
    // On a timeout the caller's pointer stays null, which is what take_frame relies on to skip the
    // copy.
    EXPECT_EQ(nullptr, texture);
    EXPECT_FALSE(session.held_frame);
    EXPECT_EQ(0, winsim::wgc::recorded().frames_taken);
  }

  TEST_F(wgc_session, dynamic_range_asks_for_a_16_bit_float_pool) {
    use_virtual_time();
    auto display = open_device_display();
    ASSERT_TRUE(display);
    platf::dxgi::wgc_capture_t session;
    ASSERT_EQ(0, session.init(display.get(), stream(1)));
    EXPECT_EQ(DXGI_FORMAT_R16G16B16A16_FLOAT, display->capture_format.load());
    auto recorded = winsim::wgc::recorded();
    EXPECT_EQ(std::vector<std::uint32_t> {DXGI_FORMAT_R16G16B16A16_FLOAT}, recorded.pool_formats);
    // Two buffers let one frame be held by the reader while the next one arrives.
    EXPECT_EQ(std::vector<int> {2}, recorded.pool_buffers);

    winsim::wgc::deliver_frames(1);
    auto taken = take_frame(session, 1000ms);
    ASSERT_EQ(capture_result_e::ok, taken.status);
    EXPECT_EQ(DXGI_FORMAT_R16G16B16A16_FLOAT, taken.format);
    std::uint16_t white[4];
    // A pixel takes 8 bytes here and the rows are packed, so pixel (10, 1000) starts at byte (1000
    // * 1920 + 10) * 8 = 15,360,080.
    std::memcpy(white, taken.bytes.data() + (1000 * 1920 + 10) * 8, sizeof white);
    for (auto channel : white) {
      // In half precision 0x3C00 has the exponent field 15, equal to the bias, and a zero
      // fraction, which makes 1.0. The loop covers all four channels, alpha included.
      EXPECT_EQ(0x3C00, channel) << "1.0 in half precision";
    }
  }

  TEST_F(wgc_session, session_properties_are_set_where_windows_has_them) {
    use_virtual_time();
    auto display = open_device_display();
    ASSERT_TRUE(display);
    platf::dxgi::wgc_capture_t session;
    ASSERT_EQ(0, session.init(display.get(), stream()));
    auto recorded = winsim::wgc::recorded();
    EXPECT_EQ(std::optional<bool> {false}, recorded.border_required);
    // The interval is in 100-ns units: 40000 is 4 ms, which leaves room for up to 250 updates a
    // second.
    EXPECT_EQ(std::optional<std::int64_t> {40000}, recorded.min_update_interval);
    EXPECT_EQ(1, recorded.captures_started);
    EXPECT_EQ(1, recorded.handlers_registered);
  }

  TEST_F(wgc_session, missing_properties_only_warn) {
    use_virtual_time();
    // Windows.Graphics.Capture exists in this set-up, but the two optional properties are absent,
    // so init has to look for them before setting them.
    winsim::wgc::set_settings({.supported = true, .border_property = false, .min_update_interval_property = false});
    auto display = open_device_display();
    ASSERT_TRUE(display);
    test_support::log_capture_t log;
    platf::dxgi::wgc_capture_t session;
    EXPECT_EQ(0, session.init(display.get(), stream()));
    EXPECT_TRUE(log.contains("Can't disable colored border around capture area on this version of Windows"));
    EXPECT_TRUE(log.contains("Can't set MinUpdateInterval on this version of Windows"));
    auto recorded = winsim::wgc::recorded();
    // An empty optional means the property was not set at all, which differs from being set to
    // false.
    EXPECT_FALSE(recorded.border_required);
    EXPECT_FALSE(recorded.min_update_interval);
    EXPECT_EQ(1, recorded.captures_started);
  }

  TEST_F(wgc_session, unsupported_windows_fails_init) {
    use_virtual_time();
    winsim::wgc::set_settings({.supported = false});
    auto display = open_device_display();
    ASSERT_TRUE(display);
    test_support::log_capture_t log;
    platf::dxgi::wgc_capture_t session;
    EXPECT_EQ(-1, session.init(display.get(), stream()));
    // The exclamation mark matters: a plain "not supported" answer ends this way, while a failed
    // query continues with a colon and the step that failed.
    EXPECT_TRUE(log.contains(std::string {not_supported} + "!"));
    // The support check comes before any pool is created, so nothing is left to clean up.
    EXPECT_EQ(0, winsim::wgc::recorded().pools_open);
  }

  TEST_F(wgc_session, each_failing_step_logs_its_message) {
    struct case_t {
      const char *function;
      int result;
      std::string line;
    };
    const std::string hresult = ": [0x80004005]";
    // The result separates two kinds of step. Those with -1 are essential and end init; the last
    // three concern the border and the update interval, so init logs a warning and still returns
    // 0.
    const case_t cases[] = {
      {"IsSupported", -1, std::string {not_supported} + ": failed to acquire device" + hresult},
      {"RoGetActivationFactory(Windows.Graphics.Capture.GraphicsCaptureSession)", -1, std::string {not_supported} + ": failed to acquire device" + hresult},
      {"CreateDirect3D11DeviceFromDXGIDevice", -1, "Failed to query WinRT DirectX interface from device [0x80004005]"},
      {"CreateForMonitor", -1, std::string {not_supported} + ": failed to acquire display" + hresult},
      {"RoGetActivationFactory(Windows.Graphics.Capture.Direct3D11CaptureFramePool)", -1, std::string {not_supported} + ": failed to create capture session" + hresult},
      {"CreateFreeThreaded", -1, std::string {not_supported} + ": failed to create capture session" + hresult},
      {"CreateCaptureSession", -1, std::string {not_supported} + ": failed to create capture session" + hresult},
      {"add_FrameArrived", -1, std::string {not_supported} + ": failed to create capture session" + hresult},
      {"StartCapture", -1, std::string {not_supported} + ": failed to start capture" + hresult},
      {"IsPropertyPresent", 0, "Screen capture may not be fully supported on this device for this release of Windows: failed to disable border around capture area" + hresult},
      {"put_IsBorderRequired", 0, "Screen capture may not be fully supported on this device for this release of Windows: failed to disable border around capture area" + hresult},
      {"put_MinUpdateInterval", 0, "Screen capture may be capped to 60fps on this device for this release of Windows: failed to set MinUpdateInterval" + hresult},
    };
    use_virtual_time();
    auto display = open_device_display();
    ASSERT_TRUE(display);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.function);
      // The failure is armed just before init, so opening the display beforehand can't use it up.
      winsim::fail_next(c.function, e_fail);
      test_support::log_capture_t log;
      {
        // The inner scope destroys the session before the counters are read. This matters for the
        // cases that return 0, where capture did start and has to be stopped again.
        platf::dxgi::wgc_capture_t session;
        EXPECT_EQ(c.result, session.init(display.get(), stream()));
      }
      EXPECT_TRUE(log.contains(c.line)) << log.text();
      // Stopping a session doesn't end its producer at once, so the counters are final after this
      // wait.
      EXPECT_TRUE(winsim::wgc::wait_for_producers(5s));
      auto recorded = winsim::wgc::recorded();
      EXPECT_EQ(0, recorded.pools_open) << "a partly built session releases what it made";
      EXPECT_EQ(0, recorded.pools_running);
      EXPECT_EQ(0, recorded.handlers_registered);
      // Clears the failure in case it was not used, so it can't leak into the next case, which
      // shares the same display.
      winsim::fail_next(c.function, 0);
    }
  }

  TEST_F(wgc_session, a_frame_the_handler_cannot_fetch_is_dropped_with_a_warning) {
    use_virtual_time();
    auto display = open_device_display();
    ASSERT_TRUE(display);
    platf::dxgi::wgc_capture_t session;
    ASSERT_EQ(0, session.init(display.get(), stream()));
    test_support::log_capture_t log;
    winsim::fail_next("TryGetNextFrame", e_fail);
    winsim::wgc::deliver_frames(1);
    // The message prints the HRESULT as a signed decimal; this is 0x80004005.
    EXPECT_TRUE(log.contains("Failed to capture frame: -2147467259"));
    // The failed fetch left no frame behind for the reader, so the wait runs out instead of
    // returning an empty frame as a success.
    EXPECT_EQ(capture_result_e::timeout, take_frame(session, 5ms).status);
  }

  TEST_F(wgc_session, the_pointer_switch_changes_only_what_differs) {
    use_virtual_time();
    auto display = open_device_display();
    ASSERT_TRUE(display);
    platf::dxgi::wgc_capture_t session;
    ASSERT_EQ(0, session.init(display.get(), stream()));
    // The requested state equals the current one, so the session reports success without touching
    // the property.
    EXPECT_EQ(0, session.set_cursor_visible(true));
    EXPECT_EQ(0, winsim::wgc::recorded().cursor_capture_changes) << "the pointer is captured from the start";
    EXPECT_EQ(0, session.set_cursor_visible(false));
    EXPECT_EQ(0, session.set_cursor_visible(false));
    auto recorded = winsim::wgc::recorded();
    // Two identical requests lead to one change, because the second finds the pointer already off.
    EXPECT_EQ(1, recorded.cursor_capture_changes);
    EXPECT_EQ(std::optional<bool> {false}, recorded.cursor_capture_enabled);

    // The pointer is off at this point, so asking for true needs a real change. Another false
    // would be skipped and would not meet the failure.
    winsim::fail_next("put_IsCursorCaptureEnabled", e_fail);
    EXPECT_EQ(-1, session.set_cursor_visible(true));
  }

  // The producer running on the real clock.

  using wgc_producer = wgc_fixture;

  TEST_F(wgc_producer, newest_frames_arrive_in_order_while_the_producer_runs) {
    // At 240 Hz a refresh takes about 4.2 ms, which keeps 30 frames short, and the small size
    // keeps the copies cheap.
    set_default_mode({320, 180, 240, 1});
    auto display = open_device_display();
    ASSERT_TRUE(display);
    {
      // The scope ends the session before the final counts, because its destructor is what returns
      // the last buffers.
      platf::dxgi::wgc_capture_t session;
      ASSERT_EQ(0, session.init(display.get(), stream()));
      std::uint64_t previous = 0;
      for (int frame = 0; frame < 30; ++frame) {
        SCOPED_TRACE(frame);
        auto taken = take_frame(session, 5000ms);
        ASSERT_EQ(capture_result_e::ok, taken.status);
        // Refreshes may be skipped when the reader is slow, but time must not stand still or run
        // backwards. Starting from 0 lets the first frame pass.
        EXPECT_GT(taken.time, previous) << "each frame is newer than the last";
        previous = taken.time;
        auto recorded = winsim::wgc::recorded();
        EXPECT_LE(recorded.frames_delivered - recorded.frames_closed, 2) << "never more than the pool's two buffers out";
        // Returns the buffer straight away, so the producer has both to work with during the next
        // wait.
        session.release_frame();
      }
    }
    ASSERT_TRUE(winsim::wgc::wait_for_producers(5s));
    auto recorded = winsim::wgc::recorded();
    // More than 30 can be delivered, because a newer frame may replace one that was not read and
    // the producer runs on until the session ends.
    EXPECT_GE(recorded.frames_delivered, 30);
    EXPECT_EQ(recorded.frames_delivered, recorded.frames_closed) << "every buffer went back";
    EXPECT_EQ(0, recorded.pools_running);
  }

  TEST_F(wgc_producer, destruction_while_frames_arrive_leaves_no_handler_behind) {
    // A desktop refreshing 10,000 times a second, and a handler held up
    // after it fetched its frame, keep a handler running at the moment the
    // session goes away; a stopped producer still finishes the delivery it
    // is making, as on Windows.
    set_default_mode({320, 180, 10000, 1});
    // A refresh at this rate takes 0.1 ms, so a handler held for 2 ms spans about 20 of them and
    // is likely to be busy at any given moment.
    winsim::wgc::set_settings({.frame_fetch_delay = 2ms});
    auto display = open_device_display();
    ASSERT_TRUE(display);
    // Whether a handler is running at the moment of destruction depends on thread timing, so the
    // attempt is repeated.
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(round);
      auto session = std::make_unique<platf::dxgi::wgc_capture_t>();
      ASSERT_EQ(0, session->init(display.get(), stream()));
      // Wait for the producer to be delivering, give its buffer back so it
      // goes on, then go away under it.
      ASSERT_EQ(capture_result_e::ok, take_frame(*session, 5000ms).status);
      session->release_frame();
      // The destructor has to unregister the handler and cope with one that is still running. If
      // it didn't wait for that handler, the handler would use a destroyed session.
      session.reset();
    }
    ASSERT_TRUE(winsim::wgc::wait_for_producers(5s));
    auto recorded = winsim::wgc::recorded();
    EXPECT_EQ(0, recorded.handlers_registered);
    EXPECT_EQ(0, recorded.pools_running);
    EXPECT_EQ(0, recorded.pools_open);
    // Frames fetched while the session was going away count too: each one delivered must also have
    // been closed.
    EXPECT_EQ(recorded.frames_delivered, recorded.frames_closed);
  }

  // System-memory capture through the factory.

  using wgc_display = wgc_fixture;

  // Sets the global capture choice before calling the factory; the fixture restores it in
  // TearDown. The cast gives null if the factory picks another type.
  std::shared_ptr<platf::dxgi::display_wgc_ram_t> open_wgc_display(const video::config_t &config) {
    config::video.capture = "wgc";
    return std::dynamic_pointer_cast<platf::dxgi::display_wgc_ram_t>(platf::display(platf::mem_type_e::system, "", config));
  }

  /** What the capture loop pushed with a captured frame. */
  struct capture_run_t {
    capture_result_e status {};
    // The images are moved out of the loop's hands and shared here, so they stay valid after
    // capture returns.
    std::vector<std::shared_ptr<platf::img_t>> images;
  };

  /**
   * Runs the capture loop until `captures` images of captured frames were
   * pushed, it returns on its own, or a bounded number of pushes without a
   * frame (the loop pushes those while it waits for the first frame).
   */
  capture_run_t run_capture(platf::display_t &display, std::size_t captures) {
    constexpr int max_pushes_without_frame = 1000;
    capture_run_t run;
    int pushes_without_frame = 0;
    // The loop receives the address of this flag. A local is enough because capture runs in this
    // call and returns before the flag goes out of scope.
    std::atomic<bool> cursor {true};
    run.status = display.capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
        // Returning false ends the loop, so the 1000th empty push stops a run that would otherwise
        // wait for ever.
        if (!frame_captured) {
          return ++pushes_without_frame < max_pushes_without_frame;
        }
        run.images.push_back(std::move(img));
        // The image is stored before the comparison. With captures = 3 the third push gives 3 < 3,
        // which is false, and the loop ends with exactly three images.
        return run.images.size() < captures;
      },
      [&](std::shared_ptr<platf::img_t> &img) {
        // Each request gets a new image, so pictures already stored are not overwritten by later
        // frames.
        img = display.new_img();
        return true;
      },
      &cursor);
    return run;
  }

  TEST_F(wgc_display, capture_loop_delivers_the_desktop_in_system_memory) {
    test_support::log_capture_t log;
    auto display = open_wgc_display(stream());
    ASSERT_TRUE(display);
    // This test leaves the real clock in place, so the simulator's producer delivers the frames
    // without explicit requests.
    auto run = run_capture(*display, 3);
    ASSERT_EQ(3u, run.images.size());
    EXPECT_TRUE(log.contains("Capture format [DXGI_FORMAT_B8G8R8A8_UNORM]"));
    for (const auto &image : run.images) {
      EXPECT_EQ(4, image->pixel_pitch);
      EXPECT_EQ(1920 * 4, image->row_pitch);
      // The row pitch times 1080 rows is copied into a vector, because pixel_at takes one; the
      // image itself is a raw pointer.
      EXPECT_EQ(0xFFFFFFFFu, pixel_at(std::vector<std::uint8_t>(image->data, image->data + image->row_pitch * 1080), image->row_pitch, 10, 1000));
      EXPECT_TRUE(image->frame_timestamp.load().has_value());
    }
    // A property that was not set counts as on, because a session captures the pointer from the
    // start.
    EXPECT_TRUE(winsim::wgc::recorded().cursor_capture_enabled.value_or(true)) << "the system draws the pointer";
    EXPECT_TRUE(display->supports_codec("h264_nvenc", stream())) << "system memory serves every encoder";
  }

  TEST_F(wgc_display, dynamic_range_stream_still_captures_8_bit_bgra) {
    auto display = open_wgc_display(stream(1));
    ASSERT_TRUE(display);
    // A session used alone with the same setting asks for a float pool. Here the recorded list
    // must hold exactly one entry, 8-bit BGRA, so no float pool was opened first and replaced.
    EXPECT_EQ(std::vector<std::uint32_t> {DXGI_FORMAT_B8G8R8A8_UNORM}, winsim::wgc::recorded().pool_formats);
    auto run = run_capture(*display, 1);
    ASSERT_EQ(1u, run.images.size());
    EXPECT_EQ(4, run.images[0]->pixel_pitch);
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, display->capture_format.load());
  }

  TEST_F(wgc_display, a_new_desktop_size_reinitialises) {
    test_support::log_capture_t log;
    auto display = open_wgc_display(stream());
    ASSERT_TRUE(display);
    // One captured image first shows that the session works at the old size, so the later reinit
    // can be put down to the change.
    ASSERT_EQ(1u, run_capture(*display, 1).images.size());
    winsim::display::set_mode(u"\\\\.\\DISPLAY1", {1280, 720, 60, 1});
    // The high request leaves room for frames of the old size that were still under way; the loop
    // should leave with reinit well before 100.
    EXPECT_EQ(capture_result_e::reinit, run_capture(*display, 100).status);
    EXPECT_TRUE(log.contains("Capture size changed [1920x1080 -> 1280x720]"));
  }

  TEST_F(wgc_display, factory_falls_back_to_graphics_capture_only_when_asked_to) {
    use_virtual_time();
    // The output is found (its duplication test passes), but opening the
    // duplication for capture fails both attempts.
    auto fail_duplication = [] {
      // The last argument makes two calls in a row fail. It has to be armed again for each
      // scenario, because each use takes from the count.
      winsim::fail_next("DuplicateOutput1", static_cast<std::uint32_t>(E_ACCESSDENIED), 2);
    };

    fail_duplication();
    // With no method chosen, the factory may move on to graphics capture after duplication has
    // failed.
    config::video.capture = "";
    EXPECT_TRUE(std::dynamic_pointer_cast<platf::dxgi::display_wgc_ram_t>(platf::display(platf::mem_type_e::system, "", stream())));

    fail_duplication();
    config::video.capture = "ddx";
    // The records still include the pool from the scenario above, so the test compares counts
    // before and after instead of expecting zero.
    auto pools_before = winsim::wgc::recorded().pool_formats.size();
    EXPECT_FALSE(platf::display(platf::mem_type_e::system, "", stream()));
    EXPECT_EQ(pools_before, winsim::wgc::recorded().pool_formats.size()) << "never tried";

    config::video.capture = "wgc";
    // The same setting with video memory gives the VRAM class, so the memory type decides which of
    // the two graphics capture displays is built.
    EXPECT_TRUE(std::dynamic_pointer_cast<platf::dxgi::display_wgc_vram_t>(platf::display(platf::mem_type_e::dxgi, "", stream())));
  }
}  // namespace
