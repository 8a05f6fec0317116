/**
 * @file src/core/json_input.cpp
 * @brief The nesting limit for JSON from outside.
 */
#include "src/core/json_input.h"

namespace json_input {
  bool nesting_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > max_nesting) {
          return false;
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
    return true;
  }

  nlohmann::json parse(std::string_view text) {
    if (!nesting_within_limit(text)) {
      throw nesting_error {};
    }
    try {
      return nlohmann::json::parse(text);
    } catch (const nlohmann::json::out_of_range &) {
      // A number no double can hold: malformed input to every caller, which
      // refuses text that is no JSON by its parse error.
      throw nlohmann::json::parse_error::create(406, 0, "number out of range", nullptr);
    }
  }
}  // namespace json_input
