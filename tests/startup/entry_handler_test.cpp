/**
 * @file tests/startup/entry_handler_test.cpp
 * @brief Exit requests, the signal-number table, the interrupt and terminate
 *        handlers, the forced stop, the console-close handler and the main
 *        thread's wait.
 */
#include "src/startup/entry_handler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <wincon.h>
#include <winsim/core.h>
#include <winsim/console.h>

#include "src/core/globals.h"
#include "src/platform/signals.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_state.h"

namespace {
  using namespace std::chrono_literals;

  /** Calls of a test's SIGINT handler. */
  class interrupts_t {
  public:
    void record() {
      std::lock_guard lock {_mutex};
      ++_count;
      _last_thread = std::this_thread::get_id();
      _last_kernel_thread = test_support::current_thread_id();
      _arrived.notify_all();
    }

    bool wait_for_count(int count) {
      std::unique_lock lock {_mutex};
      return _arrived.wait_for(lock, 5s, [&] {
        return _count >= count;
      });
    }

    int count() {
      std::lock_guard lock {_mutex};
      return _count;
    }

    std::thread::id last_thread() {
      std::lock_guard lock {_mutex};
      return _last_thread;
    }

    /** The kernel's id of the last thread, to look at where it is blocked. */
    pid_t last_kernel_thread() {
      std::lock_guard lock {_mutex};
      return _last_kernel_thread;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    int _count = 0;
    std::thread::id _last_thread;
    pid_t _last_kernel_thread = 0;
  };

  /** SIGINT routed to the signal-number table, whose SIGINT entry counts. */
  class exit_path_test: public testing::Test {
  protected:
    // The table is emptied first because the first entry for a number stays, and a leftover SIGINT
    // entry would keep this one out. The exit code starts at zero for a like reason: an earlier
    // non-zero code would win over the test's.
    void SetUp() override {
      run_state::exit_code = 0;
      clear_signal_handlers();
      add_signal_handler(SIGINT, [this] {
        interrupts.record();
      });
      platf::route_signal(SIGINT, on_signal);
    }

    // The SIGINT entry captures `this`, so it has to leave the table before `interrupts` is
    // destroyed with the fixture.
    void TearDown() override {
      winsim::reset_all();
      clear_signal_handlers();
      run_state::exit_code = 0;
    }

    interrupts_t interrupts;
  };

  TEST_F(exit_path_test, the_first_non_zero_code_wins) {
    struct case_t {
      const char *name;
      std::vector<int> requested;
      int kept;
    };

    const case_t cases[] = {
      {"zero, then a code", {0, 1115}, 1115},
      {"two codes", {3, 5}, 3},
      {"a code, then zero", {4, 0}, 4},
      {"zero alone", {0}, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Without the reset, the code kept by the row before, such as 1115, would win over the 3 of
      // the next.
      run_state::exit_code = 0;
      // The counter runs on across rows, so the difference is taken. {3, 5} must add 2: a request
      // whose code is not kept still interrupts.
      const auto interrupts_before = interrupts.count();
      for (auto code : c.requested) {
        EXPECT_EQ(run_state::request_exit(code, true), 0);
      }
      EXPECT_EQ(run_state::exit_code, c.kept);
      EXPECT_EQ(interrupts.count() - interrupts_before, static_cast<int>(c.requested.size()));
    }
  }

  TEST_F(exit_path_test, the_interrupt_handler_runs_on_the_requesting_thread_before_the_request_returns) {
    std::thread requester {[] {
      run_state::request_exit(2, true);
    }};
    // Read before the join, after which the thread object reports an empty id.
    const auto requester_id = requester.get_id();
    requester.join();
    EXPECT_EQ(interrupts.count(), 1);
    EXPECT_EQ(interrupts.last_thread(), requester_id);
  }

  TEST_F(exit_path_test, a_synchronous_request_never_returns) {
    // Shared with the requester, which outlives the test.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::promise<pid_t> started;
    auto requester_id = started.get_future();
    // Holds its captures by copy or by move, since a detached thread must not refer to the test's
    // locals. The id goes out before the request, as nothing after the request is meant to run.
    std::thread requester {[returned, started = std::move(started)]() mutable {
      started.set_value(test_support::current_thread_id());
      run_state::request_exit(9, false);
      *returned = true;
    }};
    // The requester sleeps until the process ends; nobody joins it.
    requester.detach();
    ASSERT_TRUE(interrupts.wait_for_count(1));
    // Past the interrupt, a request that returned would do so without
    // sleeping: a requester asleep after it will not return.
    EXPECT_TRUE(test_support::wait_until_blocked(requester_id.get(), test_support::blocked_in_e::sleep));
    EXPECT_FALSE(*returned);
    EXPECT_EQ(run_state::exit_code, 9);
  }

  TEST_F(exit_path_test, a_closing_console_requests_the_exit_on_the_consoles_thread_and_never_returns) {
    test_support::log_capture_t log;
    ASSERT_TRUE(platf::route_console_close(on_console_close));
    auto delivery = winsim::console::raise_ctrl_event(CTRL_CLOSE_EVENT);

    // The console's thread is not known beforehand; the recorded interrupt supplies its kernel id
    // for the sleep check below.
    ASSERT_TRUE(interrupts.wait_for_count(1));
    EXPECT_NE(interrupts.last_thread(), std::this_thread::get_id());
    EXPECT_TRUE(log.contains("Info: Console closed handler called\n"));
    // Past the interrupt, a handler that returned would do so without
    // sleeping: once the console's thread sleeps, the delivery stays open.
    EXPECT_TRUE(test_support::wait_until_blocked(interrupts.last_kernel_thread(), test_support::blocked_in_e::sleep));
    EXPECT_EQ(delivery.wait_for(0s), std::future_status::timeout);
  }

  TEST(signal_handlers, the_first_entry_of_a_number_stays_and_other_numbers_are_ignored) {
    std::vector<std::string> calls;
    add_signal_handler(SIGTERM, [&calls] {
      calls.push_back("first");
    });
    add_signal_handler(SIGTERM, [&calls] {
      calls.push_back("second");
    });
    // SIGUSR1 gets an entry with an empty handler and SIGUSR2 none at all; `on_signal` has to pass
    // over both.
    add_signal_handler(SIGUSR1, nullptr);

    on_signal(SIGTERM);
    on_signal(SIGUSR1);
    on_signal(SIGUSR2);
    EXPECT_EQ(calls, std::vector<std::string> {"first"});

    // The entries hold references to `calls`, so they must be gone before the test ends.
    clear_signal_handlers();
    on_signal(SIGTERM);
    EXPECT_EQ(calls, std::vector<std::string> {"first"});
  }

  TEST(signal_handlers, clearing_waits_for_a_running_handler) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    add_signal_handler(SIGTERM, [&entered, released] {
      entered.set_value();
      released.wait();
    });
    std::thread deliverer {[] {
      on_signal(SIGTERM);
    }};
    // The handler must be running before the clearing starts; otherwise the table could be emptied
    // first and nothing would hold the clearer up.
    entered.get_future().wait();

    std::atomic<bool> cleared {false};
    std::promise<pid_t> started;
    auto clearer_id = started.get_future();
    std::thread clearer {[&cleared, started = std::move(started)]() mutable {
      started.set_value(test_support::current_thread_id());
      clear_signal_handlers();
      cleared = true;
    }};
    // The flag alone proves little, as the clearer might not have got that far; seen blocked on a
    // lock first, it shows that the clearing is held up.
    EXPECT_TRUE(test_support::wait_until_blocked(clearer_id.get(), test_support::blocked_in_e::any_lock_wait));
    EXPECT_FALSE(cleared);

    // The release comes before the joins, since the deliverer waits for it and the clearer waits
    // for the deliverer.
    release.set_value();
    deliverer.join();
    clearer.join();
    EXPECT_TRUE(cleared);
  }

