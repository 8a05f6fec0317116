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
    return nlohmann::json::parse(text);
  }
}  // namespace json_input
