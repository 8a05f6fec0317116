/**
 * @file tests/platform/windows/host_services/host_tuning_test.cpp
 * @brief Tuning while streaming and its undo: timer resolution and its
 *        fallback, MMCSS, priority, Mouse Keys, WLAN low latency and the
 *        NVIDIA step.
 */
#include "src/platform/host_tuning.h"

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nvapi.h>
#include <winsim/clock.h>
#include <winsim/core.h>
#include <winsim/modules.h>
#include <winsim/nvapi.h>
#include <winsim/tuning.h>
#include <wlanapi.h>

#include "src/core/host_clock.h"
#include "src/platform/windows/host_services/nvprefs_interface.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  // Both values are in the 100 ns units of NtSetTimerResolution: 5000 is 0.5 ms and 156250 is
  // 15.625 ms.
  constexpr std::uint32_t finest_resolution = 5000;
  constexpr std::uint32_t coarsest_resolution = 156250;
  constexpr const char *no_mouse_line = "A mouse was not detected. Lumivane will enable Mouse Keys while streaming to force the mouse cursor to appear.";

  // The speeds 77, 3000 and 5 differ from the forced 10, 1000 and 0, so a comparison can tell
  // whether the user's values came back.
  MOUSEKEYS users_settings() {
    return {sizeof(MOUSEKEYS), MKF_AVAILABLE, 77, 3000, 5, 0, 0};
  }

  // Compares the flags and the three speeds; the structure size and the reserved fields do not
  // count.
  bool same(const MOUSEKEYS &left, const MOUSEKEYS &right) {
    return left.dwFlags == right.dwFlags && left.iMaxSpeed == right.iMaxSpeed && left.iTimeToMaxSpeed == right.iTimeToMaxSpeed && left.iCtrlSpeed == right.iCtrlSpeed;
  }

  /** The WLAN API is resolved once per process, so its suite installs it before any start. */
  class wlan_tuning_test: public ::testing::Test {
  protected:
    void TearDown() override {
      winsim::reset_all();
    }
  };

  // The two blocks must run in this order: first no library is installed, then one that lacks
  // exports. Loading is called directly here, without a stream start.
  TEST_F(wlan_tuning_test, loading_needs_the_library_and_all_five_exports) {
    {
      test_support::log_capture_t log;
      platf::load_wlanapi();
      EXPECT_TRUE(log.contains("wlanapi.dll is not available on this OS"));
    }
    {
      // The second argument asks for a library with incomplete exports, so that loading finds the
      // file but not every function.
      winsim::tuning::install_wlan({}, false);
      test_support::log_capture_t log;
      platf::load_wlanapi();
      EXPECT_TRUE(log.contains("Error: wlanapi.dll is missing exports?"));
      // A library that cannot be used must be freed again, so no reference may remain after the
      // failed load.
      EXPECT_EQ(winsim::modules::reference_count("wlanapi.dll"), 0);
    }
    const auto load_calls = winsim::modules::load_calls();
    ASSERT_FALSE(load_calls.empty());
    // The flag limits the search to System32, so a file of the same name beside the program or in
    // the working directory is not picked up.
    EXPECT_EQ(load_calls.back().flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
  }

  TEST_F(wlan_tuning_test, connected_interfaces_stay_in_low_latency_mode_until_the_stop) {
    // The expected indexes 0 and 2 are positions in this list: the disconnected interface in the
    // middle is skipped, but it still counts in the numbering.
    winsim::tuning::install_wlan({{wlan_interface_state_connected}, {wlan_interface_state_disconnected}, {wlan_interface_state_connected}});
    test_support::log_capture_t log;
    platf::on_streaming_start();
    EXPECT_EQ(winsim::tuning::wlan_streaming_adapters(), (std::vector<int> {0, 2}));
    EXPECT_TRUE(log.contains("Info: WLAN interface 0 is now in low latency mode"));
    EXPECT_TRUE(log.contains("Info: WLAN interface 2 is now in low latency mode"));
    EXPECT_FALSE(log.contains("WLAN interface 1 "));
    // One handle serves all interfaces. It has to stay open for the whole stream, since closing it
    // ends the low latency mode, as the checks after the stop show.
    EXPECT_EQ(winsim::tuning::wlan_open_handles(), 1);
    platf::on_streaming_stop();
    EXPECT_EQ(winsim::tuning::wlan_open_handles(), 0);
    EXPECT_TRUE(winsim::tuning::wlan_streaming_adapters().empty());

    // No adapter: the handle still stays open until the stop.
    winsim::tuning::install_wlan({});
    platf::on_streaming_start();
    EXPECT_EQ(winsim::tuning::wlan_open_handles(), 1);
    platf::on_streaming_stop();
    EXPECT_EQ(winsim::tuning::wlan_open_handles(), 0);
  }

  class host_tuning_test: public ::testing::Test {
  protected:
    void TearDown() override {
      winsim::reset_all();
    }
  };

  TEST_F(host_tuning_test, start_and_stop_are_a_pair) {
    test_support::log_capture_t log;
    platf::on_streaming_start();
    EXPECT_EQ(winsim::tuning::timer_resolution(), finest_resolution);
    EXPECT_TRUE(winsim::tuning::mmcss_enabled());
    EXPECT_EQ(winsim::tuning::priority_class(), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
    // No timer period is held, which shows that the fallback stays unused when the fine resolution
    // could be set.
    EXPECT_EQ(winsim::tuning::time_periods_held(), 0);

    platf::on_streaming_stop();
    EXPECT_EQ(winsim::tuning::timer_resolution(), coarsest_resolution);
    EXPECT_FALSE(winsim::tuning::mmcss_enabled());
    EXPECT_EQ(winsim::tuning::priority_class(), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    // A machine with a mouse: Mouse Keys untouched and nothing said.
    EXPECT_FALSE(log.contains(no_mouse_line));
    EXPECT_EQ(winsim::tuning::mouse_keys().dwFlags, static_cast<DWORD>(MKF_AVAILABLE));
  }

  TEST_F(host_tuning_test, a_failed_resolution_change_falls_back_to_the_timer_period) {
    // The query and the set are both part of raising the resolution, so a failure in either must
    // lead to the same log line and the same fallback.
    for (const char *failing : {"NtQueryTimerResolution", "NtSetTimerResolution"}) {
      SCOPED_TRACE(failing);
      test_support::log_capture_t log;
      winsim::fail_next(failing, 0xC0000001);
      platf::on_streaming_start();
      EXPECT_TRUE(log.contains("Error: NtSetTimerResolution() failed, falling back to timeBeginPeriod()"));
      EXPECT_EQ(winsim::tuning::time_periods_held(), 1);
      EXPECT_EQ(winsim::tuning::timer_resolution(), coarsest_resolution);

      // The stop ends the period and leaves the resolution alone.
      winsim::fail_next("NtSetTimerResolution", 0xC0000001);
      platf::on_streaming_stop();
      EXPECT_EQ(winsim::tuning::time_periods_held(), 0);
      EXPECT_FALSE(log.contains("nt_set_timer_resolution_min() failed"));
      // Clears the failure that was armed but not used, which would otherwise hit the next round's
      // start.
      winsim::reset_all();
    }
  }

  TEST_F(host_tuning_test, a_failed_return_to_the_coarse_resolution_is_logged) {
    // The start succeeds before the failure is armed, so the error belongs to the way back and the
    // fine resolution stays in force.
    platf::on_streaming_start();
    test_support::log_capture_t log;
    winsim::fail_next("NtSetTimerResolution", 0xC0000001);
    platf::on_streaming_stop();
    EXPECT_TRUE(log.contains("Error: nt_set_timer_resolution_min() failed even though nt_set_timer_resolution_max() succeeded"));
    EXPECT_EQ(winsim::tuning::timer_resolution(), finest_resolution);
  }

  TEST_F(host_tuning_test, without_a_mouse_mouse_keys_draw_the_cursor_until_the_stop) {
    winsim::tuning::set_mouse_present(false);
    winsim::tuning::set_mouse_keys(users_settings());
    test_support::log_capture_t log;
    platf::on_streaming_start();
    const auto forced = winsim::tuning::mouse_keys();
    EXPECT_EQ(forced.dwFlags, static_cast<DWORD>(MKF_MOUSEKEYSON | MKF_AVAILABLE));
    EXPECT_EQ(forced.iMaxSpeed, 10u);
    EXPECT_EQ(forced.iTimeToMaxSpeed, 1000u);
    EXPECT_EQ(forced.iCtrlSpeed, 0u);
    EXPECT_TRUE(log.contains(std::string {"Info: "} + no_mouse_line));

    // Called again by the encode loop: nothing changes, the user's settings stay saved.
    platf::force_mouse_keys();
    platf::on_streaming_stop();
    EXPECT_TRUE(same(winsim::tuning::mouse_keys(), users_settings()));
  }

  TEST_F(host_tuning_test, mouse_keys_failures_leave_the_settings_as_they_were) {
    struct case_t {
      const char *failing;
      const char *line;
      bool forced;
    };
    const case_t cases[] = {
      {"SystemParametersInfoW(SPI_GETMOUSEKEYS)", "Warning: Unable to get current state of Mouse Keys: 5", false},
      {"SystemParametersInfoW(SPI_SETMOUSEKEYS)", "Warning: Unable to enable Mouse Keys: 5", false},
    };
    // Each round calls force_mouse_keys() directly, so no other start step can add to the log or
    // use up the failure. After a failed read or write nothing was changed, and the stop has
    // nothing to restore.
    for (const auto &c : cases) {
      SCOPED_TRACE(c.failing);
      winsim::tuning::set_mouse_present(false);
      winsim::tuning::set_mouse_keys(users_settings());
      test_support::log_capture_t log;
      winsim::fail_next(c.failing, 5);
      platf::force_mouse_keys();
      EXPECT_TRUE(log.contains(c.line));
      EXPECT_TRUE(same(winsim::tuning::mouse_keys(), users_settings()));
      platf::on_streaming_stop();
      winsim::reset_all();
    }

    // A failed restore is logged and the host no longer counts Mouse Keys as forced.
    winsim::tuning::set_mouse_present(false);
    // Forcing has to succeed first, because the stop writes settings back only if they were
    // replaced. The failure then hits that write.
    platf::force_mouse_keys();
    test_support::log_capture_t log;
    winsim::fail_next("SystemParametersInfoW(SPI_SETMOUSEKEYS)", 5);
    platf::on_streaming_stop();
    EXPECT_TRUE(log.contains("Warning: Unable to restore original state of Mouse Keys: 5"));
    platf::force_mouse_keys();
    EXPECT_EQ(winsim::tuning::mouse_keys().dwFlags, static_cast<DWORD>(MKF_MOUSEKEYSON | MKF_AVAILABLE));
    platf::on_streaming_stop();
  }

  // Counts matches that do not overlap: "aa" is found twice in "aaaa". `part` must not be empty,
  // since the search would then stay at the same position forever.
  std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  // The encode loop asks for Mouse Keys on every frame: a failure that
  // repeats is written once, then at most once per interval with a count.
  TEST_F(host_tuning_test, a_failure_repeated_every_frame_is_written_once_then_rate_limited) {
    using namespace std::chrono_literals;
    constexpr int frames = 300;
    const std::string failure = "Warning: Unable to get current state of Mouse Keys: 5";
    winsim::clock::use_virtual(10s);
    host_clock::set_source(&winsim::clock::steady_now);
    winsim::tuning::set_mouse_present(false);
    // The 301 failures cover the 300 calls of the loop and the one after the clock has moved.
    winsim::fail_next("SystemParametersInfoW(SPI_GETMOUSEKEYS)", 5, frames + 1);
    test_support::log_capture_t log;
    for (int frame = 0; frame < frames; ++frame) {
      platf::force_mouse_keys();
    }
    // The virtual clock stands still during the loop, so all 300 failures fall into one interval:
    // the first is written and 299 are held back.
    EXPECT_EQ(count_of(log.text(), failure), 1u) << log.text();
    EXPECT_EQ(count_of(log.text(), no_mouse_line), 1u);

    // Eleven seconds pass the 10 second interval, so the next failure is written and reports the
    // 299 that were held back.
    winsim::clock::advance(11s);
    platf::force_mouse_keys();
    EXPECT_EQ(count_of(log.text(), failure), 2u);
    EXPECT_TRUE(log.contains(failure + " (and 299 more within 10 seconds of the previous line)")) << log.text();

    // The next stream's first failure is written at once.
    platf::on_streaming_stop();
    // The earlier 301 failures are used up, so one more is armed. It is written although no time
    // has passed since the previous line, because the stop started the limiter afresh.
    winsim::fail_next("SystemParametersInfoW(SPI_GETMOUSEKEYS)", 5);
    platf::force_mouse_keys();
    EXPECT_EQ(count_of(log.text(), failure), 3u);
    host_clock::set_source(nullptr);
    platf::on_streaming_stop();
  }

  TEST_F(host_tuning_test, the_stream_start_applies_the_nvidia_profiles_and_the_stop_keeps_them) {
    test_support::temp_folder_t program_data;
    ::setenv("ProgramData", program_data.path().c_str(), 1);
    // The driver and the ProgramData folder must both be ready before the start, which writes the
    // profile setting and the undo file.
    winsim::nvapi::install_driver();
    platf::on_streaming_start();
    platf::on_streaming_stop();
    EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), 1u);
    EXPECT_TRUE(std::filesystem::exists(program_data.path() / "Lumivane" / "nvprefs_undo.json"));

    // The exit's revert, so that the process-wide manager holds nothing afterwards.
    auto &profiles = nvprefs::host_profile_manager();
    // The undo file is checked before the driver interface is loaded, and both are needed for the
    // revert; unload() comes last because the revert still talks to the driver.
    ASSERT_TRUE(profiles.holds_undo_file() && profiles.load());
    EXPECT_TRUE(profiles.revert_global_profile());
    profiles.unload();
    EXPECT_FALSE(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID));
    ::unsetenv("ProgramData");
  }

  /** The encode loop and the session threads reach Mouse Keys at once. */
  TEST(host_tuning_threads, mouse_keys_state_is_shared_safely) {
    // Without a mouse, force_mouse_keys() really changes the settings; with one it would leave
    // them alone and the threads would have nothing to contend for.
    winsim::tuning::set_mouse_present(false);
    winsim::tuning::set_mouse_keys(users_settings());
    std::vector<std::thread> encoders;
    // Four threads make 800 calls in total while this thread stops 50 times, so saving, forcing
    // and restoring overlap in many orders.
    for (int thread = 0; thread < 4; ++thread) {
      encoders.emplace_back([] {
        for (int call = 0; call < 200; ++call) {
          platf::force_mouse_keys();
        }
      });
    }
    for (int stop = 0; stop < 50; ++stop) {
      platf::on_streaming_stop();
    }
    for (auto &encoder : encoders) {
      encoder.join();
    }
    // A force may have come after the last stop of the loop. With the threads joined, this stop
    // restores whatever is still forced before the comparison.
    platf::on_streaming_stop();
    // Whatever the interleaving, the saved settings were the user's.
    EXPECT_TRUE(same(winsim::tuning::mouse_keys(), users_settings()));
    // This test has no fixture, so it has to reset the simulated system itself.
    winsim::reset_all();
  }
}  // namespace
