/**
 * @file src/webui/login_throttle.h
 * @brief Slows down password guessing: after a few failed logins from one
 *        address, that address is refused without a check for a while that
 *        grows with every further failure.
 */
#pragma once

#include <chrono>
#include <cstddef>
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
  };

  struct login_outcome_t {
    login_result_e result;
    std::chrono::seconds lockout {};  ///< the lock-out a wrong password started, zero when none
  };

  /**
   * @brief Failed logins by client address.
   *
   * The first `free_failures` failures of an address cost nothing; each one
   * after them locks the address out, first for `first_lockout`, then for
   * twice as long as the time before, up to `longest_lockout`. A successful
   * login clears the address's record, and so do `forget_after` without a
   * failure. At most `max_addresses` records are kept: a new address beyond
   * them displaces the one whose last failure is oldest. Times are read from
   * `host_clock`. Any thread may call.
   */
  class login_throttle_t {
  public:
    static constexpr int free_failures = 5;
    static constexpr std::chrono::seconds first_lockout {1};
    static constexpr std::chrono::seconds longest_lockout {60};
    static constexpr std::chrono::minutes forget_after {15};
    static constexpr std::size_t max_addresses = 4096;

    /**
     * @brief One login from `address`: `password_matches` is called only
     *        when the throttle lets the password be checked, and its answer
     *        is counted for the address.
     */
    login_outcome_t check(const std::string &address, const std::function<bool()> &password_matches);

    /** True while logins from `address` are refused unchecked. */
    bool locked_out(const std::string &address);

    /** Counts a failed login; the lock-out it starts, zero when none. */
    std::chrono::seconds failed(const std::string &address);

    /** Failures counted for `address` since its record was last cleared. */
    int failures(const std::string &address);

    /** A successful login: the address starts afresh. */
    void succeeded(const std::string &address);

    /** Forgets every address. */
    void clear();

  private:
    struct record_t {
      int failures = 0;
      host_clock::time_point last_failure;
      host_clock::time_point locked_until;
    };

    /** The address's record, made room for when the table is full. */
    record_t &record_for(const std::string &address, host_clock::time_point now);

    std::mutex mutex;
    std::map<std::string, record_t> records;
  };

  /** The web service's one throttle. */
  extern login_throttle_t login_throttle;
}  // namespace confighttp
