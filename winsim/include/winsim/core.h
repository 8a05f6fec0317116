/**
 * @file winsim/include/winsim/core.h
 * @brief Test control of the substitute as a whole: kernel objects, failure
 *        injection and putting every model back to its default scene.
 *
 * Control headers are for tests and the Linux default run only; product code
 * never includes them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace winsim {

  /**
   * @brief Make the next `count` calls of the named function, on any thread,
   *        fail with `error` (a Win32 error, HRESULT or socket error, as the
   *        function reports it).
   *
   * Functions are named as Windows names them ("CreateProcessW",
   * "MoveFileExW"); a call that a model tells apart by one of its arguments
   * carries it in parentheses ("GetTokenInformation(TokenLinkedToken)"), as
   * the model's header documents. `error` 0 or `count` 0 cancels what is
   * pending for the function. A new call replaces what was pending.
   */
  void fail_next(std::string_view function, std::uint32_t error, int count = 1);

  /**
   * @brief Put every model back to its default scene and cancel every
   *        pending failure. Objects still open keep working.
   */
  void reset_all();

}  // namespace winsim

namespace winsim::core {

  /// Number of handles opened and not yet closed, across all object kinds.
  std::size_t open_handle_count();

}  // namespace winsim::core
