/**
 * @file src/platform/windows/system/misc.h
 * @brief UTF-8 and UTF-16 conversion where the host's text crosses into the
 *        wide-character Windows API.
 */
#pragma once

#include <string>

#include <windows.h>
#include <winuser.h>

namespace platf {
  /** UTF-16 text of UTF-8 bytes; empty, after one error line, when the input is not valid UTF-8. */
  std::basic_string<WCHAR> utf8_to_wide(const std::string &text);

  /** UTF-8 bytes of UTF-16 text; empty, after one error line, for an unpaired surrogate. */
  std::string wide_to_utf8(const std::basic_string<WCHAR> &text);

  /**
   * @brief Attaches the calling thread to the desktop that receives input
   *        (it changes at the secure desktop and the lock screen).
   * @return The desktop's handle, already closed: only for comparison with an
   *         earlier result; empty, after an error line, when it cannot be opened.
   */
  HDESK sync_thread_to_input_desktop();
}  // namespace platf
