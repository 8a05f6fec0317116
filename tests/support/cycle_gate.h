/**
 * @file tests/support/cycle_gate.h
 * @brief The wait between UPnP mapping cycles, moved by the test instead of
 *        the clock: each `next_cycle` lets one wait run out, `shutdown`
 *        raises the event and ends the wait.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "src/net/upnp.h"

namespace test_support {
  class cycle_gate_t {
  public:
    /** The wait to give the mapping guard; the gate must outlive the guard. */
    upnp::shutdown_wait_t wait() {
      return [this](safe::event_t<bool> &shutdown_event, std::chrono::seconds interval) {
        std::unique_lock lock {_mutex};
        _intervals.push_back(interval);
        _changed.notify_all();
        _changed.wait(lock, [&] {
          return _cycles_allowed > 0 || shutdown_event.ready();
        });
        if (shutdown_event.ready()) {
          return true;
        }
        --_cycles_allowed;
        return false;
      };
    }

    /** Waits until the mapping thread has finished `cycles` cycles and waits for the next. */
    void await_cycles(std::size_t cycles) {
      std::unique_lock lock {_mutex};
      // A bound only against a hang: a cycle takes at most a few seconds of discovery.
      ASSERT_TRUE(_changed.wait_for(lock, std::chrono::seconds(60), [&] {
        return _intervals.size() >= cycles;
      }));
    }

    void next_cycle() {
      std::lock_guard lock {_mutex};
      ++_cycles_allowed;
      _changed.notify_all();
    }

    void shutdown(safe::event_t<bool> &shutdown_event) {
      std::lock_guard lock {_mutex};
      shutdown_event.set(true);
      _changed.notify_all();
    }

    /** The intervals the thread asked to wait, one per finished cycle. */
    std::vector<std::chrono::seconds> intervals() {
      std::lock_guard lock {_mutex};
      return _intervals;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _cycles_allowed = 0;
    std::vector<std::chrono::seconds> _intervals;
  };
}  // namespace test_support
