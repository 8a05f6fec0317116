#include "src/core/file_util.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/core/logging.h"
#include "src/platform/file.h"

namespace fs = std::filesystem;

namespace file_util {
  namespace {
    /** Status of a path; absence is not an error, anything else throws. */
    fs::file_status status_of(const fs::path &path) {
      std::error_code ec;
      auto status = fs::status(path, ec);
      if (ec && status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("status", path, ec);
      }
      return status;
    }
  }  // namespace

  std::string read_file(const char *path) {
    auto status = status_of(path);
    if (!fs::exists(status)) {
      BOOST_LOG(debug) << "Missing file: " << path;
      return {};
    }
    if (fs::is_directory(status)) {
      return {};  // opens on Linux, but cannot be read as a file
    }

    std::ifstream in(path);
    if (!in.is_open()) {
      return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  int write_file(const char *path, std::string_view content) {
    return platf::write_file_atomically(path, content) ? 0 : -1;
  }

  bool make_directories(const std::string &path) {
    if (fs::exists(status_of(path))) {
      return true;
    }
    return fs::create_directories(path);
  }

  std::string parent_directory(const std::string &path) {
    auto trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') {
      trimmed.pop_back();
    }

    // Both separators count, as they do on the host's own platform.
    auto last_separator = trimmed.find_last_of("/\\");
    if (last_separator == std::string::npos) {
      return {};
    }
    if (last_separator == 0) {
      return trimmed.substr(0, 1);  // a folder at the root: the root itself
    }
    auto parent = trimmed.substr(0, last_separator);
    while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) {
      parent.pop_back();
    }
    return parent;
  }

  namespace {
    /** The length of the UTF-8 sequence that starts with `lead`; 0 for a byte that cannot start one. */
    std::size_t sequence_length(unsigned char lead) {
      if (lead < 0x80) {
        return 1;
      }
      if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
      }
      if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
      }
      if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
      }
      return 0;
    }

    /** Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
    bool is_valid_utf8(std::string_view text) {
      for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto length = sequence_length(lead);
        if (length == 0 || i + length > text.size()) {
          return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
          if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            return false;
          }
        }
        const auto second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
        if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
          return false;
        }
        i += length;
      }
      return true;
    }

    [[noreturn]] void throw_conversion_error(const fs::path &path) {
      throw fs::filesystem_error("Cannot convert character sequence", path, std::make_error_code(std::errc::illegal_byte_sequence));
    }
  }  // namespace

  std::string path_to_utf8(const fs::path &path) {
    const auto text = path.u8string();
    std::string bytes(text.begin(), text.end());
    if (!is_valid_utf8(bytes)) {
      throw_conversion_error(path);
    }
    return bytes;
  }

  fs::path path_from_utf8(std::string_view text) {
    if (!is_valid_utf8(text)) {
      throw_conversion_error(fs::path {});
    }
    return fs::path(std::u8string(text.begin(), text.end()));
  }
}  // namespace file_util
