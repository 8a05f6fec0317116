/**
 * @file src/webui/login_throttle.cpp
 * @brief Failed logins by address and the lock-outs they earn.
 */
#include "src/webui/login_throttle.h"

#include <algorithm>

namespace confighttp {
  login_throttle_t login_throttle;

  namespace {
    /** `first_lockout` doubled once per failure beyond the first locking one, at most `longest_lockout`. */
    std::chrono::seconds lockout_after(int failures) {
      auto lockout = login_throttle_t::first_lockout;
      for (int doubling = failures - login_throttle_t::free_failures - 1; doubling > 0 && lockout < login_throttle_t::longest_lockout; --doubling) {
        lockout *= 2;
      }
      return std::min(lockout, login_throttle_t::longest_lockout);
    }
  }  // namespace

  login_outcome_t login_throttle_t::check(const std::string &address, const std::function<bool()> &password_matches) {
    if (locked_out(address)) {
      return {login_result_e::address_locked_out};
    }
    if (!password_matches()) {
      return {login_result_e::wrong, failed(address)};
    }
    succeeded(address);
    return {login_result_e::accepted};
  }

  bool login_throttle_t::locked_out(const std::string &address) {
    std::lock_guard lock {mutex};
    const auto found = records.find(address);
    return found != records.end() && host_clock::now() < found->second.locked_until;
  }

  std::chrono::seconds login_throttle_t::failed(const std::string &address) {
    std::lock_guard lock {mutex};
    const auto now = host_clock::now();
    auto &record = record_for(address, now);
    if (now - record.last_failure >= forget_after) {
      record = {};
    }
    record.last_failure = now;
    if (++record.failures <= free_failures) {
      return std::chrono::seconds::zero();
    }
    const auto lockout = lockout_after(record.failures);
    record.locked_until = now + lockout;
    return lockout;
  }

  int login_throttle_t::failures(const std::string &address) {
    std::lock_guard lock {mutex};
    const auto found = records.find(address);
    return found == records.end() ? 0 : found->second.failures;
  }

  void login_throttle_t::succeeded(const std::string &address) {
    std::lock_guard lock {mutex};
    records.erase(address);
  }

  void login_throttle_t::clear() {
    std::lock_guard lock {mutex};
    records.clear();
  }

  auto login_throttle_t::record_for(const std::string &address, host_clock::time_point now) -> record_t & {
    if (records.size() >= max_addresses && !records.contains(address)) {
      std::erase_if(records, [now](const auto &entry) {
        return now - entry.second.last_failure >= forget_after && now >= entry.second.locked_until;
      });
      if (records.size() >= max_addresses) {
        records.erase(std::min_element(records.begin(), records.end(), [](const auto &a, const auto &b) {
          return a.second.last_failure < b.second.last_failure;
        }));
      }
    }
    auto [entry, inserted] = records.try_emplace(address);
    if (inserted) {
      entry->second.last_failure = now;
    }
    return entry->second;
  }
}  // namespace confighttp
