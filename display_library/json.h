/**
 * @file display_library/json.h
 * @brief Display values as JSON text and back, failures as a flag and a text
 *        instead of an exception.
 *
 * `toJson` gives the indented form with `indent` spaces per level, or one line
 * without an indent; on failure it returns the failure text and clears
 * `success`. `fromJson` reads one whole JSON value (a byte-order mark and
 * surrounding whitespace allowed, no comments) and replaces `value` only on
 * success; otherwise `value` is untouched and `error` holds the reason.
 */
#pragma once

#include "display_library/display_state_types.h"
#include "display_library/types.h"

#include <optional>
#include <set>
#include <string>

namespace display_device {
  using JsonIndent = std::optional<unsigned int>;
  using StringSet = std::set<std::string>;

#define DD_JSON_ENTRY_POINTS(Type) \
  [[nodiscard]] std::string toJson(const Type &value, const JsonIndent &indent = std::nullopt, bool *success = nullptr); \
  [[nodiscard]] bool fromJson(const std::string &text, Type &value, std::string *error = nullptr);

  DD_JSON_ENTRY_POINTS(SingleDisplayConfigState)
  DD_JSON_ENTRY_POINTS(WinWorkarounds)
  DD_JSON_ENTRY_POINTS(DeviceDisplayModeMap)
  DD_JSON_ENTRY_POINTS(HdrStateMap)
  DD_JSON_ENTRY_POINTS(ActiveTopology)
  DD_JSON_ENTRY_POINTS(StringSet)
  DD_JSON_ENTRY_POINTS(EdidData)
  DD_JSON_ENTRY_POINTS(EnumeratedDevice)
  DD_JSON_ENTRY_POINTS(EnumeratedDeviceList)
  DD_JSON_ENTRY_POINTS(SingleDisplayConfiguration)
  DD_JSON_ENTRY_POINTS(std::string)
  DD_JSON_ENTRY_POINTS(bool)

#undef DD_JSON_ENTRY_POINTS
}  // namespace display_device
