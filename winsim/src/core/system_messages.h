/**
 * @file winsim/src/core/system_messages.h
 * @brief The system's message texts for the error codes the substitute knows.
 */
#pragma once

#include <optional>
#include <string_view>

#include <minwindef.h>

namespace winsim::core {

  /// The English system text of a Win32 error code, a Win32-facility HRESULT
  /// or a generic COM HRESULT, ending with "\r\n" as Windows' texts do; empty
  /// for a code the table does not hold.
  std::optional<std::string_view> system_message(DWORD code);

}  // namespace winsim::core
