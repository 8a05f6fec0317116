/**
 * @file fuzz/web_utility_fuzz.cpp
 * @brief The HTTP layer's query-string and percent helpers and the hex
 *        helpers, on arbitrary text.
 *
 * Checked: encoding then decoding gives the text back, in percent and in
 * hex; every encoded byte is a safe character; header-name comparison and
 * its hash agree.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/core/util.h"
#include "src/http/simple_web/utility.h"

namespace {
  // The percent sign counts as safe because the check runs over encoded text, where it starts an
  // escape; whether two valid digits follow is left to the round trip in check_percent.
  bool is_percent_safe(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
           ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '%';
  }

  void check_percent(std::string_view text) {
    const auto encoded = SimpleWeb::Percent::encode(text);
    fuzz_support::check(std::all_of(encoded.begin(), encoded.end(), is_percent_safe), "Percent::encode left an unsafe byte");
    fuzz_support::check(SimpleWeb::Percent::decode(encoded) == text, "Percent::decode(encode(text)) differs from text");
    // Decodes the raw input, so malformed escapes are exercised too. A complete escape shrinks
    // three characters to one byte, so the result can never outgrow its source.
    fuzz_support::check(SimpleWeb::Percent::decode(text).size() <= text.size(), "Percent::decode made the text longer");
  }

  void check_query_string(std::string_view text) {
    const SimpleWeb::CaseInsensitiveHash hash;
    const SimpleWeb::CaseInsensitiveEqual equal;
    for (const auto &[name, value] : SimpleWeb::QueryString::parse(text)) {
      std::string upper = name;
      // Maps only ASCII a-z, independent of locale; bytes above 127 stay as they are.
      std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
      });
      fuzz_support::check(equal(name, upper), "a name differs from its upper case");
      // Unordered containers need this: equal keys with different hashes could land in different
      // buckets, and a lookup in another letter case would miss.
      fuzz_support::check(hash(name) == hash(upper), "a name hashes apart from its upper case");
    }
  }

  void check_hex(std::string_view text) {
    // Both calls of a round trip must get the same flag, since it selects the byte order of the
    // digits.
    for (bool in_order : {true, false}) {
      const auto hex = util::bytes_to_hex(text, in_order);
      fuzz_support::check(hex.size() == 2 * text.size(), "bytes_to_hex wrote other than two digits a byte");
      fuzz_support::check(util::hex_to_bytes(hex, in_order) == text, "hex_to_bytes(bytes_to_hex(bytes)) differs from bytes");
      // Here the input itself is taken as hex, though it may hold other characters or an odd
      // count: five characters may give at most two bytes.
      fuzz_support::check(util::hex_to_bytes(text, in_order).size() <= text.size() / 2, "hex_to_bytes gave more than a byte per two digits");
    }
  }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz_support::as_text(data, size);
  check_percent(text);
  check_query_string(text);
  check_hex(text);
  return 0;
}
