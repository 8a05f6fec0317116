/**
 * @file src/http/simple_web/utility.h
 * @brief Header maps, percent-decoding and query strings of the HTTP server layer.
 */
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace SimpleWeb {
  /** ASCII case-insensitive comparison, as HTTP header names compare. */
  bool case_insensitive_equal(std::string_view a, std::string_view b) noexcept;

  struct CaseInsensitiveEqual {
    bool operator()(const std::string &a, const std::string &b) const noexcept {
      return case_insensitive_equal(a, b);
    }
  };

  struct CaseInsensitiveHash {
    std::size_t operator()(const std::string &text) const noexcept;
  };

  /** Header fields and query arguments: names compare without regard to case. */
  using CaseInsensitiveMultimap = std::unordered_multimap<std::string, std::string, CaseInsensitiveHash, CaseInsensitiveEqual>;

  namespace Percent {
    /**
     * @brief Decode "%XX" escapes and '+' as a space.
     *
     * An escape that is not followed by two hex digits is kept as it stands,
     * so malformed text decodes to something rather than failing; so is
     * "%00", so that no NUL byte cuts a value short where it becomes a C string.
     */
    std::string decode(std::string_view text);

    /** Encode every byte outside the unreserved set as "%XX". */
    std::string encode(std::string_view text);
  }  // namespace Percent

  namespace Crypto::Base64 {
    /**
     * @brief Decode standard base64 (RFC 4648 alphabet, "=" padding, no
     *        line breaks).
     * @return The bytes; empty for text that is not such base64.
     */
    std::string decode(std::string_view text);
  }  // namespace Crypto::Base64

  namespace QueryString {
    /**
     * @brief Split "a=1&b=2" into decoded name/value pairs.
     *
     * A name without '=' gets an empty value; a pair with an empty name is
     * dropped; of a name given more than once (in any letter case) the first
     * counts, so every reader of the map sees the same value.
     */
    CaseInsensitiveMultimap parse(std::string_view query_string);
  }  // namespace QueryString
}  // namespace SimpleWeb
