/**
 * @file src/video/detached_teardown.cpp
 * @brief The detached teardown threads and their count.
 */
#include "src/video/detached_teardown.h"

#include <condition_variable>
#include <mutex>

#include "src/core/logging.h"
#include "src/core/threads.h"

namespace video {
  namespace {
    struct teardowns_t {
      std::mutex mutex;
      std::condition_variable done;
      int in_flight = 0;
    };

    // Never destroyed: a teardown thread may still be returning while the
    // process runs its static destructors.
    teardowns_t &teardowns() {
      static auto *state = new teardowns_t;
      return *state;
    }

    void tear_down(std::shared_ptr<std::unique_ptr<encode_session_t>> teardown) {
      BOOST_LOG(info) << "Starting async encoder teardown";
      teardown->reset();
      BOOST_LOG(info) << "Async encoder teardown complete";
      auto &state = teardowns();
      std::lock_guard lock {state.mutex};
      --state.in_flight;
      state.done.notify_all();
    }
  }  // namespace

  void tear_down_detached(std::unique_ptr<encode_session_t> session) {
    auto &state = teardowns();
    {
      std::lock_guard lock {state.mutex};
      ++state.in_flight;
    }
    // Shared with the thread, so that the session is still at hand when no
    // thread can be made: this thread then tears it down itself, slower but
    // neither leaked nor left counted.
    auto teardown = std::make_shared<std::unique_ptr<encode_session_t>>(std::move(session));
    auto thread = threads::start("encoder teardown", tear_down, teardown);
    if (thread.joinable()) {
      thread.detach();
      return;
    }
    tear_down(teardown);
  }

  int detached_teardowns_in_flight() {
    auto &state = teardowns();
    std::lock_guard lock {state.mutex};
    return state.in_flight;
  }

  bool wait_for_detached_teardowns(std::chrono::milliseconds timeout) {
    auto &state = teardowns();
    std::unique_lock lock {state.mutex};
    if (state.done.wait_for(lock, timeout, [&state] { return state.in_flight == 0; })) {
      return true;
    }
    BOOST_LOG(warning) << "Exiting with " << state.in_flight << " encoder teardowns still running";
    return false;
  }
}  // namespace video
