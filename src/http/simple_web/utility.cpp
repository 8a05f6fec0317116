/*
 * Turns text from HTTP messages into usable values: case-blind name comparison and hashing,
 * percent and base64 coding, and query string parsing. The query parser splits the raw text first,
 * then decodes each part and stores it in a multimap whose lookups use the comparison and hash
 * defined here. The functions share no mutable state, and malformed input yields a literal or
 * empty result rather than an error.
 */
#include "src/http/simple_web/utility.h"

#include <cstdint>

#include <algorithm>

namespace SimpleWeb {
  namespace {
    // Works on ASCII alone, independent of locale; bytes of 0x80 and above pass unchanged.
    char ascii_lower(char ch) {
      return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }

    int hex_value(char ch) {
      if (ch >= '0' && ch <= '9') {
        return ch - '0';
      }
      ch = ascii_lower(ch);
      if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
      }
      return -1;
    }

    bool is_unreserved(unsigned char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    }
  }  // namespace

  bool case_insensitive_equal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return ascii_lower(x) == ascii_lower(y);
           });
  }

  // Folds case exactly as case_insensitive_equal does, since the map needs equal keys to hash
  // equally: "Host" and "host" share a bucket.
  std::size_t CaseInsensitiveHash::operator()(const std::string &text) const noexcept {
    // FNV-1a over the lower-cased bytes.
    std::size_t hash = 14695981039346656037ull;
    for (char ch : text) {
      hash = (hash ^ static_cast<unsigned char>(ascii_lower(ch))) * 1099511628211ull;
    }
    return hash;
  }

  namespace Percent {
    std::string decode(std::string_view text) {
      std::string out;
      out.reserve(text.size());
      for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '+') {
          out.push_back(' ');
          continue;
        }
        // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, 'A', while a trailing
        // "%4" stays literal.
        if (ch == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
          auto byte = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
          // For "%00" control falls through to push the '%', and the next two rounds copy the
          // zeros.
          if (byte != '\0') {
            out.push_back(byte);
            i += 2;
            continue;
          }
        }
        out.push_back(ch);
      }
      return out;
    }

    std::string encode(std::string_view text) {
      static constexpr char digits[] = "0123456789ABCDEF";
      std::string out;
      out.reserve(text.size());
      // Unsigned, so that a byte such as 0xE9 indexes digits with 14 and 9 and gives "%E9"; a
      // negative char would index out of range. A space becomes "%20", never '+'.
      for (unsigned char ch : text) {
        if (is_unreserved(ch)) {
          out.push_back(static_cast<char>(ch));
          continue;
        }
        out.push_back('%');
        out.push_back(digits[ch >> 4]);
        out.push_back(digits[ch & 0x0F]);
      }
      return out;
    }
  }  // namespace Percent

  namespace Crypto::Base64 {
    namespace {
      /** The 6-bit value of a base64 digit; -1 for any other byte. */
      int digit_value(unsigned char c) {
        if (c >= 'A' && c <= 'Z') {
          return c - 'A';
        }
        if (c >= 'a' && c <= 'z') {
          return c - 'a' + 26;
        }
        if (c >= '0' && c <= '9') {
          return c - '0' + 52;
        }
        if (c == '+') {
          return 62;
        }
        if (c == '/') {
          return 63;
        }
        return -1;
      }
    }  // namespace

    std::string decode(std::string_view text) {
      // Empty text passes this check and also returns empty, so callers cannot tell it from a
      // rejection.
      if (text.size() % 4 != 0) {
        return {};
      }
      std::size_t padding = 0;
      // Stops at two; any further '=' reaches digit_value and rejects the text.
      while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
      }
      std::string bytes;
      bytes.reserve(text.size() / 4 * 3);
      std::uint32_t bits = 0;
      int bit_count = 0;
      for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = digit_value(static_cast<unsigned char>(text[i]));
        if (value < 0) {
          return {};
        }
        // Older bits shift out of the top harmlessly, as fewer than 8 are pending. "QQ==" gives 16
        // * 64 + 16 = 1040, and 1040 >> 4 is 65, 'A'.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
          bit_count -= 8;
          bytes.push_back(static_cast<char>((bits >> bit_count) & 0xFF));
        }
      }
      // Bits left over after the last whole byte must be zero in canonical text.
      if ((bits & ((1u << bit_count) - 1)) != 0) {
        // "QR==" ends here: its last digit, 17, leaves 0001 in the four spare bits.
        return {};
      }
      return bytes;
    }
  }  // namespace Crypto::Base64

  namespace QueryString {
    CaseInsensitiveMultimap parse(std::string_view query_string) {
      CaseInsensitiveMultimap result;
      while (!query_string.empty()) {
        auto end = query_string.find('&');
        auto pair = query_string.substr(0, end);
        // Consumes the pair and its '&', so each round shortens the text and the loop ends.
        query_string = end == std::string_view::npos ? std::string_view {} : query_string.substr(end + 1);
        if (pair.empty()) {
          continue;
        }
        auto equals = pair.find('=');
        // Decoding after the split keeps an escaped "%26" or "%3D" as data. Without '=', equals is
        // npos and the whole pair is the name.
        auto name = Percent::decode(pair.substr(0, equals));
        // The count ignores case, so "a=1&A=2" keeps just a with 1.
        if (name.empty() || result.count(name) != 0) {
          continue;
        }
        // Only the first '=' separates: "a=b=c" gives the value "b=c".
        auto value = equals == std::string_view::npos ? std::string {} : Percent::decode(pair.substr(equals + 1));
        result.emplace(std::move(name), std::move(value));
      }
      return result;
    }
  }  // namespace QueryString
}  // namespace SimpleWeb
