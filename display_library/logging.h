/**
 * @file display_library/logging.h
 * @brief The display library's own logger.
 *
 * The library never depends on the host's logging. By default each message is
 * printed as one time-stamped line on standard output; a host that wants the
 * lines elsewhere installs a callback that receives the level and the bare
 * message. Log through the macro so a disabled level costs one comparison:
 * `DD_LOG(warning) << "Failed to apply mode for " << device_id;`
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace display_device {
  /**
   * @brief The process-wide logger of the display library.
   *
   * The level and the callback are meant to be set once at start-up, before
   * other threads log; both are still safe to change while others log.
   */
  class Logger {
  public:
    /** @brief Message levels; a higher value is more severe. */
    enum class LogLevel : int {
      verbose = 0,
      debug,
      info,
      warning,
      error,
      fatal
    };

    /**
     * @brief Receives every message at or above the minimum level instead of
     *        the default output. Called on the logging thread without a lock,
     *        so it must be safe to call from several threads at once.
     */
    using Callback = std::function<void(LogLevel, const std::string &)>;

    /** @brief The single instance, created on first use with level info and no callback. */
    static Logger &get();

    /** @brief Set the minimum level. Any value is accepted. */
    void setLogLevel(LogLevel level);

    /** @brief Whether a message of this level would be output. */
    [[nodiscard]] bool isLogLevelEnabled(LogLevel level) const;

    /** @brief Replace the callback; an empty callable restores the default output. */
    void setCustomCallback(Callback callback);

    /**
     * @brief Output one message: dropped below the minimum level, handed
     *        unchanged to the callback when one is installed, otherwise
     *        printed as a time-stamped line on standard output.
     */
    void write(LogLevel level, std::string message);

  private:
    Logger() = default;

    std::atomic<LogLevel> minimum_level_ {LogLevel::info};
    std::atomic<std::shared_ptr<const Callback>> custom_callback_;
  };

  /**
   * @brief Collects one message and hands it to the logger when destroyed,
   *        even when nothing was written into it.
   */
  class LogWriter {
  public:
    explicit LogWriter(Logger::LogLevel level);
    virtual ~LogWriter();

    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    /** @brief The stream that receives the message text. */
    std::ostringstream &stream();

  private:
    const Logger::LogLevel level_;
    std::ostringstream stream_;
  };
}  // namespace display_device

/**
 * @brief Open a message at the named level (`verbose` ... `fatal`); the text
 *        streamed into it is built only when the level is enabled, and the
 *        message is written at the end of the statement.
 */
#define DD_LOG(level) \
  if (!::display_device::Logger::get().isLogLevelEnabled(::display_device::Logger::LogLevel::level)) { \
  } else \
    ::display_device::LogWriter(::display_device::Logger::LogLevel::level).stream()
