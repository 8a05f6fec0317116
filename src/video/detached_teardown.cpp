/**
 * @file src/video/detached_teardown.cpp
 * @brief The detached teardown threads and their count.
 */
#include "src/video/detached_teardown.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/core/logging.h"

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
  }  // namespace

  void tear_down_detached(std::unique_ptr<encode_session_t> session) {
    auto &state = teardowns();
    {
      std::lock_guard lock {state.mutex};
      ++state.in_flight;
    }
    std::thread {[teardown = std::move(session)]() mutable {
      BOOST_LOG(info) << "Starting async encoder teardown";
      teardown.reset();
      BOOST_LOG(info) << "Async encoder teardown complete";
      auto &state = teardowns();
      std::lock_guard lock {state.mutex};
      --state.in_flight;
      state.done.notify_all();
    }}.detach();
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
