/**
 * @file tests/src/log_capture.h
 * @brief The real log sink writing into a temporary file that a test reads
 *        back.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/logging.h"

namespace test_support {
  /** Logs every level, from construction to destruction, into its own temporary file. */
  class log_capture_t {
  public:
    log_capture_t():
        _folder {std::filesystem::temp_directory_path() / ("lumivane-log-" + std::to_string(::getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name())} {
      std::filesystem::create_directories(_folder);
      _guard = logging::start_logging(0, (_folder / "test.log").string());
    }

    ~log_capture_t() {
      _guard.reset();
      std::filesystem::remove_all(_folder);
    }

    log_capture_t(const log_capture_t &) = delete;
    log_capture_t &operator=(const log_capture_t &) = delete;

    /** Everything logged so far. */
    std::string text() const {
      logging::flush_all();
      std::ifstream file {_folder / "test.log", std::ios::binary};
      std::ostringstream content;
      content << file.rdbuf();
      return content.str();
    }

    bool contains(const std::string &line_text) const {
      return text().find(line_text) != std::string::npos;
    }

  private:
    std::filesystem::path _folder;
    std::unique_ptr<logging::log_guard_t> _guard;
  };
}  // namespace test_support
