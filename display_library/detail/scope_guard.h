/**
 * @file display_library/detail/scope_guard.h
 * @brief Runs a function when the scope is left, unless disarmed first.
 */
#pragma once

#include <utility>

namespace display_device::detail {
  template <typename Function>
  class ScopeGuard {
  public:
    explicit ScopeGuard(Function function):
        function_ {std::move(function)} {}

    ~ScopeGuard() {
      if (armed_) {
        function_();
      }
    }

    ScopeGuard(const ScopeGuard &) = delete;
    ScopeGuard &operator=(const ScopeGuard &) = delete;

    /** @brief Drop the function without calling it. */
    void disarm() {
      armed_ = false;
    }

  private:
    Function function_;
    bool armed_ {true};
  };
}  // namespace display_device::detail
