/**
 * @file tests/support/xml_check.h
 * @brief Whether a reply is a well-formed XML 1.0 document, judged by a
 *        strict parser (Expat), as the GameStream clients' own parsers judge it.
 */
#pragma once

#include <string>
#include <string_view>

namespace test_support {
  /** Empty when `document` is well-formed XML 1.0; else the parser's complaint and where. */
  std::string xml_fault(std::string_view document);
}  // namespace test_support
