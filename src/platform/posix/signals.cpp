/**
 * @file src/platform/posix/signals.cpp
 * @brief SIGINT and SIGTERM taken by a waiting thread instead of an
 *        asynchronous signal handler.
 */
#include "src/platform/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <pthread.h>
#include <signal.h>

#include "src/platform/posix/allocator_limits.h"

namespace platf {
  namespace {
    std::atomic<signal_handler_t> interrupt_handler {nullptr};
    std::atomic<signal_handler_t> terminate_handler {nullptr};

    std::atomic<signal_handler_t> *handler_slot(int signal_number) {
      switch (signal_number) {
        case SIGINT:
          return &interrupt_handler;
        case SIGTERM:
          return &terminate_handler;
        default:
          return nullptr;
      }
    }

    sigset_t delivered_signals() {
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGINT);
      sigaddset(&signals, SIGTERM);
      return signals;
    }

    /** What the signal would have done without us: end the process by that signal. */
    [[noreturn]] void take_default_action(int signal_number) {
      std::signal(signal_number, SIG_DFL);
      sigset_t only_this;
      sigemptyset(&only_this);
      sigaddset(&only_this, signal_number);
      pthread_sigmask(SIG_UNBLOCK, &only_this, nullptr);
      raise(signal_number);
      // Not reached for SIGINT and SIGTERM, whose default action ends the process.
      std::_Exit(128 + signal_number);
    }

    void deliver(int signal_number) {
      auto *slot = handler_slot(signal_number);
      auto handler = slot ? slot->load() : nullptr;
      if (!handler) {
        take_default_action(signal_number);
      }
      handler(signal_number);
    }

    class posix_signal_delivery_t: public signal_delivery_t {
    public:
      posix_signal_delivery_t() {
        const auto signals = delivered_signals();
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        _waiter = std::thread {&posix_signal_delivery_t::wait_for_signals, this};
      }

      ~posix_signal_delivery_t() override {
        _stopping = true;
        // Wakes the waiter, which sees the stop before it looks at the signal.
        pthread_kill(_waiter.native_handle(), SIGTERM);
        _waiter.join();
      }

    private:
      void wait_for_signals() {
        const auto signals = delivered_signals();
        for (;;) {
          int signal_number = 0;
          if (sigwait(&signals, &signal_number) != 0) {
            continue;
          }
          if (_stopping) {
            return;
          }
          deliver(signal_number);
        }
      }

      std::atomic<bool> _stopping {false};
      std::thread _waiter;
    };
  }  // namespace

  std::unique_ptr<signal_delivery_t> start_signal_delivery() {
    // The twin's start-up, before the process's first thread: arenas made
    // from here on follow the cap.
    posix::limit_allocator_caches();
    return std::make_unique<posix_signal_delivery_t>();
  }

  void route_signal(int signal_number, signal_handler_t handler) {
    if (auto *slot = handler_slot(signal_number)) {
      slot->store(handler);
    }
  }

  int raise_signal(int signal_number) {
    deliver(signal_number);
    return 0;
  }
}  // namespace platf
