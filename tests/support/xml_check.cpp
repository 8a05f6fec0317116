/**
 * @file tests/support/xml_check.cpp
 * @brief A whole-document parse with Expat, whose checks are those of XML 1.0
 *        (characters, encoding, nesting), and nothing built from it.
 */
#include "tests/support/xml_check.h"

#include <memory>

#include <expat.h>

namespace test_support {
  std::string xml_fault(std::string_view document) {
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser {XML_ParserCreate(nullptr), &XML_ParserFree};
    if (!parser) {
      return "XML_ParserCreate failed";
    }
    if (XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK) {
      return {};
    }
    return std::string {XML_ErrorString(XML_GetErrorCode(parser.get()))} + " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())) + " column " + std::to_string(XML_GetCurrentColumnNumber(parser.get()));
  }
}  // namespace test_support
