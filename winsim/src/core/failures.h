/**
 * @file winsim/src/core/failures.h
 * @brief What the models call to honour `winsim::fail_next` and to take
 *        part in `winsim::reset_all`.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace winsim::core {

  /**
   * @brief The error pending for the named function, consuming one of its
   *        injected failures; 0 when none is pending.
   */
  std::uint32_t take_failure(std::string_view function);

  /**
   * @brief Register a model's reset, run by `winsim::reset_all` in the order
   *        of registration. Call it from the model's first use; registering
   *        the same function twice runs it once.
   */
  void register_reset(void (*reset)());

}  // namespace winsim::core
