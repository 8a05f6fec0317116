/**
 * @file src/core/thread_safe.h
 * @brief Blocking hand-over primitives between threads, and the mail hub that
 *        shares them by name.
 *
 * - `event_t`: a one-slot signal carrying a value.
 * - `queue_t`: a bounded first-in first-out queue that drops its backlog when full.
 * - `alarm_raw_t`: a one-shot ring-and-wait for a value delivered by a callback.
 * - `refcounted_t`: a shared context that exists only while somebody holds it.
 * - `mail_raw_t`: a registry from a short text id to one shared event or queue.
 *
 * Every operation takes the object's own mutex; `ready` and `running` read
 * atomic flags without it, so their answers may be stale by the time they are
 * used.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace safe {
  namespace detail {
    template <class T>
    struct is_pointer_like: std::is_pointer<T> {};

    template <>
    struct is_pointer_like<bool>: std::true_type {};

    template <class T, class D>
    struct is_pointer_like<std::unique_ptr<T, D>>: std::true_type {};

    template <class T>
    struct is_pointer_like<std::shared_ptr<T>>: std::true_type {};
  }  // namespace detail

  /**
   * @brief A value slot, and the result of every wait that may give nothing.
   *
   * For `bool`, raw, unique and shared pointers the slot is the payload itself
   * and "no value" is `false` or an empty pointer; any other payload sits in an
   * optional. Either way the slot converts to `true` exactly when it holds a value.
   */
  template <class T>
  using maybe_t = std::conditional_t<detail::is_pointer_like<T>::value, T, std::optional<T>>;

  namespace detail {
    template <class T, class... Args>
    void store(maybe_t<T> &slot, Args &&...args) {
      if constexpr (is_pointer_like<T>::value) {
        slot = T(std::forward<Args>(args)...);
      } else {
        slot.emplace(std::forward<Args>(args)...);
      }
    }

    /** Moves the value out and leaves the slot empty. */
    template <class T>
    maybe_t<T> take(maybe_t<T> &slot) {
      auto value = std::move(slot);
      slot = maybe_t<T> {};
      return value;
    }
  }  // namespace detail

  /**
   * @brief A one-slot signal: `set` stores a value (replacing one not yet
   *        taken) and wakes every waiter; `pop` takes it, `peek` copies it.
   *
   * Once stopped, `set` is ignored and every wait returns no value until `reset`.
   */
  template <class T>
  class event_t {
  public:
    event_t() = default;
    event_t(const event_t &) = delete;
    event_t &operator=(const event_t &) = delete;

    /** Stores a value built from the arguments and wakes every waiter; ignored when stopped. */
    template <class... Args>
    void set(Args &&...args) {
      std::lock_guard lock {_mutex};
      if (!_running) {
        return;
      }
      detail::store<T>(_slot, std::forward<Args>(args)...);
      _has_value = static_cast<bool>(_slot);
      _condition.notify_all();
    }

    /**
     * @brief Stores a value built from the arguments only when none is held;
     *        the test and the store are one step under the event's lock.
     * @return true when stored; false when a value is held or the event is stopped.
     */
    template <class... Args>
    bool set_if_empty(Args &&...args) {
      std::lock_guard lock {_mutex};
      if (!_running || _slot) {
        return false;
      }
      detail::store<T>(_slot, std::forward<Args>(args)...);
      _has_value = static_cast<bool>(_slot);
      _condition.notify_all();
      return true;
    }

    /**
     * @brief Takes the held value, without waiting, when `predicate` accepts
     *        it; the test and the taking are one step under the event's lock.
     * @return The value, or none when none is held, it is refused or the event is stopped.
     */
    template <class Predicate>
    maybe_t<T> pop_if(Predicate &&predicate) {
      std::lock_guard lock {_mutex};
      if (!_running || !_slot || !predicate(_slot)) {
        return maybe_t<T> {};
      }
      _has_value = false;
      return detail::take<T>(_slot);
    }

    /** Waits for a value and takes it; no value when the event is or becomes stopped. */
    maybe_t<T> pop() {
      std::unique_lock lock {_mutex};
      wait(lock);
      return take(lock);
    }

    /**
     * @brief As `pop`, but gives up with no value when one wait on the
     *        condition runs out; each wake-up that finds nothing waits the
     *        full `timeout` again.
     */
    template <class Rep, class Period>
    maybe_t<T> pop(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock {_mutex};
      wait(lock, timeout);
      return take(lock);
    }

    /** As `pop`, but leaves the value in place and returns a copy. */
    maybe_t<T> peek() {
      std::unique_lock lock {_mutex};
      wait(lock);
      return copy(lock);
    }

    /** As the timed `pop`, but leaves the value in place and returns a copy. */
    template <class Rep, class Period>
    maybe_t<T> peek(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock {_mutex};
      wait(lock, timeout);
      return copy(lock);
    }

    /** True when the event runs and holds a value; never waits. */
    bool ready() const {
      return _running && _has_value;
    }

    /** Stops the event and wakes every waiter; a held value stays until `reset`. */
    void stop() {
      std::lock_guard lock {_mutex};
      _running = false;
      _condition.notify_all();
    }

    /** Runs the event again with an empty slot; wakes nobody. */
    void reset() {
      std::lock_guard lock {_mutex};
      _running = true;
      _slot = maybe_t<T> {};
      _has_value = false;
    }

    bool running() const {
      return _running;
    }

  private:
    bool can_return(const std::unique_lock<std::mutex> &) const {
      return !_running || static_cast<bool>(_slot);
    }

    void wait(std::unique_lock<std::mutex> &lock) {
      _condition.wait(lock, [&] { return can_return(lock); });
    }

    template <class Rep, class Period>
    void wait(std::unique_lock<std::mutex> &lock, std::chrono::duration<Rep, Period> timeout) {
      while (!can_return(lock)) {
        if (_condition.wait_for(lock, timeout) == std::cv_status::timeout) {
          return;
        }
      }
    }

    maybe_t<T> take(const std::unique_lock<std::mutex> &) {
      if (!_running) {
        return {};
      }
      _has_value = false;
      return detail::take<T>(_slot);
    }

    maybe_t<T> copy(const std::unique_lock<std::mutex> &) const {
      if (!_running) {
        return {};
      }
      return _slot;
    }

    std::atomic<bool> _running {true};
    std::atomic<bool> _has_value {false};
    maybe_t<T> _slot {};
    std::condition_variable _condition;
    std::mutex _mutex;
  };

  /**
   * @brief A bounded first-in first-out queue whose producers never block.
   *
   * A push onto a full queue first drops the whole backlog, so a stalled
   * consumer resumes with the newest element. Once stopped the queue stays
   * stopped: pushes are dropped and pops return no value.
   */
  template <class T>
  class queue_t {
  public:
    static constexpr std::uint32_t default_capacity = 32;

    explicit queue_t(std::uint32_t capacity = default_capacity):
        _capacity {capacity} {
    }

    queue_t(const queue_t &) = delete;
    queue_t &operator=(const queue_t &) = delete;

    /** Appends an element built from the arguments and wakes every waiter; dropped when stopped. */
    template <class... Args>
    void push(Args &&...args) {
      std::lock_guard lock {_mutex};
      if (!_running) {
        return;
      }
      if (_elements.size() == _capacity) {
        _elements.clear();
      }
      _elements.emplace_back(std::forward<Args>(args)...);
      _has_elements = true;
      _condition.notify_all();
    }

    /** Waits for an element and removes the oldest; no value when the queue is or becomes stopped. */
    maybe_t<T> pop() {
      std::unique_lock lock {_mutex};
      _condition.wait(lock, [&] { return can_return(lock); });
      return take_front(lock);
    }

    /**
     * @brief As `pop`, but gives up with no value when one wait on the
     *        condition runs out; each wake-up that finds nothing waits the
     *        full `timeout` again.
     */
    template <class Rep, class Period>
    maybe_t<T> pop(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock {_mutex};
      while (!can_return(lock)) {
        if (_condition.wait_for(lock, timeout) == std::cv_status::timeout) {
          break;
        }
      }
      return take_front(lock);
    }

    /** True when the queue runs and is not empty; never waits. */
    bool ready() const {
      return _running && _has_elements;
    }

    /** Stops the queue and wakes every waiter; the elements stay until destruction. */
    void stop() {
      std::lock_guard lock {_mutex};
      _running = false;
      _condition.notify_all();
    }

    bool running() const {
      return _running;
    }

    /**
     * @brief Stops the queue as `stop` does and hands over the elements it
     *        held, oldest first, so that none pushed before the stop is left
     *        unseen.
     */
    std::vector<T> stop_and_take() {
      std::lock_guard lock {_mutex};
      _running = false;
      _has_elements = false;
      _condition.notify_all();
      return std::exchange(_elements, {});
    }

  private:
    bool can_return(const std::unique_lock<std::mutex> &) const {
      return !_running || !_elements.empty();
    }

    maybe_t<T> take_front(const std::unique_lock<std::mutex> &) {
      if (!_running || _elements.empty()) {
        return {};
      }
      maybe_t<T> front {std::move(_elements.front())};
      _elements.erase(_elements.begin());
      _has_elements = !_elements.empty();
      return front;
    }

    std::atomic<bool> _running {true};
    std::atomic<bool> _has_elements {false};
    const std::uint32_t _capacity;
    std::mutex _mutex;
    std::condition_variable _condition;
    std::vector<T> _elements;
  };

  /**
   * @brief A one-shot hand-over of a value from a callback on another thread.
   *
   * Made fresh for each use and shared by `alarm_t` between the waiter and the
   * callback's context.
   */
  template <class T>
  class alarm_raw_t {
  public:
    alarm_raw_t() = default;
    alarm_raw_t(const alarm_raw_t &) = delete;
    alarm_raw_t &operator=(const alarm_raw_t &) = delete;

    /** Stores the value, marks the alarm rung and wakes one waiter. */
    template <class... Args>
    void ring(Args &&...args) {
      std::lock_guard lock {_mutex};
      detail::store<T>(_slot, std::forward<Args>(args)...);
      _rang = true;
      _condition.notify_one();
    }

    /** Waits, without a time limit, until the alarm has rung; at once if it already has. */
    void wait() {
      std::unique_lock lock {_mutex};
      _condition.wait(lock, [this] { return _rang; });
    }

    /** As `wait`, but gives up after `timeout`; true when the alarm has rung. */
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock {_mutex};
      return _condition.wait_for(lock, timeout, [this] { return _rang; });
    }

    /** A copy of the value given to `ring`; no value before it rang. */
    maybe_t<T> status() {
      std::lock_guard lock {_mutex};
      return _slot;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _condition;
    maybe_t<T> _slot {};
    bool _rang = false;
  };

  template <class T>
  using alarm_t = std::shared_ptr<alarm_raw_t<T>>;

  /**
   * @brief A context that is built by the first `ref` and torn down when the
   *        last holder lets go.
   *
   * The construct function (0 on success) runs on a freshly default-built
   * object; the destruct function runs before the object is destroyed. Both
   * run under this context's mutex, so a concurrent `ref` waits for them and
   * sees their outcome; they must not take a reference to the same context,
   * nor join a thread that does.
   */
  template <class T>
  class refcounted_t {
  public:
    using construct_fn_t = std::function<int(T &)>;
    using destruct_fn_t = std::function<void(T &)>;

    /** One reference to the context; empty when `ref` failed. Movable, not copyable. */
    class holder_t {
    public:
      holder_t() = default;

      holder_t(holder_t &&other) noexcept:
          _owner {std::exchange(other._owner, nullptr)} {
      }

      holder_t &operator=(holder_t &&other) noexcept {
        if (this != &other) {
          release();
          _owner = std::exchange(other._owner, nullptr);
        }
        return *this;
      }

      ~holder_t() {
        release();
      }

      /** Drops this reference (the last one tears the context down) and empties the holder. */
      void release() {
        if (auto *owner = std::exchange(_owner, nullptr)) {
          owner->release_one();
        }
      }

      explicit operator bool() const {
        return _owner != nullptr;
      }

      T &operator*() const {
        return *_owner->_object;
      }

      T *operator->() const {
        return &*_owner->_object;
      }

    private:
      friend class refcounted_t;

      explicit holder_t(refcounted_t *owner):
          _owner {owner} {
      }

      refcounted_t *_owner = nullptr;
    };

    refcounted_t(construct_fn_t construct, destruct_fn_t destruct):
        _construct {std::move(construct)},
        _destruct {std::move(destruct)} {
    }

    refcounted_t(const refcounted_t &) = delete;
    refcounted_t &operator=(const refcounted_t &) = delete;

    /**
     * @brief Takes a reference, building and constructing the context when
     *        nobody holds it.
     * @return An empty holder when the construct function failed; the object
     *         is then destroyed again without the destruct function.
     */
    holder_t ref() {
      std::lock_guard lock {_mutex};
      if (_count == 0) {
        _object.emplace();
        if (_construct(*_object) != 0) {
          _object.reset();
          return holder_t {};
        }
      }
      ++_count;
      return holder_t {this};
    }

  private:
    void release_one() {
      std::lock_guard lock {_mutex};
      if (--_count > 0) {
        return;
      }
      _destruct(*_object);
      _object.reset();
    }

    construct_fn_t _construct;
    destruct_fn_t _destruct;
    std::optional<T> _object;
    std::uint32_t _count = 0;
    std::mutex _mutex;
  };

  class mail_raw_t;

  /**
   * @brief An event or queue as registered in a hub: the object itself plus a
   *        strong reference to its hub, so the hub outlives its objects.
   */
  template <class T>
  class post_t: public T {
  public:
    template <class... Args>
    explicit post_t(std::shared_ptr<mail_raw_t> hub, Args &&...args);

    /** Removes one dead entry from the hub (this object's, or another dying object's). */
    ~post_t();

  private:
    std::shared_ptr<mail_raw_t> _hub;
  };

  template <class T>
  using event_post_t = std::shared_ptr<post_t<event_t<T>>>;

  template <class T>
  using queue_post_t = std::shared_ptr<post_t<queue_t<T>>>;

  /**
   * @brief A registry from a short text id to one shared event or queue.
   *
   * Every caller asking for the same id gets the same object while anybody
   * holds it; the hub holds its objects only weakly. The hub must be owned by
   * a shared pointer (see `mail_t`); otherwise the getters throw
   * `std::bad_weak_ptr`. An id is bound to the kind and payload type of the
   * object made for it while that object lives: asking for it as another
   * type logs an error and gives an empty pointer, never the object in the
   * wrong type. Once nobody holds the object, the id may be taken for
   * another type.
   */
  class mail_raw_t: public std::enable_shared_from_this<mail_raw_t> {
  public:
    mail_raw_t() = default;
    mail_raw_t(const mail_raw_t &) = delete;
    mail_raw_t &operator=(const mail_raw_t &) = delete;

    /** The event registered under the id, created running and empty when none is alive; empty when the id holds another type. */
    template <class T>
    event_post_t<T> event(std::string_view id) {
      return find_or_post<event_t<T>>(id);
    }

    /** The queue registered under the id, created running and empty with capacity 32 when none is alive; empty when the id holds another type. */
    template <class T>
    queue_post_t<T> queue(std::string_view id) {
      return find_or_post<queue_t<T>>(id);
    }

  private:
    template <class T>
    friend class post_t;

    /** One registered object and the type it was made as. */
    struct entry_t {
      std::weak_ptr<void> post;
      std::type_index type;
    };

    template <class T>
    std::shared_ptr<post_t<T>> find_or_post(std::string_view id) {
      // A refused object is let go only after the lock: if that drops the
      // last reference, its destruction takes the lock to tidy the table.
      std::shared_ptr<void> refused;
      std::lock_guard lock {_mutex};
      const std::type_index type {typeid(post_t<T>)};
      auto entry = _posts.find(id);
      if (entry != _posts.end()) {
        if (auto alive = entry->second.post.lock()) {
          if (entry->second.type == type) {
            return std::static_pointer_cast<post_t<T>>(alive);
          }
          refused = std::move(alive);
          log_type_mismatch(id);
          return nullptr;
        }
      }
      auto post = std::make_shared<post_t<T>>(shared_from_this());
      if (entry == _posts.end()) {
        _posts.emplace(std::string {id}, entry_t {post, type});
      } else {
        entry->second = entry_t {post, type};
      }
      return post;
    }

    /** Logs that `id` was asked for as another type than its living object. */
    static void log_type_mismatch(std::string_view id);

    /** Called by every dying object: erases the first entry, in id order, whose object is gone. */
    void remove_one_dead_entry();

    std::mutex _mutex;
    std::map<std::string, entry_t, std::less<>> _posts;
  };

  using mail_t = std::shared_ptr<mail_raw_t>;

  template <class T>
  template <class... Args>
  post_t<T>::post_t(std::shared_ptr<mail_raw_t> hub, Args &&...args):
      T(std::forward<Args>(args)...),
      _hub {std::move(hub)} {
  }

  template <class T>
  post_t<T>::~post_t() {
    _hub->remove_one_dead_entry();
  }
}  // namespace safe
