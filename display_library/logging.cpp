/**
 * @file display_library/logging.cpp
 * @brief The display library's logger and its default output line.
 */
#include "display_library/logging.h"

#include "display_library/detail/log_line.h"

#include <ctime>
#include <iomanip>
#include <iostream>
#include <mutex>

namespace display_device {
  namespace {
    // The tags are padded to nine characters, so message texts line up in the output whatever
    // their level.
    const char *level_tag(Logger::LogLevel level) {
      switch (level) {
        case Logger::LogLevel::verbose:
          return "VERBOSE: ";
        case Logger::LogLevel::debug:
          return "DEBUG:   ";
        case Logger::LogLevel::info:
          return "INFO:    ";
        case Logger::LogLevel::warning:
          return "WARNING: ";
        case Logger::LogLevel::error:
          return "ERROR:   ";
        case Logger::LogLevel::fatal:
          return "FATAL:   ";
      }
      // Reached for a value outside the enumeration; the message is then printed without a tag.
      return "";
    }

    /** Serialises whole lines on standard output across threads. */
    std::mutex &output_mutex() {
      // Created on first use, so logging also works while other static objects are still being
      // initialised.
      static std::mutex mutex;
      return mutex;
    }

    void print_line(const std::string &line) {
      std::lock_guard lock {output_mutex()};
      std::cout << line << std::endl;
    }
  }  // namespace

  namespace detail {
    std::string formatLogLine(Logger::LogLevel level, const std::string &message, std::chrono::system_clock::time_point time) {
      using namespace std::chrono;
      const auto since_epoch = time.time_since_epoch();
      const auto whole_seconds = duration_cast<seconds>(since_epoch);
      // The part below one second: 12345 ms since the epoch gives 12 whole seconds and leaves 345.
      const auto milliseconds_part = duration_cast<milliseconds>(since_epoch).count() - 1000 * whole_seconds.count();

      const std::time_t seconds_value = whole_seconds.count();
      std::tm calendar {};
      // This is the Windows argument order, result first. A failed conversion may have written
      // into the result, so it is cleared before formatting.
      if (localtime_s(&calendar, &seconds_value) != 0) {
        calendar = std::tm {};
      }

      std::ostringstream line;
      // The width applies only to the number that follows, so 7 ms prints as 007 and the tag keeps
      // its own padding.
      line << std::put_time(&calendar, "[%Y-%m-%d %H:%M:%S.")
           << std::setw(3) << std::setfill('0') << milliseconds_part
           << "] " << level_tag(level) << message;
      return line.str();
    }
  }  // namespace detail

  Logger &Logger::get() {
    static Logger instance;
    return instance;
  }

  void Logger::setLogLevel(LogLevel level) {
    // Relaxed order is enough because no other data is published together with the level.
    minimum_level_.store(level, std::memory_order_relaxed);
  }

  bool Logger::isLogLevelEnabled(LogLevel level) const {
    // With the minimum at info (2), warning (3) passes and debug (1) does not.
    return static_cast<int>(level) >= static_cast<int>(minimum_level_.load(std::memory_order_relaxed));
  }

  void Logger::setCustomCallback(Callback callback) {
    // Stays null for an empty callable, which lets write test the pointer alone to choose the
    // default output.
    std::shared_ptr<const Callback> installed;
    if (callback) {
      installed = std::make_shared<const Callback>(std::move(callback));
    }
    custom_callback_.store(std::move(installed));
  }

  void Logger::write(LogLevel level, std::string message) {
    // Checked here as well as in the macro, because write can be called directly.
    if (!isLogLevelEnabled(level)) {
      return;
    }
    // A copy keeps the callback alive even if another thread replaces it meanwhile.
    if (const auto callback = custom_callback_.load()) {
      (*callback)(level, message);
      return;
    }
    print_line(detail::formatLogLine(level, message, std::chrono::system_clock::now()));
  }

  LogWriter::LogWriter(Logger::LogLevel level):
      level_ {level} {
  }

  LogWriter::~LogWriter() {
    // Runs at the end of the logging statement. An installed callback must not throw, since an
    // exception leaving this destructor ends the process.
    Logger::get().write(level_, stream_.str());
  }

  std::ostringstream &LogWriter::stream() {
    return stream_;
  }
}  // namespace display_device
