/**
 * @file src/webui/login_throttle.cpp
 * @brief Failed logins by address and the lock-outs they earn, and the
 *        budget of wrong passwords checked per minute.
 */
#include "src/webui/login_throttle.h"

#include <algorithm>

namespace confighttp {
  // The counts live only in this object's memory, so a restart of the host begins with no failures
  // and no lock-outs.
  login_throttle_t login_throttle;

  namespace {
    constexpr std::chrono::minutes budget_period {1};

    /** `first_lockout` doubled once per failure beyond the first locking one, at most `longest_lockout`. */
    std::chrono::seconds lockout_after(int failures) {
      auto lockout = login_throttle_t::first_lockout;
      // The 6th failure gives no doubling and 1 second, the 7th gives 2 and the 11th 32; the 12th
      // reaches 64, which is cut to 60 below. Stopping at the limit also keeps a large failure
      // count from overflowing the duration.
      for (int doubling = failures - login_throttle_t::free_failures - 1; doubling > 0 && lockout < login_throttle_t::longest_lockout; --doubling) {
        lockout *= 2;
      }
      return std::min(lockout, login_throttle_t::longest_lockout);
    }
  }  // namespace

  // Both refusals come before the password is looked at and count as no failure. The callback runs
  // with the mutex held, so it must not call back into this throttle: the mutex is not recursive.
  login_outcome_t login_throttle_t::check(const std::string &address, const std::function<bool()> &password_matches) {
    std::lock_guard lock {mutex};
    const auto now = host_clock::now();
    if (locked_out_at(address, now)) {
      return {login_result_e::address_locked_out};
    }
    if (budget_spent(now)) {
      return {login_result_e::all_logins_paused};
    }
    if (!password_matches()) {
      return {login_result_e::wrong, failed(address, now)};
    }
    // Only the address's own record goes; wrong passwords already in the shared budget stay there
    // until they are a minute old.
    records.erase(address);
    return {login_result_e::accepted};
  }

  bool login_throttle_t::locked_out(const std::string &address) {
    std::lock_guard lock {mutex};
    return locked_out_at(address, host_clock::now());
  }

  int login_throttle_t::failures(const std::string &address) {
    std::lock_guard lock {mutex};
    const auto found = records.find(address);
    // Looking up with find() keeps a mere question from adding a record to the table.
    return found == records.end() ? 0 : found->second.failures;
  }

  void login_throttle_t::clear() {
    std::lock_guard lock {mutex};
    records.clear();
    recent_failures.clear();
  }

  bool login_throttle_t::locked_out_at(const std::string &address, host_clock::time_point now) const {
    const auto found = records.find(address);
    // The end is exclusive: at exactly `locked_until` the address may try again.
    return found != records.end() && now < found->second.locked_until;
  }

  bool login_throttle_t::budget_spent(host_clock::time_point now) {
    // Times are appended under the lock, so the oldest is in front and the loop can stop at the
    // first one still inside the minute.
    while (!recent_failures.empty() && recent_failures.front() <= now - budget_period) {
      recent_failures.pop_front();
    }
    return recent_failures.size() >= static_cast<std::size_t>(failed_logins_per_minute);
  }

  std::chrono::seconds login_throttle_t::failed(const std::string &address, host_clock::time_point now) {
    recent_failures.push_back(now);
    auto &record = record_for(address, now);
    // A long quiet spell starts the count afresh, so the next failure is again the first free one.
    // This must come before the new time is stored, or the gap would read as zero.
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

  auto login_throttle_t::record_for(const std::string &address, host_clock::time_point now) -> record_t & {
    // An address already in the table needs no room, so only a new one triggers the sweep. The
    // sweep runs before the insertion, so it can't remove the record whose reference is returned.
    if (records.size() >= max_addresses && !records.contains(address)) {
      // The budget lets fewer than `max_addresses` addresses fail within `forget_after`, so this makes room.
      std::erase_if(records, [now](const auto &entry) {
        return now - entry.second.last_failure >= forget_after && now >= entry.second.locked_until;
      });
    }
    auto [entry, inserted] = records.try_emplace(address);
    if (inserted) {
      entry->second.last_failure = now;
    }
    return entry->second;
  }
}  // namespace confighttp
