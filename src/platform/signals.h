/**
 * @file src/platform/signals.h
 * @brief Delivery of the interrupt and terminate signals (SIGINT, SIGTERM)
 *        to handlers that may log, lock and queue tasks.
 *
 * On Windows the C runtime calls a signal handler on an ordinary thread. On
 * Linux a handler would run inside the kernel's signal delivery, where
 * almost nothing is allowed; there the signals are instead blocked in every
 * thread and taken by one thread that waits for them and calls the handler.
 */
#pragma once

#include <memory>

namespace platf {
  using signal_handler_t = void (*)(int signal_number);

  /** Keeps the delivery running while it lives; destroy it as the last object of `main`. */
  class signal_delivery_t {
  public:
    virtual ~signal_delivery_t() = default;
  };

  /**
   * @brief Take over the delivery of SIGINT and SIGTERM for the process.
   *
   * Call once, on the main thread, before any other thread is started:
   * threads inherit the signal settings of the thread that starts them.
   * A signal that has no handler yet keeps its default effect and ends the
   * process. On Linux this is also where the C library's allocator gets its
   * limits (src/platform/posix/allocator_limits.h), before any thread runs.
   */
  [[nodiscard]] std::unique_ptr<signal_delivery_t> start_signal_delivery();

  /**
   * @brief From now on deliver `signal_number` (SIGINT or SIGTERM) to
   *        `handler`, on a thread where ordinary code may run.
   *
   * Any thread may call it. Handlers of the two signals may run at the
   * same time on different threads.
   */
  void route_signal(int signal_number, signal_handler_t handler);

  /**
   * @brief Raise a signal in the calling thread.
   *
   * When the signal is routed, its handler runs on this thread before this
   * returns; otherwise the signal's default effect ends the process.
   *
   * @return 0 on success.
   */
  int raise_signal(int signal_number);

  /** Runs on the console's own thread; it may never return. */
  using console_close_handler_t = void (*)();

  /**
   * @brief From now on a closing console runs `handler`; every other console
   *        event keeps its default handling, which turns Ctrl+C and
   *        Ctrl+Break into SIGINT.
   * @return false when the console refused the handler.
   */
  bool route_console_close(console_close_handler_t handler);
}  // namespace platf
