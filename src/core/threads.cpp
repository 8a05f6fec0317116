/**
 * @file src/core/threads.cpp
 * @brief The refusal a test sets and the log line of a thread not made.
 */
#include "src/core/threads.h"

#include <mutex>

#include "src/core/logging.h"

namespace threads {
  namespace {
    struct refusal_t {
      std::mutex mutex;
      refusal_fn_t refuse;
    };

    refusal_t &refusal() {
      static refusal_t instance;
      return instance;
    }
  }  // namespace

  void set_refusal(refusal_fn_t refuse) {
    auto &state = refusal();
    std::lock_guard lock {state.mutex};
    state.refuse = std::move(refuse);
  }

  namespace detail {
    void check_refusal(std::string_view name) {
      auto &state = refusal();
      std::lock_guard lock {state.mutex};
      if (state.refuse && state.refuse(name)) {
        throw std::system_error {std::make_error_code(std::errc::resource_unavailable_try_again), "thread"};
      }
    }

    void log_refused(std::string_view name, const std::system_error &refusal) {
      BOOST_LOG(error) << "Couldn't start thread [" << name << "]: " << refusal.what();
    }
  }  // namespace detail
}  // namespace threads
