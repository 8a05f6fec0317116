/**
 * @file src/core/logging.cpp
 * @brief The process-wide loggers, their asynchronous console and file sink,
 *        and the FFmpeg and display-library bridges.
 */
#include "src/core/logging.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

#include <boost/core/null_deleter.hpp>
#include <boost/format.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

#include "src/platform/local_time.h"

// The severity constant is the rank that the sink's filter compares with the minimum level, that
// level_prefix turns into text and that logger_of_rank uses as an index, so a change to one of
// them must reach the others.
severity_logger_t verbose(boost::log::keywords::severity = 0);
severity_logger_t debug(boost::log::keywords::severity = 1);
severity_logger_t info(boost::log::keywords::severity = 2);
severity_logger_t warning(boost::log::keywords::severity = 3);
severity_logger_t error(boost::log::keywords::severity = 4);
severity_logger_t fatal(boost::log::keywords::severity = 5);

namespace logging {
  namespace {
    using text_sink_t = boost::log::sinks::asynchronous_sink<boost::log::sinks::text_ostream_backend>;

    /** The one sink; empty before start_logging and after remove_sink. */
    struct sink_holder_t {
      // Guards both the sink and its generation. It is not held while a sink is flushed.
      std::mutex mutex;
      boost::shared_ptr<text_sink_t> sink;
      /** Counts the sinks made, so a guard can tell whether its sink is still the current one. */
      std::uint64_t generation = 0;
    };

    // Built on the first call, so the holder exists no matter which static initialiser or thread
    // asks first.
    sink_holder_t &sink_holder() {
      static sink_holder_t holder;
      return holder;
    }

    // Returns a shared copy, so the sink stays alive for the caller even if another thread removes
    // it meanwhile.
    boost::shared_ptr<text_sink_t> current_sink() {
      auto &holder = sink_holder();
      std::lock_guard lock {holder.mutex};
      return holder.sink;
    }

    // Null selects the system clock.
    std::atomic<wall_clock_fn> format_clock {nullptr};

    // Loads the pointer once, so the clock that is tested is also the one called, even if
    // set_format_clock runs in between.
    std::chrono::system_clock::time_point wall_clock_now() {
      const auto clock = format_clock.load(std::memory_order_acquire);
      return clock ? clock() : std::chrono::system_clock::now();
    }

    const char *level_prefix(int level) {
      switch (level) {
        case 0:
          return "Verbose: ";
        case 1:
          return "Debug: ";
        case 2:
          return "Info: ";
        case 3:
          return "Warning: ";
        case 4:
          return "Error: ";
        case 5:
          return "Fatal: ";
        default:
          return "";
      }
    }

    // Builds a configured sink but does not register it; start_logging adds it to the logging
    // core.
    boost::shared_ptr<text_sink_t> make_sink(int min_log_level, const std::string &log_path) {
      auto sink = boost::make_shared<text_sink_t>();
      {
        // The backend stays locked as long as this pointer lives, so the block ends once both
        // streams are added.
        auto backend = sink->locked_backend();
        // Nobody here owns std::cout; the null deleter keeps the last shared pointer from deleting
        // it.
        backend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
        // Opened for output only, so an old log is truncated. A file that
        // cannot be opened stays in a failed state and the backend skips it.
        backend->add_stream(boost::make_shared<std::ofstream>(log_path));
      }
      // A record without an integer severity is refused. With a minimum of 2, Info (2) passes and
      // Debug (1) does not.
      sink->set_filter([min_log_level](const boost::log::attribute_value_set &attributes) {
        const auto severity = attributes["Severity"].extract<int>();
        return severity && *severity >= min_log_level;
      });
      // The asynchronous sink formats on its writer thread, so the printed time is when the line
      // is written, slightly after the logging call.
      sink->set_formatter(&format_record);
      // A record that fails to filter, format or write is dropped; logging goes on.
      sink->set_exception_handler(boost::log::make_exception_suppressor());
      // Flushes the streams after each record, so a crash loses at most what is still queued.
      sink->locked_backend()->auto_flush(true);
      return sink;
    }

    /** Flush, detach and drop the current sink when `is_target` says so; under the holder's lock. */
    template <typename Predicate>
    void remove_sink_if(Predicate is_target) {
      auto &holder = sink_holder();
      boost::shared_ptr<text_sink_t> sink;
      {
        std::lock_guard lock {holder.mutex};
        // The predicate runs under the lock because it may read the generation.
        if (!holder.sink || !is_target(holder)) {
          return;
        }
        sink = holder.sink;
      }
      // Detach first, so no record can arrive after the final flush.
      boost::log::core::get()->remove_sink(sink);
      // Runs without the holder's lock, so a long queue does not block current_sink or
      // start_logging.
      sink->flush();
      {
        std::lock_guard lock {holder.mutex};
        // The lock was released for the flush, so another thread may have installed a newer sink;
        // only the one detached here is dropped.
        if (holder.sink == sink) {
          holder.sink.reset();
        }
      }
      // Dropping the last reference stops and joins the writer thread.
    }

    template <typename Char>
    std::basic_string<Char> enclose_in_brackets(std::basic_string_view<Char> text) {
      std::basic_string<Char> result;
      result.reserve(text.size() + 2);
      result += Char('[');
      result += text;
      result += Char(']');
      return result;
    }
  }  // namespace

  log_guard_t::log_guard_t(std::uint64_t sink_generation):
      sink_generation_ {sink_generation} {
  }

