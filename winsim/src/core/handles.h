/**
 * @file winsim/src/core/handles.h
 * @brief The process-wide handle table that every kernel object family of the
 *        substitute registers its objects in.
 *
 * A family derives its object from `kernel_object_t`, hands it to
 * `open_handle` and finds it again with `find_handle_as`. CloseHandle drops
 * the table's reference; the object lives on while the family holds one.
 */
#pragma once

#include <memory>

#include <winnt.h>

namespace winsim::core {

  class kernel_object_t {
  public:
    virtual ~kernel_object_t() = default;
  };

  /// A new handle for the object: non-null, a multiple of 4, never a
  /// pseudo-handle.
  HANDLE open_handle(std::shared_ptr<kernel_object_t> object);

  /// The object behind a handle, or empty when the handle is not open.
  std::shared_ptr<kernel_object_t> find_handle(HANDLE handle);

  /// The object behind a handle when it is of kind T, else empty.
  template <class T>
  std::shared_ptr<T> find_handle_as(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(find_handle(handle));
  }

  /// True for GetCurrentProcess() and GetCurrentThread().
  bool is_pseudo_handle(HANDLE handle);

}  // namespace winsim::core
