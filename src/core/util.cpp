/*
 * Converts bytes to upper-case hex text and back, and makes random 16-byte identifiers. All hex
 * output goes through append_byte, so case and nibble order are decided in one place. Reading
 * works backwards from the end of the text. Nothing is kept between calls.
 */
#include "src/core/util.h"

#include <algorithm>
#include <random>

namespace util {
  namespace {
    constexpr char hex_digits[] = "0123456789ABCDEF";

    void append_byte(std::string &out, std::uint8_t byte) {
      out.push_back(hex_digits[byte >> 4]);
      out.push_back(hex_digits[byte & 0x0F]);
    }

    bool is_ascii_alnum(char ch) {
      return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    }

    /** Digits are 0-9, letters in either case 10 for 'a' up to 35 for 'z'. */
    int digit_value(char ch) {
      // The caller must have checked the character with is_ascii_alnum, since anything that is
      // neither a digit nor lower case is computed as upper case.
      if (ch >= '0' && ch <= '9') {
        return ch - '0';
      }
      if (ch >= 'a' && ch <= 'z') {
        return ch - 'a' + 10;
      }
      return ch - 'A' + 10;
    }
  }  // namespace

  std::string hex(std::uint32_t value) {
    std::string out = "0x";
    out.reserve(10);
    for (int shift = 24; shift >= 0; shift -= 8) {
      // The cast keeps the low 8 bits of the shifted value: 0x1234ABCD at shift 8 is 0x1234AB,
      // which gives "AB".
      append_byte(out, static_cast<std::uint8_t>(value >> shift));
    }
    return out;
  }

  std::string bytes_to_hex(const std::uint8_t *begin, const std::uint8_t *end, bool in_order) {
    std::string out;
    out.reserve(2 * static_cast<std::size_t>(end - begin));
    if (in_order) {
      std::for_each(begin, end, [&](std::uint8_t byte) { append_byte(out, byte); });
    } else {
      for (auto it = end; it != begin;) {
        append_byte(out, *--it);
      }
    }
    return out;
  }

  std::string bytes_to_hex(std::string_view bytes, bool in_order) {
    // Read as unsigned, so that byte >> 4 stays within 0 to 15 as an index into hex_digits.
    auto begin = reinterpret_cast<const std::uint8_t *>(bytes.data());
    return bytes_to_hex(begin, begin + bytes.size(), in_order);
  }

  std::string hex_to_bytes(std::string_view text, bool in_order) {
    auto count = std::count_if(text.begin(), text.end(), is_ascii_alnum);
    if (count < 2) {
      return {};
    }

    std::string out;
    out.reserve(static_cast<std::size_t>(count / 2));

    // From the end: each byte's low nibble comes first, then its high nibble.
    int low = -1;
    // Stopping at count / 2 bytes leaves an odd first digit unread: "ABC" gives the single byte
    // 0xBC.
    for (auto it = text.rbegin(); it != text.rend() && out.size() < static_cast<std::size_t>(count / 2); ++it) {
      if (!is_ascii_alnum(*it)) {
        continue;
      }
      if (low < 0) {
        low = digit_value(*it);
        continue;
      }
      // The mask drops what a letter past 'f' carries beyond eight bits: "g1" is (16 << 4) | 1 =
      // 257, stored as 0x01.
      out.push_back(static_cast<char>(((digit_value(*it) << 4) | low) & 0xFF));
      low = -1;
    }

    if (in_order) {
      std::reverse(out.begin(), out.end());
    }
    return out;
  }

  uuid_t uuid_t::generate() {
    std::random_device device;
    std::minstd_rand engine(device());
    std::uniform_int_distribution<unsigned> byte_distribution(0, 255);

    uuid_t uuid;
    for (auto &byte : uuid.bytes) {
      byte = static_cast<std::uint8_t>(byte_distribution(engine));
    }
    uuid.bytes[7] &= 0x2F;
    uuid.bytes[9] &= 0x9F;
    return uuid;
  }

  std::string uuid_t::string() const {
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) {
        out.push_back('-');
      }
      append_byte(out, bytes[i]);
    }
    return out;
  }
}  // namespace util
