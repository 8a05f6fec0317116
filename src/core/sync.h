/**
 * @file src/core/sync.h
 * @brief A value paired with the mutex that guards it.
 */
#pragma once

#include <mutex>
#include <utility>

namespace sync_util {
  /**
   * @brief A value that is only reached through its own mutex.
   *
   * `load` and `store` copy in or out under the lock; `lock` gives access for
   * as long as the returned handle lives, for reads and updates that must not
   * be interleaved with another thread's.
   */
  template <class T, class M = std::mutex>
  class sync_t {
  public:
    /** Access to the value while the mutex is held; the lock ends with the handle. */
    class access_t {
    public:
      T &operator*() const {
        return *_value;
      }

      T *operator->() const {
        return _value;
      }

    private:
      friend class sync_t;

      access_t(M &mutex, T &value):
          _lock {mutex},
          _value {&value} {
      }

      std::unique_lock<M> _lock;
      T *_value;
    };

    sync_t() = default;

    explicit sync_t(T value):
        _value {std::move(value)} {
    }

    sync_t(const sync_t &) = delete;
    sync_t &operator=(const sync_t &) = delete;

    [[nodiscard]] access_t lock() {
      return access_t {_mutex, _value};
    }

    /** A copy of the value, taken under the lock. */
    T load() {
      std::lock_guard lock {_mutex};
      return _value;
    }

    /** Replaces the value under the lock. */
    void store(T value) {
      std::lock_guard lock {_mutex};
      _value = std::move(value);
    }

  private:
    T _value {};
    M _mutex;
  };
}  // namespace sync_util