  /**
   * Cancels, when it goes, every delayed task queued on the process-wide pool
   * in its lifetime, so that no forced stop is left due for a later test of
   * this process. Pool ids are handed out in increasing order, so two
   * no-op markers bracket them; the markers are due long after anything the
   * test looks at.
   */
  class delayed_tasks_cancelled_t {
  public:
    delayed_tasks_cancelled_t():
        first_ {task_pool.pushDelayed([] {}, marker_delay).task_id} {
    }

    // Runs from the opening marker to the closing one inclusive, so both markers go too: with 7
    // and 10 as their ids, 7, 8, 9 and 10 are cancelled.
    ~delayed_tasks_cancelled_t() {
      const auto last = task_pool.pushDelayed([] {}, marker_delay).task_id;
      for (auto id = first_; id <= last; ++id) {
        task_pool.cancel(id);
      }
    }

  private:
    static constexpr std::chrono::hours marker_delay {24};
    const task_pool_util::TaskPool::task_id_t first_;
  };

  TEST(shutdown_handlers, every_call_logs_schedules_a_forced_stop_and_raises_shutdown) {
    const delayed_tasks_cancelled_t cleanup;
    test_support::log_capture_t log;
    auto hub = std::make_shared<safe::mail_raw_t>();
    const shutdown_targets_t targets {hub->event<bool>("shutdown")};

    // The stop is scheduled somewhere between the two clock readings, so its due time lies between
    // them plus the delay, and no tolerance is needed.
    const auto before = std::chrono::steady_clock::now();
    on_interrupt(targets);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_TRUE(targets.shutdown_event->ready());
    // The pool has no worker here, so the forced stop stays queued.
    auto due = task_pool.next_due();
    ASSERT_TRUE(due);
    EXPECT_GE(*due, before + force_shutdown_delay());
    EXPECT_LE(*due, after + force_shutdown_delay());

    on_interrupt(targets);
    on_terminate(targets);
    EXPECT_TRUE(targets.shutdown_event->ready());
    // Later calls must not push the stop back: the earliest due time is still the first call's.
    EXPECT_EQ(*task_pool.next_due(), *due);

    const auto text = log.text();
    const std::string interrupt_line = "Info: Interrupt handler called\n";
    const auto first = text.find(interrupt_line);
    // Ends the test when the line is missing, because npos + 1 wraps to 0 and the next search
    // would start over from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find(interrupt_line, first + 1), std::string::npos);
    EXPECT_NE(text.find("Info: Terminate handler called\n"), std::string::npos);
  }

