/**
 * @file fuzz/xml_reply_fuzz.cpp
 * @brief The GameStream XML reply writer on a reply tree whose values are
 *        the input, as a saved application name or host name would be.
 *
 * Checked: the document holds only XML 1.0 text, reads back, and every
 * value comes back as its XML-safe form.
 */
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/xml_parser.hpp>

#include "fuzz/fuzz_support.h"
#include "src/core/xml_chars.h"
#include "src/gamestream/nvhttp_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  const std::string text {fuzz_support::as_text(data, size)};
  nvhttp::pt::ptree tree;
  tree.put("root.<xmlattr>.status_message", text);
  tree.put("root.App.AppTitle", text);
  const auto document = nvhttp::xml_text(tree);
  fuzz_support::check(xml_chars::is_xml_text(document), "a reply with text XML 1.0 forbids");

  std::istringstream stream {document};
  nvhttp::pt::ptree read;
  boost::property_tree::read_xml(stream, read);
  const auto expected = xml_chars::to_xml_text(text);
  fuzz_support::check(read.get<std::string>("root.App.AppTitle") == expected, "a value that did not read back");
  fuzz_support::check(read.get<std::string>("root.<xmlattr>.status_message") == expected, "an attribute that did not read back");
  return 0;
}
