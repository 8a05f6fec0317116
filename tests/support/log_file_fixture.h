/**
 * @file tests/support/log_file_fixture.h
 * @brief A test fixture that starts the host's log sink on a file in a
 *        folder of its own, with the line clock fixed at a known time.
 */
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "src/core/logging.h"
#include "tests/support/temp_folder.h"

namespace test_support {
  // 2026-03-02 14:05:09.042 UTC; the fixture sets TZ to UTC.
  inline const std::chrono::system_clock::time_point default_log_time =
    std::chrono::sys_days {std::chrono::year {2026} / 3 / 2} + std::chrono::hours {14} + std::chrono::minutes {5} +
    std::chrono::seconds {9} + std::chrono::milliseconds {42};

  /** The stamp of every line written at `default_log_time`. */
  inline const std::string default_stamp = "[2026-03-02 14:05:09.042]: ";

  /** What the line clock reads; tests may move it. */
  inline std::chrono::system_clock::time_point fixed_log_time = default_log_time;

  inline std::chrono::system_clock::time_point fixed_log_clock() {
    return fixed_log_time;
  }

  class log_file_test: public testing::Test {
  protected:
    void SetUp() override {
      setenv("TZ", "UTC0", 1);
      tzset();
      fixed_log_time = default_log_time;
      logging::set_format_clock(&fixed_log_clock);
    }

    void TearDown() override {
      guard.reset();
      logging::set_format_clock(nullptr);
    }

    /** Installs whatever bridge the test is about, as start-up does before the sink. */
    virtual void install_bridges(int /*min_log_level*/) {}

    void start(int min_log_level) {
      install_bridges(min_log_level);
      guard = logging::start_logging(min_log_level, log_path.string());
      ASSERT_TRUE(guard);
    }

    /** Everything written to the log file so far. */
    std::string logged() {
      logging::flush_all();
      return read_text(log_path);
    }

    temp_folder_t folder;
    std::filesystem::path log_path = folder.path() / "lumivane.log";
    std::unique_ptr<logging::log_guard_t> guard;
  };
}  // namespace test_support
