/**
 * @file src/platform/windows/file/file_lock.cpp
 * @brief An exclusive lock on the first byte of a lock file.
 */
#include "src/platform/file.h"

#include <windows.h>

#include "src/platform/windows/file/wide_path.h"

namespace platf {
  struct file_lock_t::state_t {
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    OVERLAPPED range {};  ///< the locked range starts at offset 0

    state_t() = default;
    state_t(const state_t &) = delete;
    state_t &operator=(const state_t &) = delete;

    ~state_t() {
      if (handle == INVALID_HANDLE_VALUE) {
        return;
      }
      if (error == ERROR_SUCCESS) {
        UnlockFileEx(handle, 0, 1, 0, &range);
      }
      CloseHandle(handle);
    }

    void lock(const std::string &lock_path) {
      auto wide_path = file_paths::to_wide(lock_path);
      if (wide_path.empty()) {
        error = GetLastError();
        return;
      }
      // Every holder opens it shared: the lock, not the opening, excludes.
      constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
      handle = CreateFileW(wide_path.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return;
      }
      if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range)) {
        error = GetLastError();
        // A failed lock code of 0 would read as success.
        if (error == ERROR_SUCCESS) {
          error = ERROR_GEN_FAILURE;
        }
      }
    }
  };

  file_lock_t::file_lock_t(const std::string &lock_path):
      state(std::make_unique<state_t>()) {
    state->lock(lock_path);
  }

  file_lock_t::~file_lock_t() = default;

  bool file_lock_t::is_locked() const {
    return state->handle != INVALID_HANDLE_VALUE && state->error == ERROR_SUCCESS;
  }

  std::uint32_t file_lock_t::error_code() const {
    return state->error;
  }
}  // namespace platf
