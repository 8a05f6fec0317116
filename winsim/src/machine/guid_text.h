/**
 * @file winsim/src/machine/guid_text.h
 * @brief GUIDs as braced text, both ways.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <guiddef.h>

namespace winsim::machine {

  /// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in either case.
  std::optional<GUID> parse_guid(std::u16string_view text);

  /// The braced upper-case form, as StringFromGUID2 writes it.
  std::u16string format_guid(const GUID &guid);

}  // namespace winsim::machine
