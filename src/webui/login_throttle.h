/**
 * @file src/webui/login_throttle.h
 * @brief Slows down password guessing: after a few failed logins from one
 *        address, that address is refused without a check for a while that
 *        grows with every further failure; and however many addresses the
 *        guesses come from, only so many wrong passwords are checked a minute.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "src/core/host_clock.h"

namespace confighttp {
  /** What became of one login. */
  enum class login_result_e {
    accepted,  ///< the password was checked and matched
    wrong,  ///< the password was checked and did not match; counted against the address
    address_locked_out,  ///< refused unchecked: the address is locked out
    all_logins_paused,  ///< refused unchecked: too many passwords from all addresses were wrong within the last minute
  };

  struct login_outcome_t {
    login_result_e result;
    std::chrono::seconds lockout {};  ///< the lock-out a wrong password started, zero when none
  };

  /**
   * @brief Failed logins by client address, and of all addresses together.
   *
   * The first `free_failures` failures of an address cost nothing; each one
   * after them locks the address out, first for `first_lockout`, then for
   * twice as long as the time before, up to `longest_lockout`. A successful
   * login clears the address's record, and so do `forget_after` without a
   * failure.
   *
   * Whatever the addresses, at most `failed_logins_per_minute` wrong
   * passwords are checked within any minute: once that many were wrong
   * within the last minute, every login is refused unchecked, the right
   * password too (checking it would be checking a guess), until the oldest
   * of them is a minute old. Successful logins are not counted, so an
   * administrator's page, which sends its credentials with every request,
   * does not spend that budget; an administrator who logs in while someone
   * else spends it is refused with the rest.
   *
   * At most `max_addresses` records are kept. A new address that finds the
   * table full makes room by forgetting the addresses that have not failed
   * for `forget_after` and are not locked out; the budget leaves fewer
   * addresses than that able to have failed more recently, so there is
   * always room, and a locked-out address is never forgotten.
   *
   * Times are read from `host_clock`. Any thread may call; the password is
   * checked under the throttle's lock, so the budget holds however many
   * threads log in at once.
   */
  class login_throttle_t {
  public:
    static constexpr int free_failures = 5;
    static constexpr std::chrono::seconds first_lockout {1};
    static constexpr std::chrono::seconds longest_lockout {60};
    static constexpr std::chrono::minutes forget_after {15};
    static constexpr std::size_t max_addresses = 4096;
    /** One wrong password a second on average: a person mistyping never meets it, a guessing program is slowed to a crawl. */
    static constexpr int failed_logins_per_minute = 60;

    /**
     * @brief One login from `address`: `password_matches` is called only
     *        when the throttle lets the password be checked, and its answer
     *        is counted for the address and for all addresses.
     */
    login_outcome_t check(const std::string &address, const std::function<bool()> &password_matches);

    /** True while logins from `address` are refused unchecked for that address's own failures. */
    bool locked_out(const std::string &address);

    /** Failures counted for `address` since its record was last cleared. */
    int failures(const std::string &address);

    /** Forgets every address and every counted failure. */
    void clear();

  private:
    struct record_t {
      int failures = 0;
      host_clock::time_point last_failure;
      host_clock::time_point locked_until;
    };

    // A locked-out address failed within `longest_lockout`, so within `forget_after`.
    static_assert(longest_lockout <= forget_after);
    // At most this many addresses can have failed within `forget_after`; the table holds more.
    static_assert(static_cast<std::size_t>(failed_logins_per_minute) * (forget_after / std::chrono::minutes {1}) < max_addresses);

    bool locked_out_at(const std::string &address, host_clock::time_point now) const;

    /** True while the last minute holds `failed_logins_per_minute` wrong passwords. */
    bool budget_spent(host_clock::time_point now);

    /** Counts a wrong password; the lock-out it starts for the address, zero when none. */
    std::chrono::seconds failed(const std::string &address, host_clock::time_point now);

    /** The address's record, made room for when the table is full. */
    record_t &record_for(const std::string &address, host_clock::time_point now);

    std::mutex mutex;
    std::map<std::string, record_t> records;
    /** When each wrong password of the last minute was checked, oldest first. */
    std::deque<host_clock::time_point> recent_failures;
  };

  /** The web service's one throttle. */
  extern login_throttle_t login_throttle;
}  // namespace confighttp
