/**
 * @file winsim/src/files/security.h
 * @brief The substitute's file security descriptor: the Linux permission
 *        bits a file gets or has.
 */
#pragma once

#include <optional>

#include <sys/types.h>
#include <winnt.h>

namespace winsim::files {

  /// The permission bits a descriptor of the substitute grants; empty for
  /// anything else.
  std::optional<mode_t> permissions_of(PSECURITY_DESCRIPTOR descriptor);

}  // namespace winsim::files
