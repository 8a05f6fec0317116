/**
 * @file src/process/app_ids.cpp
 * @brief Application ids and cover image resolution.
 */
#include "src/process/app_ids.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>

#include <openssl/evp.h>

#include "src/core/crypto.h"
#include "src/core/logging.h"

namespace proc {
  namespace fs = std::filesystem;

  namespace {
    constexpr std::uint32_t crc32_polynomial = 0xEDB88320;
    constexpr std::size_t digest_chunk_size = 16384;
    constexpr std::array<unsigned char, 8> png_signature {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

    // Each entry is the effect of shifting one byte value through the CRC bit by bit, lowest bit
    // first, so `crc32` can advance a whole byte per lookup. Index 128 shifts down to 1 in seven
    // rounds and the eighth leaves the polynomial itself.
    std::array<std::uint32_t, 256> make_crc32_table() {
      std::array<std::uint32_t, 256> table {};
      for (std::uint32_t index = 0; index < table.size(); ++index) {
        std::uint32_t value = index;
        for (int round = 0; round < 8; ++round) {
          value = (value & 1) ? (value >> 1) ^ crc32_polynomial : value >> 1;
        }
        table[index] = value;
      }
      return table;
    }

    const std::array<std::uint32_t, 256> &crc32_table() {
      // Built once; the initialisation of a function-local static is thread-safe.
      static const auto table = make_crc32_table();
      return table;
    }

    std::string lower_case(std::string text) {
      // The parameter is unsigned because `tolower` is undefined for negative values, which bytes
      // above 127 have where char is signed.
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
      return text;
    }

    // The second code covers a path that runs through something that is a plain file, where the
    // target cannot exist either.
    bool is_absence(const std::error_code &error) {
      return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    }

    std::string quoted(const std::string &text) {
      std::ostringstream out;
      out << std::quoted(text);
      return out.str();
    }

    /** Decimal text of the absolute value of the CRC read as a signed 32-bit value. */
    std::string id_from_crc(std::uint32_t crc) {
      const auto value = static_cast<std::int32_t>(crc);
      // The lowest value has no positive counterpart in 32 bits, so negating it would overflow; it
      // keeps its sign as "-2147483648". Otherwise the sign is dropped, so the CRCs 0xFFFFFFFF
      // (read as -1) and 1 both give "1".
      if (value == INT32_MIN) {
        return std::to_string(value);
      }
      return std::to_string(value < 0 ? -value : value);
    }
  }  // namespace

  std::uint32_t crc32(std::string_view text) {
    const auto &table = crc32_table();
    // Starting from all ones makes leading zero bytes count. Together with the final complement it
    // gives 0 for empty text.
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : text) {
      crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF];
    }
    return ~crc;
  }

  std::optional<std::string> file_sha256(const std::string &path) {
    crypto::md_ctx_ptr context {EVP_MD_CTX_new()};
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
      return std::nullopt;
    }

    std::ifstream file {path, std::ios::binary};
    std::array<char, digest_chunk_size> buffer;
    while (file.good()) {
      file.read(buffer.data(), buffer.size());
      // The last read usually falls short and ends the loop, so the count actually read is hashed,
      // not the buffer size: 40,000 bytes go in as 16384, 16384 and 7232.
      if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(file.gcount())) != 1) {
        return std::nullopt;
      }
    }
    file.close();

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int digest_size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &digest_size) != 1) {
      return std::nullopt;
    }

    std::ostringstream hex;
    hex << std::hex << std::setfill('0');
    for (unsigned int index = 0; index < digest_size; ++index) {
      // The width applies to one output only and must be set for each byte, while hex and the fill
      // character persist. The cast makes the stream print a number instead of a character, so 10
      // becomes "0a".
      hex << std::setw(2) << static_cast<int>(digest[index]);
    }
    return hex.str();
  }

  bool is_png_file(const fs::path &path) {
    std::ifstream file {path, std::ios::binary};
    if (!file) {
      return false;
    }
    std::array<char, png_signature.size()> header;
    file.read(header.data(), header.size());
    // The length is tested first, so a file shorter than the signature is rejected before header
    // bytes that were never filled are compared.
    return file.gcount() == static_cast<std::streamsize>(header.size()) &&
           std::equal(header.begin(), header.end(), png_signature.begin(), [](char read, unsigned char expected) {
             // Where char is signed, 0x89 is read as -119 and would not equal 137 without the
             // cast.
             return static_cast<unsigned char>(read) == expected;
           });
  }

  std::string resolve_app_image(const std::string &image_path) {
    const std::string default_image {default_cover_image};
    if (image_path.empty()) {
      return default_image;
    }

    if (lower_case(fs::path {image_path}.extension().string()) != ".png") {
      return default_image;
    }

    // Joining with an absolute path discards "assets", so for such an image the candidate is the
    // configured file itself.
    const auto candidate = fs::path {"assets"} / image_path;
    std::error_code status_error;
    const auto candidate_status = fs::status(candidate, status_error);
    // Absence moves on to the later attempts. Any other error, such as denied access, throws, and
    // through `make_app_ids` it ends the catalogue read.
    if (status_error && !is_absence(status_error)) {
      throw fs::filesystem_error {"status", candidate, status_error};
    }
    if (fs::exists(candidate_status)) {
      if (is_png_file(candidate)) {
        return fs::path {candidate}.make_preferred().string();
      }
      BOOST_LOG(warning) << "Invalid PNG file at path [" << quoted(candidate.string()) << ']';
      return default_image;
    }

    // This exact text is mapped without checking that the file exists, and only after the lookup
    // under "assets" found nothing.
    if (image_path == "./assets/steam.png") {
      return "assets/steam.png";
    }

    std::error_code ignored;
    // Here the path is taken as configured, relative to the current directory if it has no root.
    // Unlike the lookup above, an error counts as a missing file and does not throw.
    if (!fs::exists(fs::status(image_path, ignored))) {
      BOOST_LOG(warning) << "Couldn't find app image at path [" << image_path << ']';
      return default_image;
    }
    if (is_png_file(image_path)) {
      return image_path;
    }
    BOOST_LOG(warning) << "Invalid PNG file at path [" << image_path << ']';
    return default_image;
  }

  app_ids_t make_app_ids(const std::string &name, const std::string &image_path, int position) {
    const auto resolved = resolve_app_image(image_path);
    std::string key = name;
    // With the default cover the key is the name alone. Otherwise the digest of the content is
    // added, so moving an unchanged image keeps the id; the path stands in only when hashing
    // fails.
    if (resolved != default_cover_image) {
      key += file_sha256(resolved).value_or(resolved);
    }
    // The position follows the key as decimal text: "Game" with the default cover at position 3
    // gives "Game3".
    const auto indexed_key = key + std::to_string(position);
    return {id_from_crc(crc32(indexed_key)), id_from_crc(crc32(key))};
  }
}  // namespace proc
