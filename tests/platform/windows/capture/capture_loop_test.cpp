/**
 * @file tests/platform/windows/capture/capture_loop_test.cpp
 * @brief The capture interface's defaults, the capture rate, the pacing
 *        schedule and the capture loop's handling of its callbacks and of
 *        backend results.
 */
#include "tests/platform/windows/capture/capture_fixture.h"

#include <cstring>

#include "src/platform/windows/capture/display.h"
#include "tests/support/log_capture.h"

namespace capture_test {
  namespace {
    using platf::capture_result_e;
    using platf::dxgi::rational_t;

    /** A display whose snapshots are scripted, over the default scene's factory. */
    class scripted_display_t: public platf::dxgi::display_base_t {
    public:
      // Uses `EXPECT_EQ` because a fatal assertion returns from the function, which a constructor
      // does not allow. The display takes over the factory reference, which the loop needs to
      // notice a changed GPU set. The rate must not be 0, or `capture` refuses to start.
      scripted_display_t() {
        IDXGIFactory1 *factory_p;
        EXPECT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory_p)));
        factory.reset(factory_p);
        client_fps = 60;
      }

      std::shared_ptr<platf::img_t> new_img() override {
        return std::make_shared<platf::dxgi::img_t>();
      }

      int blank_img(platf::img_t *) override {
        return 0;
      }

      std::vector<DXGI_FORMAT> get_supported_capture_formats() override {
        return {};
      }

      // Records the timeout, then takes the next scripted result, or `ok` once the script is
      // empty. Results other than `ok` return before an image is pulled, as with a backend that
      // got no frame. On `ok` an image is pulled and stamped with the virtual time; a refused pull
      // becomes `interrupted`.
      capture_result_e snapshot(const platf::pull_image_cb_t &pull, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool) override {
        timeouts.push_back(timeout);
        auto result = results.empty() ? capture_result_e::ok : results.front();
        if (!results.empty()) {
          results.erase(results.begin());
        }
        if (result != capture_result_e::ok) {
          return result;
        }
        if (!pull(img_out)) {
          return capture_result_e::interrupted;
        }
        img_out->frame_timestamp.store(host_clock::now());
        return capture_result_e::ok;
      }

      // Only counts, so tests can compare the number of releases with the number of snapshots.
      capture_result_e release_snapshot() override {
        ++releases;
        return capture_result_e::ok;
      }

      int complete_img(platf::img_t *, bool) override {
        return 0;
      }

      // Consumed from the front, one per snapshot.
      std::vector<capture_result_e> results;
      std::vector<std::chrono::milliseconds> timeouts;
      int releases = 0;
    };

    /** The interface's defaults, as a backend that overrides nothing sees them. */
    class plain_display_t: public platf::display_t {
    public:
      capture_result_e capture(const platf::push_image_cb_t &, const platf::pull_image_cb_t &, std::atomic<bool> *) override {
        return capture_result_e::ok;
      }

      std::shared_ptr<platf::img_t> new_img() override {
        return nullptr;
      }

      int blank_img(platf::img_t *) override {
        return 0;
      }
    };
  }  // namespace

  using capture_interface = capture_fixture;
  using capture_rate = capture_fixture;
  using capture_loop = capture_fixture;

  TEST_F(capture_interface, defaults_report_no_hdr_and_accept_every_codec) {
    plain_display_t display;
    platf::hdr_metadata_t metadata;
    // Filling the structure with a non-zero pattern first means that the comparison with zeros
    // succeeds only if `read_hdr_metadata` cleared it itself, even though it returns false.
    std::memset(&metadata, 0xAB, sizeof(metadata));
    EXPECT_FALSE(display.read_hdr_metadata(metadata));
    platf::hdr_metadata_t zero {};
    EXPECT_EQ(0, std::memcmp(&metadata, &zero, sizeof(metadata)));
    EXPECT_FALSE(display.hdr_active());
    EXPECT_TRUE(display.supports_codec("av1_amf", stream(60)));
    EXPECT_EQ(nullptr, display.create_avcodec_device(platf::pixel_format_e::nv12));
    EXPECT_EQ(nullptr, display.create_nvenc_device(platf::pixel_format_e::nv12));

    test_support::log_capture_t log;
    platf::avcodec_encode_device_t device;
    platf::dxgi::img_t img;
    // The base device does no conversion, so both calls fail with -1, while
    // `before_derive_hwdevice` has nothing to do and reports success.
    EXPECT_EQ(-1, device.convert(img));
    EXPECT_EQ(-1, device.set_frame(nullptr, nullptr));
    EXPECT_TRUE(log.contains("Illegal call to hwdevice_t::set_frame(). Did you forget to override it?"));
    EXPECT_EQ(0, device.before_derive_hwdevice(0));
  }

  // Rates close to an NTSC one become the exact fraction over 1001. Both 2397 and 2398 give
  // 24000/1001, since 23.976 lies between them. Zero and negative input give 0/0, which stands for
  // no exact rate.
  TEST_F(capture_rate, exact_client_rates_from_refresh_rate_times_100) {
    struct case_t {
      int framerate_x100;
      std::uint32_t numerator, denominator;
    };
    const case_t cases[] = {
      {0, 0, 0}, {-5, 0, 0}, {2997, 30000, 1001}, {5994, 60000, 1001}, {11988, 120000, 1001}, {2397, 24000, 1001}, {2398, 24000, 1001}, {6000, 60, 1}, {14400, 144, 1},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.framerate_x100);
      auto exact = platf::dxgi::client_fps_exact_from(c.framerate_x100);
      EXPECT_EQ(c.numerator, exact.numerator);
      EXPECT_EQ(c.denominator, exact.denominator);
    }
  }

  // The client's rate is scaled by how far the display's real rate lies below its whole one. For
  // 30 fps on 59.94 Hz that is 60000/2002, about 29.97; the fraction is compared unreduced. At
  // 49.95 Hz the whole rate is 50, which does not fit 60 fps, so nothing is adjusted. A known
  // exact rate takes precedence, and a whole rate of 0 leaves the client's rate as it is.
  TEST_F(capture_rate, capture_rate_follows_a_slightly_slower_display) {
    struct case_t {
      const char *name;
      int client_fps;
      rational_t exact, refresh;
      std::uint32_t whole;
      rational_t expected;
      bool adjusted;
    };
    const case_t cases[] = {
      {"60 on 59.94", 60, {}, {60000, 1001}, 60, {60000, 1001}, true},
      {"30 on 59.94", 30, {}, {60000, 1001}, 60, {60000, 2002}, true},
      {"120 on 59.94", 120, {}, {60000, 1001}, 60, {120000, 1001}, true},
      {"60 on 60", 60, {}, {60, 1}, 60, {60, 1}, false},
      {"60 on 49.95", 60, {}, {50000, 1001}, 50, {60, 1}, false},
      {"exact rate wins", 60, {60000, 1001}, {50000, 1001}, 50, {60000, 1001}, false},
      {"no display rate", 30, {}, {0, 0}, 0, {30, 1}, false},
      {"display rate that rounds to 0 Hz", 30, {}, {2, 5}, 0, {30, 1}, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log;
      auto rate = platf::dxgi::choose_capture_rate(c.client_fps, c.exact, c.refresh, c.whole);
      EXPECT_EQ(c.expected.numerator, rate.numerator);
      EXPECT_EQ(c.expected.denominator, rate.denominator);
      EXPECT_EQ(c.adjusted, log.contains("Adjusted capture rate to "));
    }
  }

  TEST_F(capture_rate, schedule_is_anchor_plus_frames_times_interval_without_drift) {
    host_clock::time_point anchor {std::chrono::seconds {100}};
    rational_t rate {60000, 1001};
    EXPECT_EQ(anchor, platf::dxgi::frame_target(anchor, 0, rate));
    // One frame lasts 1001/60000 of a second, or 16683333.33 ns, and the fraction is cut off.
    EXPECT_EQ(anchor + std::chrono::nanoseconds {16683333}, platf::dxgi::frame_target(anchor, 1, rate));
    // 60000 frames at 59.94 Hz take exactly 1001 seconds; 32-bit products would overflow.
    EXPECT_EQ(anchor + std::chrono::seconds {1001}, platf::dxgi::frame_target(anchor, 60000, rate));
    EXPECT_EQ(anchor + std::chrono::nanoseconds {33333333}, platf::dxgi::frame_target(anchor, 1, {30, 1}));
    EXPECT_EQ(anchor + std::chrono::nanoseconds {66666666}, platf::dxgi::frame_target(anchor, 2, {30, 1}));
  }

  // A push that returns false is a normal end and yields `ok`. The loop must then stop without
  // another snapshot and without releasing the frame it just delivered.
  TEST_F(capture_loop, push_returning_false_ends_capture_after_one_wait) {
    scripted_display_t display;
    auto run = run_capture(display, 1);
    EXPECT_EQ(capture_result_e::ok, run.status);
    EXPECT_EQ(1u, display.timeouts.size());
    EXPECT_EQ(0, display.releases) << "the last frame is released by the backend later";
    auto states = winsim::dxgi::recorded().execution_states;
    // The first call keeps the display on for the duration of the capture. The second, with
    // `ES_CONTINUOUS` alone, withdraws that request, so the machine's usual power settings apply
    // again.
    ASSERT_EQ(2u, states.size());
    EXPECT_EQ(ES_CONTINUOUS | ES_DISPLAY_REQUIRED, states[0]);
    EXPECT_EQ(ES_CONTINUOUS, states[1]);
  }

  // A result that ends capture is passed to the caller unchanged, even the value 7, which matches
  // no known status and is also logged. The limit of 10 pushes is not reached, because capture
  // ends before the first one.
  TEST_F(capture_loop, results_of_the_backend_end_capture) {
    struct case_t {
      capture_result_e scripted;
      capture_result_e returned;
      const char *logged;
    };
    const case_t cases[] = {
      {capture_result_e::reinit, capture_result_e::reinit, nullptr},
      {capture_result_e::error, capture_result_e::error, nullptr},
      {capture_result_e::interrupted, capture_result_e::interrupted, nullptr},
      {static_cast<capture_result_e>(7), static_cast<capture_result_e>(7), "Unrecognized capture status [7]"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(static_cast<int>(c.scripted));
      test_support::log_capture_t log;
      scripted_display_t display;
      display.results = {c.scripted};
      auto run = run_capture(display, 10);
      EXPECT_EQ(c.returned, run.status);
      EXPECT_TRUE(run.images.empty());
      if (c.logged) {
        EXPECT_TRUE(log.contains(c.logged));
      }
    }
  }

  TEST_F(capture_loop, refused_pull_interrupts_without_a_push) {
    scripted_display_t display;
    std::atomic<bool> cursor {true};
    int pushes = 0;
    // Calls `capture` directly because the pull callback in `run_capture` always succeeds. The
    // refusal travels through the scripted snapshot as `interrupted`, and no image may be pushed
    // for it.
    auto status = display.capture(
      [&](std::shared_ptr<platf::img_t> &&, bool) {
        ++pushes;
        return true;
      },
      [](std::shared_ptr<platf::img_t> &) {
        return false;
      },
      &cursor);
    EXPECT_EQ(capture_result_e::interrupted, status);
    EXPECT_EQ(0, pushes);
  }

  // A timeout does not end capture: the loop still pushes, with `frame_captured` false, so the
  // caller keeps its say on whether to go on.
  TEST_F(capture_loop, idle_desktop_waits_200_ms_then_sleeps_10_ms) {
    scripted_display_t display;
    display.results = {capture_result_e::timeout, capture_result_e::timeout, capture_result_e::timeout};
    auto run = run_capture(display, 3);
    EXPECT_EQ(capture_result_e::ok, run.status);
    ASSERT_EQ(3u, run.push_times.size());
    EXPECT_EQ(std::vector<bool>({false, false, false}), run.frames_captured);
    for (auto timeout : display.timeouts) {
      EXPECT_EQ(200ms, timeout);
    }
    // The difference can be compared exactly because the clock is virtual and moves only by the
    // loop's own sleep.
    EXPECT_EQ(10ms, run.push_times[1] - run.push_times[0]) << "the scripted snapshot does not wait; the loop sleeps 10 ms";
    // Three snapshots but two releases, because the third push ends the loop before another
    // release.
    EXPECT_EQ(2, display.releases);
  }

  TEST_F(capture_loop, zero_client_frame_rate_is_refused_before_capture) {
    test_support::log_capture_t log;
    scripted_display_t display;
    display.client_fps = 0;
    auto run = run_capture(display, 3);
    EXPECT_EQ(capture_result_e::error, run.status);
    // No recorded timeout means that no snapshot was taken, so the refusal comes before the loop
    // touches the backend.
    EXPECT_TRUE(display.timeouts.empty());
    EXPECT_TRUE(log.contains("Refusing to capture at a client frame rate of 0 fps"));
  }

  // The display, and with it the factory, must be created before the output is unplugged. The
  // change then makes that factory outdated, which the loop answers with `reinit`; a factory
  // created afterwards would already know the new set.
  TEST_F(capture_loop, a_changed_gpu_set_reinitialises) {
    scripted_display_t display;
    winsim::display::unplug(display1);
    EXPECT_EQ(capture_result_e::reinit, run_capture(display, 3).status);
  }
}  // namespace capture_test
