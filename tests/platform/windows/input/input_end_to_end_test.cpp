/**
 * @file tests/platform/windows/input/input_end_to_end_test.cpp
 * @brief Raw client packets through the input logic, the Windows input
 *        layer and the process-wide HID backend to the tests' own plug-in,
 *        or, built with OVER_WINUHID_PLUGIN, to the real one.
 *
 * The process-wide backend opens once per process: an environment opens it
 * before any test and keeps the two all-released reports it sent.
 */
#include <gtest/gtest.h>

#include <memory>

#include <winsim/input.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/input/input.h"
#include "src/platform/windows/hid/hid_backend.h"
#include "src/platform/windows/input/input_state.h"
#include "tests/input/packet_builders.h"
#include "tests/platform/windows/input/inputshim_folder.h"
#include "tests/support/log_capture.h"
#include "tests/support/pool_stepper.h"

using namespace test_support;
using namespace std::chrono_literals;
using reports_t = std::vector<report_t>;

namespace {
  // A pointer because the folder can't be set up before the environment runs. It is not deleted,
  // so the folder stays in place as long as the process-wide backend may use it.
  inputshim_folder_t *plugin_folder = nullptr;
  reports_t open_reports;

  class backend_environment_t: public ::testing::Environment {
  public:
    // The folder has to exist before the backend opens, since that is where the plug-in is loaded
    // from.
    void SetUp() override {
#ifdef OVER_WINUHID_PLUGIN
      // The real plug-in, over the substitute's WinUHid driver.
      plugin_folder = new inputshim_folder_t {OVER_WINUHID_PLUGIN, report_source_e::winuhid_model};
#else
      plugin_folder = new inputshim_folder_t {TEST_INPUTSHIM};
#endif
      vendrakel_hid::hid_backend().open();
      // Taking the reports here also empties the folder's list, and the backend won't send them
      // again on its own.
      open_reports = plugin_folder->take_reports();
    }
  };

  // Registers the environment during static initialisation, before the tests are run. GoogleTest
  // owns the object and deletes it.
  const auto *environment = ::testing::AddGlobalTestEnvironment(new backend_environment_t);

}  // namespace

namespace test_support {
  // plugin_folder is private to this source file, so this function has external linkage to let
  // other test files read the same reports.
  std::vector<report_t> take_end_to_end_reports() {
    return plugin_folder->take_reports();
  }
}  // namespace test_support

namespace {
  class input_end_to_end: public ::testing::Test {
  protected:
    void SetUp() override {
      // The manual clock goes in before the session is created, because alloc schedules a delayed
      // task that must be timed by it.
      ASSERT_TRUE(task_pool.set_time_source(clock.source()));
      guard = input::init();
      session = input::alloc(std::make_shared<safe::mail_raw_t>());
      plugin_folder->take_reports();
    }

    void TearDown() override {
      // A test may already have ended the session itself and left the pointer null.
      if (session) {
        input::reset(session);
        session.reset();
      }
      // One second covers the clean-up queued by the reset and the 100 ms nudge, so no task of
      // this test runs in the next one.
      run_tasks_for(task_pool, clock, 1s);
      guard.reset();
      // The pool outlives the fixture, so it has to stop using the fixture's clock before that is
      // destroyed.
      task_pool.set_time_source(&host_clock::now);
      plugin_folder->take_reports();
    }

    // Queues a copy of the packet. No report is made until the pool runs.
    void send(const std::vector<std::uint8_t> &bytes) {
      input::passthrough(session, std::vector<std::uint8_t> {bytes});
    }

    // Runs the tasks that are due without moving the clock, so the nudge from alloc can't mix with
    // a test's reports.
    reports_t run_now() {
      run_ready_tasks(task_pool);
      return plugin_folder->take_reports();
    }

    // Declared first so that it is destroyed last, after the session and the guard.
    manual_clock_t clock;
    std::unique_ptr<input::deinit_t> guard;
    std::shared_ptr<input::input_t> session;
  };

  class input_end_to_end_keyboard: public input_end_to_end {};

  class input_end_to_end_mouse: public input_end_to_end {};
}  // namespace

TEST_F(input_end_to_end_keyboard, the_open_sent_both_all_released_reports) {
  EXPECT_EQ(reports_t({{1, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}}), open_reports);
}

