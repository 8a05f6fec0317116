/**
 * @file restoreagent/handle_guard.h
 * @brief An owned kernel handle, closed when the guard goes.
 */
#pragma once

#include <windows.h>

namespace restoreagent {

  class handle_guard_t {
  public:
    explicit handle_guard_t(HANDLE handle):
        _handle(handle) {}

    ~handle_guard_t() {
      close();
    }

    handle_guard_t(const handle_guard_t &) = delete;
    handle_guard_t &operator=(const handle_guard_t &) = delete;

    /// Whether the handle is one (neither NULL nor INVALID_HANDLE_VALUE).
    bool valid() const {
      return _handle && _handle != INVALID_HANDLE_VALUE;
    }

    HANDLE get() const {
      return _handle;
    }

    /// Closes the handle now; the guard then holds none.
    void close() {
      if (valid()) {
        CloseHandle(_handle);
      }
      _handle = nullptr;
    }

  private:
    HANDLE _handle;
  };

}  // namespace restoreagent