  // After two starts the generations are 1 and 2: the first guard finds 2 and leaves the sink
  // alone, while the second one removes it.
  log_guard_t::~log_guard_t() {
    remove_sink_if([this](const sink_holder_t &holder) {
      return holder.generation == sink_generation_;
    });
  }

  std::unique_ptr<log_guard_t> start_logging(int min_log_level, const std::string &log_path) {
    // The old sink goes first, so its queued records are written out before the new one truncates
    // what may be the same file.
    remove_sink();

    auto sink = make_sink(min_log_level, log_path);
    std::uint64_t generation;
    {
      auto &holder = sink_holder();
      std::lock_guard lock {holder.mutex};
      holder.sink = sink;
      // Incremented under the same lock that stores the sink, so the number given to the guard
      // belongs to exactly this sink.
      generation = ++holder.generation;
    }
    // Registered last, with filter and formatter already set, so no record meets a half-configured
    // sink.
    boost::log::core::get()->add_sink(sink);
    // Uses plain new because the constructor is private: this function is a friend,
    // std::make_unique is not.
    return std::unique_ptr<log_guard_t>(new log_guard_t(generation));
  }

  void remove_sink() {
    remove_sink_if([](const sink_holder_t &) {
      return true;
    });
  }

  void flush_all() {
    if (auto sink = current_sink()) {
      sink->flush();
    }
  }

  severity_logger_t *logger_of_rank(int rank) {
    severity_logger_t *const loggers[] = {&verbose, &debug, &info, &warning, &error, &fatal};
    if (rank < 0 || rank > 5) {
      return nullptr;
    }
    return loggers[rank];
  }

  void format_record(const boost::log::record_view &record, boost::log::formatting_ostream &out) {
    using namespace std::chrono;
    const auto severity = record["Severity"].extract<int>();
    const char *const prefix = severity ? level_prefix(*severity) : "";

    const auto now = wall_clock_now();
    // Rounds down rather than towards zero, so the remainder is 0 to 999 even before 1970: -1.5 s
    // gives -2 s and 500 ms.
    const auto whole_seconds = floor<seconds>(now);
    const auto milliseconds_part = static_cast<unsigned>(duration_cast<milliseconds>(now - whole_seconds).count());
    const std::time_t seconds_value = system_clock::to_time_t(whole_seconds);
    const std::tm calendar = platf::local_time(seconds_value).value_or(std::tm {});
    char date_and_time[64];
    // The pattern ends in a dot, so the zero-padded milliseconds follow directly: 7 ms prints as
    // ".007".
    std::strftime(date_and_time, sizeof(date_and_time), "%Y-%m-%d %H:%M:%S.", &calendar);

    out << '[' << date_and_time << (boost::format("%03u") % milliseconds_part).str() << "]: " << prefix;
    if (const auto message = record["Message"].extract<std::string>()) {
      out << *message;
    }
  }

  void set_format_clock(wall_clock_fn clock) {
    format_clock.store(clock, std::memory_order_release);
  }

  bool is_enabled(severity_logger_t &logger) {
    // A record that is never pushed is simply discarded.
    return static_cast<bool>(logger.open_record());
  }

  std::string in_brackets(std::string_view text) {
    return enclose_in_brackets(text);
  }

  std::wstring in_brackets(std::wstring_view text) {
    return enclose_in_brackets(text);
  }

  namespace {
    void append_escaped(std::string &out, char c) {
      static constexpr char hex_digits[] = "0123456789abcdef";
      // Where char is signed, a byte such as 0xC3 would be negative and pass the control character
      // test below. Unsigned, bytes from 0x80 up are copied unchanged, which keeps UTF-8 text
      // readable.
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
      }
      if (byte < 0x20 || byte == 0x7f) {
        out += "\\x";
        // High digit first: 0x1b gives '1', then 'b'.
        out += hex_digits[byte >> 4];
        out += hex_digits[byte & 0xf];
        return;
      }
      out += c;
    }
  }  // namespace

  std::string client_text_in_brackets(std::string_view text) {
    // The limit counts bytes before escaping, so the result can be longer: 64 escape characters
    // become 256 characters of output.
    const auto kept = text.substr(0, client_text_log_limit);
    std::string result {"["};
    for (const char c : kept) {
      append_escaped(result, c);
    }
    // A text of 70 bytes ends in "...(+6 bytes)".
    if (kept.size() < text.size()) {
      result += "...(+" + std::to_string(text.size() - kept.size()) + " bytes)";
    }
    result += ']';
    return result;
  }

  // Writes straight to std::cout, so it needs no sink and no minimum level applies.
  void print_usage(const char *program_name) {
    std::cout
      << "Usage: " << program_name << " [options] [/path/to/configuration_file] [--cmd]" << std::endl
      << "    Any configurable option can be overwritten with: \"name=value\"" << std::endl
      << std::endl
      << "    Note: The configuration will be created if it doesn't exist." << std::endl
      << std::endl
      << "    --help                    | print help" << std::endl
      << "    --creds username password | set user credentials for the Web manager" << std::endl
      << "    --version                 | print the version of lumivane" << std::endl
      << std::endl
      << "    flags" << std::endl
      << "        -0 | Read PIN from stdin" << std::endl
      << "        -1 | Do not load previously saved state and do retain any state after shutdown" << std::endl
      << "           | Effectively starting as if for the first time without overwriting any pairings with your devices" << std::endl
      << "        -2 | Force replacement of headers in video stream" << std::endl
      << "        -p | Enable/Disable UPnP" << std::endl
      << std::endl;
  }
}  // namespace logging
