/**
 * @file winsim/src/core/handles.cpp
 * @brief Handle table and CloseHandle.
 */
#include "core/handles.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <errhandlingapi.h>
#include <handleapi.h>
#include <winerror.h>
#include <winsim/core.h>

namespace winsim::core {
  namespace {
    constexpr std::uintptr_t handle_step = 4;

    struct handle_table_t {
      std::mutex mutex;
      // Only ever grows, so the value of a closed handle is not handed out again and a stale
      // handle fails the lookup.
      std::uintptr_t last_value = 0;
      std::unordered_map<HANDLE, std::shared_ptr<kernel_object_t>> objects;
    };

    handle_table_t &handle_table() {
      static handle_table_t table;
      return table;
    }
  }  // namespace

  HANDLE open_handle(std::shared_ptr<kernel_object_t> object) {
    auto &table = handle_table();
    std::lock_guard lock {table.mutex};
    // Advanced before use: the first handle is 4, the next 8, and null is never issued.
    table.last_value += handle_step;
    auto handle = reinterpret_cast<HANDLE>(table.last_value);
    table.objects.emplace(handle, std::move(object));
    return handle;
  }

  std::shared_ptr<kernel_object_t> find_handle(HANDLE handle) {
    auto &table = handle_table();
    std::lock_guard lock {table.mutex};
    auto found = table.objects.find(handle);
    // The shared pointer is copied under the lock, so the caller's object survives a CloseHandle
    // on another thread.
    return found == table.objects.end() ? nullptr : found->second;
  }

  bool is_pseudo_handle(HANDLE handle) {
    // The signed type lets the all-ones handle compare as -1.
    auto value = reinterpret_cast<LONG_PTR>(handle);
    return value == -1 || value == -2;
  }

  std::size_t open_handle_count() {
    auto &table = handle_table();
    std::lock_guard lock {table.mutex};
    return table.objects.size();
  }
}  // namespace winsim::core

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  // Pseudo-handles are not in the table; without this test, closing one would fail with
  // ERROR_INVALID_HANDLE.
  if (winsim::core::is_pseudo_handle(hObject)) {
    return TRUE;
  }
  std::shared_ptr<winsim::core::kernel_object_t> closed;
  {
    auto &table = winsim::core::handle_table();
    std::lock_guard lock {table.mutex};
    auto found = table.objects.find(hObject);
    if (found == table.objects.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Destroyed after the lock is released: an object's destructor may use the table.
    closed = std::move(found->second);
    // The moved-from entry has to go too, so that a second close of the same handle reports
    // ERROR_INVALID_HANDLE.
    table.objects.erase(found);
  }
  return TRUE;
}