// The packet holds the size 8, kind 3 for down or 4 for up, and the key code 0x41 in byte 9. The
// letter A is HID usage 0x04, which lands in the first key slot.
TEST_F(input_end_to_end_keyboard, key_a_down_and_up) {
  send({0x00, 0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00});
  EXPECT_EQ(reports_t({{0x01, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}}), run_now());
  send({0x00, 0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00});
  EXPECT_EQ(reports_t({{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}), run_now());
}

TEST_F(input_end_to_end_keyboard, extended_and_media_keys) {
  // Right Alt goes as scan code 0x38 with the extended flag: right alt's bit.
  send(key_packet(true, VK_RMENU));
  EXPECT_EQ(reports_t({{0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}), run_now());
  // The key is released and its report thrown away, so that the modifier bit is clear in the next
  // check.
  send(key_packet(false, VK_RMENU));
  run_now();
  // Print screen maps to its own usage; volume mute is refused, never typed as "d".
  send(key_packet(true, VK_SNAPSHOT));
  EXPECT_EQ(reports_t({{0x01, 0x00, 0x00, 0x46, 0x00, 0x00, 0x00, 0x00, 0x00}}), run_now());
  send(key_packet(false, VK_SNAPSHOT));
  run_now();
  log_capture_t log;
  send(key_packet(true, VK_VOLUME_MUTE));
  EXPECT_EQ(reports_t {}, run_now());
  EXPECT_TRUE(log.contains("Error: Vendrakel WinUHid input failed (unsupported key or device unavailable)."));
  send(key_packet(false, VK_VOLUME_MUTE));
  // Text is refused as well, so neither the release above nor this packet may produce a report.
  send(text_packet("a"));
  EXPECT_EQ(reports_t {}, run_now());
}

// The first report releases A; the other two are the all-released keyboard and pointer reports of
// the backend's reset. The first two look the same but have different causes, so both must be
// there.
TEST_F(input_end_to_end_keyboard, session_end_releases_held_keys_then_resets) {
  send(key_packet(true, 'A'));
  run_now();
  input::reset(session);
  session.reset();
  EXPECT_EQ(reports_t({{1, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0, 0, 0}}), run_now());
}

// Both moves are queued before the pool runs and add up to zero. The merged move must still be
// sent, as a report without movement.
TEST_F(input_end_to_end_mouse, the_start_wiggle_merges_into_one_report) {
  send(rel_move_packet(1, 1));
  send(rel_move_packet(-1, -1));
  EXPECT_EQ(reports_t({{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}), run_now());
}

TEST_F(input_end_to_end_mouse, the_nudge_comes_100ms_after_alloc) {
  // The clock hasn't moved since SetUp, so this session's nudge falls due at the same moment as
  // the first one's.
  auto second = input::alloc(std::make_shared<safe::mail_raw_t>());
  run_tasks_for(task_pool, clock, 99ms);
  EXPECT_EQ(reports_t {}, plugin_folder->take_reports());
  run_tasks_for(task_pool, clock, 1ms);
  // Both nudges are due: the first session's and the second's.
  const reports_t nudge {{0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}};
  // A nudge is one step of +1 on both axes and one of -1, which is 0xFFFF. The two sessions must
  // send their pairs one after the other, not interleaved.
  reports_t both = nudge;
  both.insert(both.end(), nudge.begin(), nudge.end());
  EXPECT_EQ(both, plugin_folder->take_reports());
  second.reset();
  run_ready_tasks(task_pool);
}

// The pool isn't run while the packets come in, so the queue limit alone decides how many survive.
TEST_F(input_end_to_end_mouse, a_flood_while_the_worker_stands_leaves_at_most_1024_queued) {
  for (int packet = 0; packet < 100000; ++packet) {
    send(rel_move_packet(1, 0));
  }
  {
    // The queue is shared with the worker, so its size is read under its lock.
    std::lock_guard lock {session->pending_lock};
    EXPECT_LE(session->pending_packets.size(), input::max_pending_packets);
  }
  const auto reports = run_now();
  ASSERT_EQ(1u, reports.size());
  // X is 0x0400, or 1024: exactly that many one-unit moves were kept out of 100000, and they were
  // merged into one report.
  EXPECT_EQ(report_t({0x02, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}), reports[0]);
}

TEST_F(input_end_to_end_mouse, raw_client_packets_become_these_device_reports) {
  // Client, display and desktop are all 1920 by 1080 with factors of 1, so absolute positions
  // aren't shifted or stretched on the way.
  input::touch_port_t port {};
  port.width = 1920;
  port.height = 1080;
  port.desktop_width = 1920;
  port.desktop_height = 1080;
  port.client_to_display = 1;
  port.logical_factor = 1;
  session->touch_port_event->set(port);
  // The setting is global, so the old value is kept and put back at the end. The loop uses EXPECT
  // rather than ASSERT, so a failed step doesn't skip that.
  const bool high_resolution_scrolling = config::input.high_resolution_scrolling;
  config::input.high_resolution_scrolling = true;

  // Steps run in order: the pointer collection in use carries from one to the next.
  // Each packet: 4-byte big-endian size (the bytes after it), 4-byte little-endian kind, then its fields.
  struct step_t {
    const char *name;
    std::vector<std::uint8_t> bytes;
    reports_t reports;
  };
  // Packet fields are mostly big-endian while reports are little-endian: 0x012C is 300 and becomes
  // 0x2C, 0x01. The wheel's 0xFF88 is -120, one detent, so the report has 0xFF. Position 960 of
  // 1920 is half the width and gives 0x3FFF; 960 of 960 gives 0x7FFF. The first absolute move also
  // releases the relative collection, which is why it has two reports and the next has one.
  const step_t steps[] = {
    {"relative move right 300, up 2",
     {0x00, 0x00, 0x00, 0x08, 0x07, 0x00, 0x00, 0x00, 0x01, 0x2C, 0xFF, 0xFE},
     {{0x02, 0x00, 0x2C, 0x01, 0xFE, 0xFF, 0x00, 0x00}}},
    {"right button down",
     {0x00, 0x00, 0x00, 0x05, 0x08, 0x00, 0x00, 0x00, 0x03},
     {{0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
    {"right button up",
     {0x00, 0x00, 0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x03},
     {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
    {"wheel one detent down",
     {0x00, 0x00, 0x00, 0x08, 0x0A, 0x00, 0x00, 0x00, 0xFF, 0x88, 0xFF, 0x88},
     {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00}}},
    {"horizontal wheel one detent right",
     {0x00, 0x00, 0x00, 0x06, 0x01, 0x00, 0x00, 0x55, 0x00, 0x78},
     {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}}},
    {"absolute move to the middle of 1920x1080",
     {0x00, 0x00, 0x00, 0x0E, 0x05, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C, 0x00, 0x00, 0x07, 0x80, 0x04, 0x38},
     {{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x03, 0x00, 0xFF, 0x3F, 0xFF, 0x3F, 0x00, 0x00}}},
    {"absolute move to the far corner of 960x540",
     {0x00, 0x00, 0x00, 0x0E, 0x05, 0x00, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C, 0x00, 0x00, 0x03, 0xC0, 0x02, 0x1C},
     {{0x03, 0x00, 0xFF, 0x7F, 0xFF, 0x7F, 0x00, 0x00}}},
    {"left shift down",
     {0x00, 0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x01},
     {{0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
    {"key C down with shift held",
     {0x00, 0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x01},
     {{0x01, 0x02, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}}},
    {"key C up",
     {0x00, 0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x43, 0x00, 0x01},
     {{0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
    {"left shift up",
     {0x00, 0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x00},
     {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
    // The HID keyboard carries no Unicode text: nothing reaches a device.
    {"text of one two-byte character",
     {0x00, 0x00, 0x00, 0x06, 0x17, 0x00, 0x00, 0x00, 0xC3, 0xA9},
     {}},
  };
  // The relative collection is in use before the first step.
  send({0x00, 0x00, 0x00, 0x08, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  // Throws away the report of that empty move, so the first step sees just its own.
  run_now();
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    send(step.bytes);
    // The whole list is compared, so an extra report fails a step just as a missing one does.
    EXPECT_EQ(step.reports, run_now());
  }
  config::input.high_resolution_scrolling = high_resolution_scrolling;
}
