/**
 * @file src/core/logging.h
 * @brief The six process-wide severity loggers shared by every module, the
 *        sink that writes them to the console and the log file, and the
 *        bridges that route FFmpeg's and the display library's messages into
 *        them.
 *
 * Write a line with `BOOST_LOG(info) << "Text [" << value << ']';`. The level
 * test happens when the record is opened, so text below the minimum level is
 * never built.
 */
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/log/common.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

using severity_logger_t = boost::log::sources::severity_logger<int>;

extern severity_logger_t verbose;
extern severity_logger_t debug;
extern severity_logger_t info;
extern severity_logger_t warning;
extern severity_logger_t error;
extern severity_logger_t fatal;

namespace logging {
  /**
   * @brief Held by `main` while logging runs; its destruction runs
   *        `remove_sink`, unless a later `start_logging` has already replaced
   *        the sink it was made with.
   */
  class log_guard_t {
  public:
    ~log_guard_t();
    log_guard_t(const log_guard_t &) = delete;
    log_guard_t &operator=(const log_guard_t &) = delete;

  private:
    friend std::unique_ptr<log_guard_t> start_logging(int min_log_level, const std::string &log_path);
    explicit log_guard_t(std::uint64_t sink_generation);

    std::uint64_t sink_generation_;
  };

  /**
   * @brief Start writing every record at or above `min_log_level` (6 lets
   *        nothing through) to standard output and to the file at `log_path`,
   *        which is rewritten from empty.
   *
   * Start-up installs the FFmpeg and display-library bridges just before
   * (their libraries own them). A second start flushes and replaces the
   * first sink. A log file that cannot be opened is
   * skipped silently; the console still gets every line. Call on the main
   * thread.
   *
   * @return Never empty.
   * @throws std::exception when memory runs out or the writer thread cannot start.
   */
  [[nodiscard]] std::unique_ptr<log_guard_t> start_logging(int min_log_level, const std::string &log_path);

  /** @brief Write out queued records, then detach and destroy the sink; nothing when there is none. */
  void remove_sink();

  /**
   * @brief Return once every record queued before the call has been written;
   *        at once when there is no sink. Any thread may call it.
   */
  void flush_all();

  /** @brief The logger of rank 0 (verbose) to 5 (fatal); nullptr for any other rank. */
  severity_logger_t *logger_of_rank(int rank);

  /**
   * @brief The sink's formatter: "[YYYY-MM-DD HH:MM:SS.mmm]: " in local time,
   *        the level's prefix ("Warning: "), then the message.
   *
   * The time is read when the line is formatted, through the clock set by
   * `set_format_clock`.
   */
  void format_record(const boost::log::record_view &record, boost::log::formatting_ostream &out);

  using wall_clock_fn = std::chrono::system_clock::time_point (*)();

  /**
   * @brief Replace the wall clock read by `format_record` (tests use a fixed
   *        time); nullptr restores the system clock. Set it while no record is
   *        being formatted.
   */
  void set_format_clock(wall_clock_fn clock);

  /** @brief Whether a record opened on this logger now would pass the filter. */
  bool is_enabled(severity_logger_t &logger);

  /** @brief "[" + text + "]". */
  std::string in_brackets(std::string_view text);
  std::wstring in_brackets(std::wstring_view text);

  /** Longest run of a peer's text that `client_text_in_brackets` keeps. */
  inline constexpr std::size_t client_text_log_limit = 64;

  /**
   * @brief A peer's text (a uniqueid, device name, path, header or RTSP
   *        value) made safe for a log line, in brackets.
   *
   * Control characters and backslashes are escaped ("\n", "\x1b", "\\"), so
   * the text can neither start a line of its own nor colour the console, and
   * only the first `client_text_log_limit` bytes are kept; a longer text ends
   * in "...(+N bytes)" so the cut shows.
   */
  std::string client_text_in_brackets(std::string_view text);

  /** @brief Print the command line's usage text on standard output. */
  void print_usage(const char *program_name);
}  // namespace logging
