/**
 * @file src/core/xml_chars.h
 * @brief The characters an XML 1.0 document may carry: tab, line feed,
 *        carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD and U+10000 to
 *        U+10FFFF, in well-formed UTF-8.
 *
 * The GameStream clients parse every reply strictly: one character outside
 * this set (a control character, U+FFFE, a byte that is not UTF-8) makes the
 * whole reply unreadable.
 */
#pragma once

#include <string>
#include <string_view>

namespace xml_chars {
  /** True when `text` is well-formed UTF-8 holding only characters XML 1.0 allows. */
  bool is_xml_text(std::string_view text);

  /**
   * @brief `text` without the characters XML 1.0 forbids.
   *
   * Forbidden characters are left out; bytes that are not well-formed UTF-8
   * become U+FFFD, one for each longest run that starts a sequence and one
   * for each stray byte.
   */
  std::string to_xml_text(std::string_view text);
}  // namespace xml_chars
