/**
 * @file fuzz/web_json_fuzz.cpp
 * @brief A JSON request body as the web configuration service reads it:
 *        the nesting limit and strict parse, then the application checks of
 *        a save and the configuration text of a settings save.
 *
 * Checked: a parsed document is never deeper than the limit, and an
 * application the checks accept has a name that XML 1.0 can carry.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/core/json_input.h"
#include "src/core/xml_chars.h"
#include "src/webui/confighttp.h"
#include "src/webui/confighttp_app_fields.h"

namespace {
  std::size_t depth_of(const nlohmann::json &value, std::size_t level) {
    if (!value.is_structured()) {
      return level - 1;
    }
    std::size_t deepest = level;
    for (const auto &element : value) {
      deepest = std::max(deepest, depth_of(element, level + 1));
    }
    return deepest;
  }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  nlohmann::json body;
  try {
    body = json_input::parse(fuzz_support::as_text(data, size));
  } catch (const json_input::nesting_error &) {
    return 0;
  } catch (const nlohmann::json::parse_error &) {
    return 0;
  }
  fuzz_support::check(depth_of(body, 1) <= json_input::max_nesting, "a parsed document deeper than the limit");
  if (!body.is_object()) {
    return 0;
  }
  confighttp::config_file_text(body);
  if (!confighttp::app_fields_problem(body)) {
    fuzz_support::check(xml_chars::is_xml_text(body.at("name").get<std::string>()), "an accepted name that XML cannot carry");
  }
  return 0;
}
