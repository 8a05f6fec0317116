/**
 * @file winsim/include/winsim/security.h
 * @brief Test control of the access lists set through SetSecurityInfo.
 *
 * `winsim::reset_all` forgets every recorded list.
 */
#pragma once

#include <cstdint>
#include <string>

namespace winsim::security {

  /// The access mask granted to a SID (text form, "S-1-5-32-545") in the
  /// access list last set on the file at `path` (UTF-8); 0 when none. The
  /// list belongs to the file itself, so it follows the file through a
  /// rename or replace.
  std::uint32_t file_grant(const std::string &path, const std::string &sid_text);

  /// As `file_grant`, for the list last set on the calling thread.
  std::uint32_t thread_grant(const std::string &sid_text);

}  // namespace winsim::security
