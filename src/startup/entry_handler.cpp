/**
 * @file src/startup/entry_handler.cpp
 * @brief Exit requests, the signal-number table and the handlers behind it.
 */
#include "src/startup/entry_handler.h"

#include <csignal>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/platform/signals.h"
#include "src/platform/windows/host_services/system_tray.h"

namespace run_state {
  // Zero doubles as "no code chosen yet", which request_exit relies on.
  std::atomic<std::int32_t> exit_code {0};

  // The first non-zero code wins: requests with 0, 3 and then 5 leave 3, because the exchange
  // succeeds only while the stored value is 0. With async false the call does not return; the
  // calling thread sleeps until the process ends.
  int request_exit(int code, bool async) {
    std::int32_t no_code_yet = 0;
    exit_code.compare_exchange_strong(no_code_yet, code);
    const auto raised = platf::raise_signal(SIGINT);
    if (async) {
      return raised;
    }
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds {1});
    }
  }
}  // namespace run_state

namespace {
  /**
   * Handlers run under the shared lock, so that clearing the table (under
   * the exclusive lock) waits for them and no handler outlives the objects
   * it refers to.
   */
  struct signal_handler_table_t {
    std::shared_mutex mutex;
    std::map<int, std::function<void()>> handlers;
  };

  std::atomic<std::chrono::milliseconds::rep> force_shutdown_delay_ms {std::chrono::milliseconds {default_force_shutdown_delay}.count()};

  // A function-local static is built on first use, so the table exists whenever the first handler
  // is added.
  signal_handler_table_t &signal_handlers() {
    static signal_handler_table_t table;
    return table;
  }

  void run_shutdown_handler(std::string_view first_line, const shutdown_targets_t &targets) {
    BOOST_LOG(info) << first_line;
    // Queued before the other steps, so the time limit also covers a tray stop or guard release
    // that hangs.
    task_pool.pushDelayed(force_shutdown_task, force_shutdown_delay());
    targets.shutdown_event->set(true);
    if (config::general.system_tray) {
      system_tray::stop_tray();
    }
    if (targets.display_guard) {
      targets.display_guard->release();
    }
  }
}  // namespace

std::chrono::milliseconds force_shutdown_delay() {
  return std::chrono::milliseconds {force_shutdown_delay_ms.load()};
}

void set_force_shutdown_delay(std::chrono::milliseconds delay) {
  // Zero or a negative delay selects the default; 1500 ms is stored as 1500.
  force_shutdown_delay_ms = (delay.count() > 0 ? delay : std::chrono::milliseconds {default_force_shutdown_delay}).count();
}

display_guard_holder_t::display_guard_holder_t(std::unique_ptr<platf::deinit_t> guard):
    _guard {std::move(guard)} {
}

void display_guard_holder_t::release() {
  // Declared outside the locked block, so the guard is destroyed after the mutex is released. A
  // second call swaps out an empty pointer and does nothing.
  std::unique_ptr<platf::deinit_t> guard;
  {
    std::scoped_lock lock {_mutex};
    guard.swap(_guard);
  }
}

void add_signal_handler(int signal_number, std::function<void()> handler) {
  auto &table = signal_handlers();
  std::unique_lock lock {table.mutex};
  // emplace keeps an existing entry, so a second handler for the same signal is ignored until the
  // table is cleared.
  table.handlers.emplace(signal_number, std::move(handler));
}

void clear_signal_handlers() {
  auto &table = signal_handlers();
  std::unique_lock lock {table.mutex};
  table.handlers.clear();
}

void on_signal(int signal_number) {
  auto &table = signal_handlers();
  // Held while the handler runs, so a handler must not add or clear handlers: that would wait for
  // the exclusive lock on its own thread.
  std::shared_lock lock {table.mutex};
  auto entry = table.handlers.find(signal_number);
  if (entry == table.handlers.end() || !entry->second) {
    return;
  }
  entry->second();
}

void on_interrupt(const shutdown_targets_t &targets) {
  run_shutdown_handler("Interrupt handler called", targets);
}

void on_terminate(const shutdown_targets_t &targets) {
  run_shutdown_handler("Terminate handler called", targets);
}

void force_shutdown_task() {
  // Rounds down to whole seconds, so 2500 ms is logged as 2.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(force_shutdown_delay());
  BOOST_LOG(fatal) << waited.count() << " seconds passed, yet Lumivane's still running: Forcing shutdown";
  // std::_Exit runs no destructors or exit handlers, so the log has to be flushed here.
  logging::flush_all();
  std::_Exit(force_shutdown_exit_code);
}

void on_console_close() {
  BOOST_LOG(info) << "Console closed handler called";
  run_state::request_exit(0, false);
}

void on_session_end() {
  run_state::request_exit(0, false);
}

void wait_for_shutdown_on_main_thread(const safe::event_post_t<bool> &shutdown_event) {
  BOOST_LOG(info) << "No main thread features enabled, skipping event loop";
  shutdown_event->peek();
}