  TEST(shutdown_handlers, the_forced_stop_is_due_after_the_set_delay) {
    struct case_t {
      const char *name;
      std::chrono::milliseconds set;
      std::chrono::milliseconds expected;
    };

    const case_t cases[] = {
      {"shorter", std::chrono::milliseconds {250}, std::chrono::milliseconds {250}},
      {"zero restores the default", std::chrono::milliseconds {0}, default_force_shutdown_delay},
    };
    auto hub = std::make_shared<safe::mail_raw_t>();
    const shutdown_targets_t targets {hub->event<bool>("shutdown")};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Made anew for each row: the 250 ms stop must be cancelled before the next row, where
      // `next_due` would otherwise still report it.
      const delayed_tasks_cancelled_t cleanup;
      set_force_shutdown_delay(c.set);
      EXPECT_EQ(force_shutdown_delay(), c.expected);

      const auto before = std::chrono::steady_clock::now();
      on_interrupt(targets);
      const auto after = std::chrono::steady_clock::now();
      auto due = task_pool.next_due();
      ASSERT_TRUE(due);
      EXPECT_GE(*due, before + c.expected);
      EXPECT_LE(*due, after + c.expected);
    }
    // The delay is process-wide, and zero puts the default back for later tests.
    set_force_shutdown_delay(std::chrono::milliseconds {0});
  }

  TEST(shutdown_handlers, the_first_call_releases_the_display_guard_once) {
    const delayed_tasks_cancelled_t cleanup;
    // Being destroyed counts as being released; the counter is a reference to a local of the test,
    // so it can be read after the guard has gone.
    struct counted_guard_t: platf::deinit_t {
      explicit counted_guard_t(int &releases):
          releases {releases} {
      }

      ~counted_guard_t() override {
        ++releases;
      }

      int &releases;
    };

    int releases = 0;
    auto hub = std::make_shared<safe::mail_raw_t>();
    const shutdown_targets_t targets {hub->event<bool>("shutdown"), std::make_shared<display_guard_holder_t>(std::make_unique<counted_guard_t>(releases))};
    on_terminate(targets);
    // `targets` still keeps the holder alive here, so the count comes from the handler and not
    // from the holder's destruction.
    EXPECT_EQ(releases, 1);
    on_interrupt(targets);
    targets.display_guard->release();
    EXPECT_EQ(releases, 1);
  }

  TEST(force_shutdown_death_test, flushes_the_log_and_ends_the_process_with_its_code) {
    // The fast style forks without starting the program again, so the child uses the parent's
    // `log_path`; a restarted child would build another path from its own process id.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto folder = std::filesystem::temp_directory_path() / ("lumivane-force-shutdown-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto log_path = folder / "test.log";

    // The block runs in the child. Ending the process inside the task skips the destructor of
    // `guard`, so the line found in the file below was not written out by it. Returning from the
    // task would fail the test.
    EXPECT_EXIT(
      {
        auto guard = logging::start_logging(0, log_path.string());
        force_shutdown_task();
      },
      testing::ExitedWithCode(force_shutdown_exit_code), "");

    std::ifstream file {log_path};
    std::ostringstream content;
    content << file.rdbuf();
    EXPECT_NE(content.str().find("Fatal: 10 seconds passed, yet Lumivane's still running: Forcing shutdown\n"), std::string::npos);
    std::filesystem::remove_all(folder);
  }

  TEST(wait_for_shutdown, returns_at_once_when_raised_and_leaves_the_value) {
    test_support::log_capture_t log;
    auto hub = std::make_shared<safe::mail_raw_t>();
    auto event = hub->event<bool>("shutdown");
    event->set(true);

    wait_for_shutdown_on_main_thread(event);
    EXPECT_TRUE(event->ready());
    EXPECT_TRUE(log.contains("Info: No main thread features enabled, skipping event loop\n"));
  }

  TEST(wait_for_shutdown, returns_when_another_thread_raises_or_stops_the_event) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(stop ? "stopped" : "raised");
      auto hub = std::make_shared<safe::mail_raw_t>();
      auto event = hub->event<bool>("shutdown");
      std::atomic<bool> raised {false};
      // `waiter` is initialised on the test's own thread while the lambda is made, so it names the
      // thread that is about to wait, not the raiser.
      std::thread raiser {[event, stop, &raised, waiter = test_support::current_thread_id()] {
        EXPECT_TRUE(test_support::wait_until_blocked(waiter, test_support::blocked_in_e::condition_wait));
        // Set ahead of the event, so that the waiting thread cannot return and find it still
        // false.
        raised = true;
        if (stop) {
          event->stop();
        } else {
          event->set(true);
        }
      }};
      wait_for_shutdown_on_main_thread(event);
      EXPECT_TRUE(raised) << "returned before the event was raised";
      raiser.join();
      // A stopped event ends the wait without holding a value; a raised one keeps its value.
      EXPECT_EQ(event->ready(), !stop);
    }
  }
}  // namespace
