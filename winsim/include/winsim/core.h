/**
 * @file winsim/include/winsim/core.h
 * @brief Test control of the substitute's kernel objects.
 *
 * Control headers are for tests and the Linux default run only; product code
 * never includes them.
 */
#pragma once

#include <cstddef>

namespace winsim::core {

  /// Number of handles opened and not yet closed, across all object kinds.
  std::size_t open_handle_count();

}  // namespace winsim::core
