/**
 * @file src/core/threads.h
 * @brief Starting a thread the system may refuse (a thread limit, no memory
 *        for a stack): the refusal is logged and handed back as an empty
 *        thread, so the caller ends only what needed the thread.
 *
 * Tests make chosen starts be refused, as under a thread limit, by the
 * thread's name.
 */
#pragma once

#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace threads {
  /** Decides, by the thread's name, whether a start is refused; for tests. */
  using refusal_fn_t = std::function<bool(std::string_view name)>;

  /**
   * @brief Makes starts refused where `refuse` says so, as the system refuses
   *        them; an empty function lets every start through again. Any thread
   *        may call; a start already past its check is not affected.
   */
  void set_refusal(refusal_fn_t refuse);

  namespace detail {
    /** Throws the system's refusal when a test refuses the start of `name`. */
    void check_refusal(std::string_view name);

    /** Logs at error that the thread `name` could not be made and why. */
    void log_refused(std::string_view name, const std::system_error &refusal);
  }  // namespace detail

  /**
   * @brief Runs `body(args...)` on a new thread.
   * @param name The thread's name as it names itself ("video::capture"); for
   *        the log line and for tests.
   * @return The running thread; an empty (not joinable) one when no thread
   *         could be made, logged at error. The arguments are then dropped
   *         unrun, as when the system refuses.
   */
  template <class Body, class... Args>
  std::thread start(std::string_view name, Body &&body, Args &&...args) {
    try {
      detail::check_refusal(name);
      return std::thread {std::forward<Body>(body), std::forward<Args>(args)...};
    } catch (const std::system_error &refusal) {
      detail::log_refused(name, refusal);
      return {};
    }
  }
}  // namespace threads
