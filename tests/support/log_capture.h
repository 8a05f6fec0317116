/**
 * @file tests/support/log_capture.h
 * @brief Collects the lines logged while it lives, formatted as the log
 *        file has them.
 *
 * A synchronous sink: the line is stored before the logging statement ends,
 * so tests need no flush, and no writer thread is involved (Boost.Log's
 * asynchronous queue is invisible to ThreadSanitizer, which would report
 * its hand-over as a race).
 */
#pragma once

#include <mutex>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "src/core/logging.h"

namespace test_support {
  class log_capture_t {
  public:
    log_capture_t():
        _sink {boost::make_shared<sink_t>(boost::make_shared<backend_t>())} {
      _sink->set_formatter(&logging::format_record);
      boost::log::core::get()->add_sink(_sink);
    }

    ~log_capture_t() {
      boost::log::core::get()->remove_sink(_sink);
      // A line another thread was storing when the sink was removed is
      // finished before the sink goes. Taking the sink's lock also makes
      // that order visible to ThreadSanitizer, which cannot see the
      // references Boost.Log's core holds inside its own library.
      _sink->locked_backend();
    }

    log_capture_t(const log_capture_t &) = delete;
    log_capture_t &operator=(const log_capture_t &) = delete;

    /** Every line so far, each ended by a line feed. */
    std::string text() const {
      return _sink->locked_backend()->text();
    }

    bool contains(const std::string &line_text) const {
      return text().find(line_text) != std::string::npos;
    }

  private:
    class backend_t: public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
    public:
      void consume(const boost::log::record_view &, const string_type &line) {
        std::lock_guard lock {_mutex};
        _text += line;
        if (!line.ends_with('\n')) {
          _text += '\n';
        }
      }

      std::string text() {
        std::lock_guard lock {_mutex};
        return _text;
      }

    private:
      std::mutex _mutex;
      std::string _text;
    };

    using sink_t = boost::log::sinks::synchronous_sink<backend_t>;

    boost::shared_ptr<sink_t> _sink;
  };
}  // namespace test_support
