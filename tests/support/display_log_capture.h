/**
 * @file tests/support/display_log_capture.h
 * @brief Collects the display library's messages while it lives, at every
 *        level, and puts the logger back to its defaults afterwards.
 */
#pragma once

#include "display_library/logging.h"

#include <mutex>
#include <string>
#include <vector>

namespace test_support {
  class DisplayLogCapture {
  public:
    using Level = display_device::Logger::LogLevel;

    struct Line {
      Level level;
      std::string message;
    };

    DisplayLogCapture() {
      auto &logger {display_device::Logger::get()};
      logger.setLogLevel(Level::verbose);
      logger.setCustomCallback([this](Level level, const std::string &message) {
        const std::scoped_lock lock {mutex_};
        lines_.push_back({level, message});
      });
    }

    ~DisplayLogCapture() {
      auto &logger {display_device::Logger::get()};
      logger.setCustomCallback({});
      logger.setLogLevel(Level::info);
    }

    DisplayLogCapture(const DisplayLogCapture &) = delete;
    DisplayLogCapture &operator=(const DisplayLogCapture &) = delete;

    [[nodiscard]] std::vector<Line> lines() const {
      const std::scoped_lock lock {mutex_};
      return lines_;
    }

    /** @brief The messages at this level or above. */
    [[nodiscard]] std::vector<std::string> messagesFrom(Level minimum) const {
      std::vector<std::string> messages;
      for (const auto &line : lines()) {
        if (line.level >= minimum) {
          messages.push_back(line.message);
        }
      }
      return messages;
    }

    /** @brief Whether any message contains the text. */
    [[nodiscard]] bool contains(const std::string &text) const {
      for (const auto &line : lines()) {
        if (line.message.find(text) != std::string::npos) {
          return true;
        }
      }
      return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
  };
}  // namespace test_support
