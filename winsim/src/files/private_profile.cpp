/**
 * @file winsim/src/files/private_profile.cpp
 * @brief GetPrivateProfileStringW and WritePrivateProfileStringW: INI files
 *        with Windows' rules for names, whitespace, quotes and encodings.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <errhandlingapi.h>
#include <fileinfoapi.h>
#include <winerror.h>

#include "core/failures.h"
#include "files/errors.h"
#include "strings/utf.h"
#include <winsim/machine.h>

namespace winsim::files {
  namespace {
    /// An INI file as lines, with the encoding it is written back in.
    struct profile_t {
      // Entries carry no line ending. write_profile puts CR LF after each, so a file with bare LF
      // endings, or none on its last line, is normalised when written back.
      std::vector<std::u16string> lines;
      // Set when the file began with the bytes FF FE; a new profile keeps false and is written as
      // UTF-8 without a mark.
      bool utf16 = false;
    };

    constexpr std::u16string_view blanks = u" \t";

    // The result is a view into the argument, so the underlying string must outlive it. For "  a
    // b" followed by a tab, first is 2 and last is 4, which gives the three characters "a b".
    std::u16string_view trimmed(std::u16string_view text) {
      const auto first = text.find_first_not_of(blanks);
      if (first == std::u16string_view::npos) {
        return {};
      }
      const auto last = text.find_last_not_of(blanks);
      return text.substr(first, last - first + 1);
    }

    // Folds ASCII letters only; names that differ in the case of an accented letter stay
    // different.
    char16_t lower(char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }

    bool same_name(std::u16string_view left, std::u16string_view right) {
      if (left.size() != right.size()) {
        return false;
      }
      for (std::size_t index = 0; index < left.size(); ++index) {
        if (lower(left[index]) != lower(right[index])) {
          return false;
        }
      }
      return true;
    }

    /// The section a line opens ("[name]"), if it opens one.
    std::optional<std::u16string_view> section_of(std::u16string_view line) {
      line = trimmed(line);
      if (line.size() < 2 || line.front() != u'[') {
        return std::nullopt;
      }
      // The first closing bracket ends the name and anything after it is ignored: in "[ a ] x"
      // close is 4, so the three characters " a " are trimmed to "a". "[]" opens a section with an
      // empty name, which is not the same as opening none.
      const auto close = line.find(u']');
      if (close == std::u16string_view::npos) {
        return std::nullopt;
      }
      return trimmed(line.substr(1, close - 1));
    }

    /// The key of a "key=value" line, if it is one.
    std::optional<std::u16string_view> key_of(std::u16string_view line) {
      const auto equals = line.find(u'=');
      // The section test keeps "[a=b]" from being read as a key. Comment lines get no special
      // treatment, so ";a=1" counts as a key line named ";a".
      if (equals == std::u16string_view::npos || section_of(line)) {
        return std::nullopt;
      }
      return trimmed(line.substr(0, equals));
    }

    // Expects a line that key_of accepted. Blanks are trimmed before the quotes are looked at and
    // one matching pair is removed, so blanks inside the quotes survive. A lone quote character is
    // kept, because a pair needs two characters.
    std::u16string_view value_of(std::u16string_view line) {
      auto value = trimmed(line.substr(line.find(u'=') + 1));
      if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }

    // A final line ending adds no empty last line, so repeated reading and writing does not make
    // the file grow.
    std::vector<std::u16string> split_lines(std::u16string_view text) {
      std::vector<std::u16string> lines;
      while (!text.empty()) {
        const auto end = text.find(u'\n');
        auto line = text.substr(0, end);
        // The CR has to go here, since trimmed does not treat it as a blank and it would end up in
        // values.
        if (!line.empty() && line.back() == u'\r') {
          line.remove_suffix(1);
        }
        lines.emplace_back(line);
        if (end == std::u16string_view::npos) {
          break;
        }
        text.remove_prefix(end + 1);
      }
      return lines;
    }

    std::u16string decode_utf16le(const std::string &bytes) {
      std::u16string text;
      // Starts after the two-byte mark and stops before an odd last byte, which is dropped.
      for (std::size_t index = 2; index + 1 < bytes.size(); index += 2) {
        // The low byte comes first: 41 00 gives 0x0041. The unsigned casts keep bytes of 0x80 and
        // above from being sign-extended into the upper half.
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[index]) | static_cast<unsigned char>(bytes[index + 1]) << 8));
      }
      return text;
    }

    /// Reads the file; empty when it cannot be read (the last error set).
    std::optional<profile_t> read_profile(const std::string &path) {
      std::ifstream file {path, std::ios::binary};
      if (!file) {
        // A stream need not set errno, so ENOENT stands in when it is zero.
        SetLastError(error_for_path(errno ? errno : ENOENT, path));
        return std::nullopt;
      }
      const std::string bytes {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      profile_t profile;
      if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        profile.utf16 = true;
        profile.lines = split_lines(decode_utf16le(bytes));
        return profile;
      }
      // The UTF-8 mark is skipped, or it would become part of the first line and hide a section
      // header there.
      const bool utf8_mark = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
      const auto text = strings::utf8_to_utf16(std::string_view(bytes).substr(utf8_mark ? 3 : 0), strings::conversion_e::lenient);
      profile.lines = split_lines(text.value_or(std::u16string {}));
      return profile;
    }

    // Builds all the bytes before opening the file, because opening it truncates the old contents.
    bool write_profile(const std::string &path, const profile_t &profile) {
      std::u16string text;
      for (const auto &line : profile.lines) {
        text += line;
        text += u"\r\n";
      }
      std::string bytes;
      if (profile.utf16) {
        bytes = "\xFF\xFE";
        for (auto unit : text) {
          bytes.push_back(static_cast<char>(unit & 0xFF));
          bytes.push_back(static_cast<char>(unit >> 8));
        }
      } else {
        bytes = strings::to_utf8(text);
      }
      std::ofstream file {path, std::ios::binary | std::ios::trunc};
      if (!file) {
        SetLastError(error_for_path(errno ? errno : ENOENT, path));
        return false;
      }
      file << bytes;
      // Closing flushes the buffer, so the stream is tested after it; a full disk may show only at
      // this point.
      file.close();
      if (!file) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
      }
      return true;
    }

    /// The index of the line that opens the section, and of the key's line.
    struct position_t {
      std::optional<std::size_t> section;
      std::optional<std::size_t> key;
      std::size_t section_end = 0;  ///< after the section's last key line
    };

    // Finds the first section of that name and the first matching key in it; later duplicates of
    // either are passed over. For the lines "[a]", "x=1", an empty line and "[b]", a search for x
    // in a gives section 0, key 1 and section_end 2.
    position_t find_key(const profile_t &profile, std::u16string_view section, std::u16string_view key) {
      position_t position;
      bool inside = false;
      for (std::size_t index = 0; index < profile.lines.size(); ++index) {
        const auto &line = profile.lines[index];
        if (auto name = section_of(line)) {
          // Once a section has been found, a later header of the same name no longer opens it, so
          // keys of two sections are not mixed.
          inside = !position.section && same_name(*name, section);
          if (inside) {
            position.section = index;
            position.section_end = index + 1;
          }
          continue;
        }
        auto name = key_of(line);
        if (!inside || !name) {
          continue;
        }
        // Moves past key lines only, so a new key lands before the empty lines that separate this
        // section from the next.
        position.section_end = index + 1;
        if (!position.key && same_name(*name, key)) {
          position.key = index;
        }
      }
      return position;
    }

    // Cuts the value to fit and always terminates it: "hello" with a size of 4 stores "hel" and
    // returns 3, the count without the terminator. A size of 0 returns early, as size - 1 would
    // wrap around.
    DWORD copy_out(std::u16string_view value, LPWSTR buffer, DWORD size) {
      if (!buffer || size == 0) {
        return 0;
      }
      const auto count = std::min<std::size_t>(value.size(), size - 1);
      // An empty view can hold a null pointer, which memcpy must not be given even for zero bytes.
      if (count != 0) {
        std::memcpy(buffer, value.data(), count * sizeof(WCHAR));
      }
      buffer[count] = 0;
      return static_cast<DWORD>(count);
    }
  }  // namespace
}  // namespace winsim::files

extern "C" DWORD WINAPI GetPrivateProfileStringW(
  LPCWSTR lpAppName,
  LPCWSTR lpKeyName,
  LPCWSTR lpDefault,
  LPWSTR lpReturnedString,
  DWORD nSize,
  LPCWSTR lpFileName
) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("GetPrivateProfileStringW")) {
    SetLastError(error);
    return copy_out(u"", lpReturnedString, nSize);
  }
  // A view into the caller's default, with blanks removed at both ends; a null default becomes an
  // empty string.
  const std::u16string_view fallback = trimmed(lpDefault ? lpDefault : u"");
  if (!lpAppName || !lpKeyName || !lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return copy_out(fallback, lpReturnedString, nSize);
  }
  auto profile = read_profile(winsim::machine::native_path(lpFileName));
  if (!profile) {
    return copy_out(fallback, lpReturnedString, nSize);
  }
  const auto position = find_key(*profile, trimmed(lpAppName), trimmed(lpKeyName));
  // A missing section and a missing key look alike here, since a key is found only inside its
  // section. The last error tells the caller that the default was used.
  if (!position.key) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return copy_out(fallback, lpReturnedString, nSize);
  }
  SetLastError(ERROR_SUCCESS);
  return copy_out(value_of(profile->lines[*position.key]), lpReturnedString, nSize);
}

extern "C" BOOL WINAPI WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString, LPCWSTR lpFileName) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("WritePrivateProfileStringW")) {
    SetLastError(error);
    return FALSE;
  }
  if (!lpAppName || !lpKeyName || !lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto path = winsim::machine::native_path(lpFileName);
  // A profile that could not be read starts out empty, which is how a file that does not exist yet
  // gets created.
  auto profile = read_profile(path).value_or(profile_t {});
  const auto section = trimmed(lpAppName);
  const auto key = trimmed(lpKeyName);
  const auto position = find_key(profile, section, key);
  // The new line replaces the old one whole, so spacing around the equals sign and quotes in the
  // old line are not carried over.
  const auto line = std::u16string(key) + u"=" + std::u16string(lpString ? lpString : u"");
  // A null string removes the key. A key that is not there is no error, and the file is written
  // back all the same.
  if (!lpString) {
    if (position.key) {
      profile.lines.erase(profile.lines.begin() + static_cast<std::ptrdiff_t>(*position.key));
    }
  } else if (position.key) {
    profile.lines[*position.key] = line;
  } else if (position.section) {
    // section_end is the index after the last key line, or right after the header when the section
    // has no keys.
    profile.lines.insert(profile.lines.begin() + static_cast<std::ptrdiff_t>(position.section_end), line);
  } else {
    profile.lines.push_back(u"[" + std::u16string(section) + u"]");
    profile.lines.push_back(line);
  }
  return write_profile(path, profile) ? TRUE : FALSE;
}
