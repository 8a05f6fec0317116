/**
 * @file tests/core/stat_trackers_test.cpp
 * @brief Periodic statistics lines on a manual clock, read back from the log file.
 */
#include "src/core/stat_trackers.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {
  using namespace std::chrono_literals;

  /** A steady clock that moves only when a test advances it. */
  struct manual_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<manual_clock>;
    [[maybe_unused]] static constexpr bool is_steady = true;

    // Static because the loggers take the clock as a type and call now() on it. The value
    // therefore outlives a test, and SetUp has to put it back to zero.
    static inline time_point current {};

    static time_point now() {
      return current;
    }

    static void set(duration since_start) {
      current = time_point {since_start};
    }
  };

  using stats_t = logging::min_max_avg_periodic_logger<double, manual_clock>;

  std::chrono::system_clock::time_point fixed_wall_clock() {
    return std::chrono::system_clock::time_point {};
  }

  // The epoch as the log prints it, which holds only while the wall clock is fixed and the zone is
  // UTC.
  const std::string stamp = "[1970-01-01 00:00:00.000]: ";

  // Zone and clocks are set before logging starts, and the test reads the real log file back. The
  // logger under test runs on manual_clock, while the line stamps come from the separate fixed
  // wall clock.
  class stat_trackers_test: public testing::Test {
  protected:
    void SetUp() override {
      setenv("TZ", "UTC0", 1);
      tzset();
      logging::set_format_clock(&fixed_wall_clock);
      manual_clock::set(0s);

      // A writable array, because mkdtemp replaces the X characters in place with the name it
      // chose.
      char folder_template[] = "/tmp/lumivane_stat_trackers_test_XXXXXX";
      ASSERT_NE(mkdtemp(folder_template), nullptr);
      folder = folder_template;
      start(0);
    }

    void TearDown() override {
      // Detaches the sink first, so that the log file is no longer in use when its folder is
      // deleted.
      guard.reset();
      logging::set_format_clock(nullptr);
      std::filesystem::remove_all(folder);
    }

    void start(int min_log_level) {
      // A second call within a test also empties the file, which lets a loop compare the full
      // content for each case.
      guard = logging::start_logging(min_log_level, (folder / "lumivane.log").string());
    }

    std::string logged() {
      // Without the flush, records not yet written out could be missing from the file.
      logging::flush_all();
      std::ifstream file {folder / "lumivane.log"};
      std::ostringstream content;
      content << file.rdbuf();
      return content.str();
    }

    /** Feed `value` at `when` after the clock's start. */
    static void feed(stats_t &stats, manual_clock::duration when, double value) {
      manual_clock::set(when);
      stats.collect_and_log(value);
    }

    std::filesystem::path folder;
    std::unique_ptr<logging::log_guard_t> guard;
  };

  TEST_F(stat_trackers_test, writes_window_when_a_sample_arrives_after_the_interval) {
    stats_t stats {debug, "Frame capture sleep overshoot", "ms", 20, true};
    feed(stats, 0s, 0.5);
    feed(stats, 1s, 1.25);
    feed(stats, 2s, 3);
    // No timer closes a window: nothing is written until a later sample arrives and finds the
    // interval over.
    EXPECT_EQ(logged(), "");

    // Opens the next window at 25 s, which closes only after 45 s.
    feed(stats, 25s, 100);
    feed(stats, 44s, 50);
    feed(stats, 46s, 7);
    // The sample that closes a window is not part of it. The first line averages 0.5, 1.25 and 3
    // to 1.58; the 100 at 25 s goes into the second window with 50, giving 75. The final 7 only
    // opens a third window.
    EXPECT_EQ(logged(),
              stamp + "Debug: Frame capture sleep overshoot (min/max/avg): 0.50ms/3.00ms/1.58ms\n" +
                stamp + "Debug: Frame capture sleep overshoot (min/max/avg): 50.00ms/100.00ms/75.00ms\n");
  }

  TEST_F(stat_trackers_test, interval_must_be_strictly_exceeded) {
    stats_t stats {debug, "Frame processing latency", "ms", 20, true};
    feed(stats, 0s, 1);
    // Exactly 20 seconds is still inside the window, so this 2 counts towards the average of 1.50.
    // One nanosecond more closes it.
    feed(stats, 20s, 2);
    EXPECT_EQ(logged(), "");
    feed(stats, 20s + 1ns, 3);
    EXPECT_EQ(logged(), stamp + "Debug: Frame processing latency (min/max/avg): 1.00ms/2.00ms/1.50ms\n");
  }

  TEST_F(stat_trackers_test, window_starts_with_its_first_sample_not_construction) {
    stats_t stats {debug, "Frame processing latency", "ms", 20, true};
    feed(stats, 15s, 4);
    // 30 seconds after construction but only 15 after the first sample, so the window stays open.
    // At 36 s it is 21 seconds old and closes.
    feed(stats, 30s, 6);
    EXPECT_EQ(logged(), "");
    feed(stats, 36s, 0);
    EXPECT_EQ(logged(), stamp + "Debug: Frame processing latency (min/max/avg): 4.00ms/6.00ms/5.00ms\n");
  }

  TEST_F(stat_trackers_test, window_values) {
    struct case_t {
      const char *name;
      const char *units;
      std::vector<double> samples;
      std::string numbers;
    };
    // The all-negative case would expose a maximum that starts at zero. In the last case the
    // average is taken from the unrounded samples: 1234.568 / 2 = 617.284, shown as 617.28.
    const case_t cases[] = {
      {"single sample", "ms", {2.5}, "2.50ms/2.50ms/2.50ms"},
      {"all negative", "ms", {-1, -3, -2}, "-3.00ms/-1.00ms/-2.00ms"},
      {"empty units", "", {1, 2}, "1.00/2.00/1.50"},
      {"rounded to two decimals", "ms", {1234.567, 0.001}, "0.00ms/1234.57ms/617.28ms"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      start(0);
      stats_t stats {info, "m", c.units, 20, true};
      for (double sample : c.samples) {
        feed(stats, 0s, sample);
      }
      // Only closes the window; its 0 must not show up in the minimum or the average.
      feed(stats, 100s, 0);
      EXPECT_EQ(logged(), stamp + "Info: m (min/max/avg): " + c.numbers + "\n");
    }
  }

  TEST_F(stat_trackers_test, disabled_logger_collects_and_writes_nothing) {
    stats_t stats {debug, "off", "ms", 20, false};
    EXPECT_FALSE(stats.is_enabled());
    feed(stats, 0s, 1);
    feed(stats, 100s, 2);
    feed(stats, 200s, 3);
    EXPECT_EQ(logged(), "");
  }

  TEST_F(stat_trackers_test, enabled_flag_follows_minimum_level_at_construction) {
    start(2);
    // Without the last argument the flag is taken from the current minimum level: debug lies below
    // 2, info is exactly at it and counts as enabled.
    stats_t below {debug, "below", "ms", 20};
    stats_t at {info, "at", "ms", 20};
    EXPECT_FALSE(below.is_enabled());
    EXPECT_TRUE(at.is_enabled());

    start(0);  // a later change of level does not change a built logger
    feed(below, 0s, 1);
    // Far enough past the 20 second interval that an enabled logger would have written a line
    // here.
    feed(below, 100s, 1);
    EXPECT_EQ(logged(), "");
  }

  TEST_F(stat_trackers_test, reset_drops_the_window) {
    stats_t stats {debug, "r", "ms", 20, true};
    feed(stats, 0s, 1000);
    manual_clock::set(10s);
    // Without the reset, the sample at 25 s would close the old window and write a line with 1000.
    // Instead it opens a new window, which the sample at 50 s closes.
    stats.reset();
    feed(stats, 25s, 1);
    feed(stats, 50s, 0);
    EXPECT_EQ(logged(), stamp + "Debug: r (min/max/avg): 1.00ms/1.00ms/1.00ms\n");
  }

  TEST_F(stat_trackers_test, elapsed_time_measured_from_last_start_mark) {
    logging::basic_elapsed_time_logger<manual_clock> elapsed {debug, "Network: each FEC block latency", 20};
    EXPECT_TRUE(elapsed.is_enabled());
    manual_clock::set(0s);
    elapsed.mark_start();
    manual_clock::set(1500us);
    elapsed.mark_end_and_log();
    manual_clock::set(2500us);  // the start point stays where it was
    elapsed.mark_end_and_log();

    manual_clock::set(30s);
    elapsed.mark_start();
    manual_clock::set(30s + 250us);
    // The two earlier marks gave 1.5 ms and 2.5 ms, both measured from 0 s. This third one closes
    // their window, and its own 0.25 ms is left for the next.
    elapsed.mark_end_and_log();
    EXPECT_EQ(logged(), stamp + "Debug: Network: each FEC block latency (min/max/avg): 1.50ms/2.50ms/2.00ms\n");
  }

  TEST(stat_format, fixed_decimals) {
    EXPECT_EQ((stat_format::two_decimals() % 2.5).str(), "2.50");
    EXPECT_EQ((stat_format::two_decimals() % 1234.567).str(), "1234.57");
    // -0.125 is stored exactly and lies halfway between two results; the tie goes to the even
    // digit.
    EXPECT_EQ((stat_format::two_decimals() % -0.125).str(), "-0.12");
    EXPECT_EQ((stat_format::one_decimal() % 1.26).str(), "1.3");

    // Once its text has been taken, the same format object starts afresh with the next value.
    auto reused = stat_format::two_decimals();
    EXPECT_EQ((reused % 1.0).str(), "1.00");
    EXPECT_EQ((reused % 2.0).str(), "2.00");
  }
}  // namespace
