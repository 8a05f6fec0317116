/**
 * @file src/startup/entry_handler.h
 * @brief The one way to end the host: exit requests, the interrupt and
 *        terminate handlers, the forced stop and the console-close handler.
 *
 * Every request to end funnels into the interrupt handler, which raises the
 * process-wide "shutdown" event that `main` and the service threads wait on,
 * and schedules a forced stop in case the orderly shutdown hangs.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "src/core/thread_safe.h"
#include "src/platform/deinit.h"

namespace run_state {
  /**
   * @brief The process exit code: 0 until an exit request carries another
   *        code, then the first non-zero code for good.
   */
  extern std::atomic<std::int32_t> exit_code;

  /**
   * @brief Ask the host to end.
   *
   * Keeps `code` as the exit code unless a non-zero code is kept already,
   * then raises SIGINT in the calling thread; the interrupt handler has run
   * when the raise returns. Any thread may call it.
   *
   * @param async false: never return; the calling thread sleeps until the
   *        process ends.
   * @return The raise's result (0 on success), with `async` only.
   */
  int request_exit(int code, bool async);
}  // namespace run_state

/** After an interrupt or terminate signal, the time the orderly shutdown has before the forced stop, unless set otherwise. */
inline constexpr std::chrono::seconds default_force_shutdown_delay {10};

/** The time the orderly shutdown has before the forced stop. */
std::chrono::milliseconds force_shutdown_delay();

/**
 * @brief Sets how long the orderly shutdown has before the forced stop; a
 *        zero delay restores `default_force_shutdown_delay`. For tests.
 */
void set_force_shutdown_delay(std::chrono::milliseconds delay);

/** Exit code of the forced stop: the status `timeout` gives a command that ran out of time. */
inline constexpr int force_shutdown_exit_code = 124;

/**
 * @brief Register `handler` for a signal number unless one is registered
 *        already (the existing entry is kept). Any thread may call it.
 */
void add_signal_handler(int signal_number, std::function<void()> handler);

/**
 * @brief Empty the signal-number table, so that later signals are ignored;
 *        returns once no handler is running any more.
 */
void clear_signal_handlers();

/**
 * @brief Call the handler registered for the signal number; a number
 *        without one is ignored.
 *
 * Runs on the thread that delivers the signal. A handler must not raise a
 * signal itself.
 */
void on_signal(int signal_number);

/**
 * @brief The display-configuration guard, shared by `main` and the signal
 *        handlers: whoever takes it out first destroys it (which reverts the
 *        display), the other finds it gone.
 */
class display_guard_holder_t {
public:
  explicit display_guard_holder_t(std::unique_ptr<platf::deinit_t> guard);

  /** Take the guard out and destroy it; nothing when it is gone already. */
  void release();

private:
  std::mutex _mutex;
  std::unique_ptr<platf::deinit_t> _guard;
};

/** What the interrupt and terminate handlers act on; `main` builds it once those objects exist. */
struct shutdown_targets_t {
  /** The process-wide "shutdown" event. */
  safe::event_post_t<bool> shutdown_event;
  /** The display-configuration guard's holder; none where no display configuration runs. */
  std::shared_ptr<display_guard_holder_t> display_guard {};
};

/**
 * @brief The interrupt handler: log, schedule the forced stop on the task
 *        pool and raise the "shutdown" event. Every call does all of it again.
 */
void on_interrupt(const shutdown_targets_t &targets);

/** The terminate handler: as `on_interrupt`, with its own first log line. */
void on_terminate(const shutdown_targets_t &targets);

/**
 * @brief The forced stop: log it, flush the log and end the process at once
 *        with `force_shutdown_exit_code`, running no further clean-up.
 */
[[noreturn]] void force_shutdown_task();

/**
 * @brief A closing console: log it and request the exit with code 0; never
 *        returns (the console ends the process once its handler is done).
 */
void on_console_close();

/**
 * @brief The end of the user's session: request the exit with code 0;
 *        never returns.
 */
void on_session_end();

/**
 * @brief Block the main thread until the "shutdown" event holds a value or
 *        is stopped. The value stays for every other waiter.
 */
void wait_for_shutdown_on_main_thread(const safe::event_post_t<bool> &shutdown_event);
