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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/core/logging.h"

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

      char folder_template[] = "/tmp/lumivane_logging_test_XXXXXX";
      ASSERT_NE(mkdtemp(folder_template), nullptr);
      folder = folder_template;
      log_path = folder / "lumivane.log";
    }

    void TearDown() override {
      guard.reset();
      logging::set_format_clock(nullptr);
      std::filesystem::remove_all(folder);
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
      std::ifstream file {log_path, std::ios::binary};
      std::ostringstream content;
      content << file.rdbuf();
      return content.str();
    }

    std::filesystem::path folder;
    std::filesystem::path log_path;
    std::unique_ptr<logging::log_guard_t> guard;
  };
}  // namespace test_support
