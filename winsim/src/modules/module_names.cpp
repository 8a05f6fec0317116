/**
 * @file winsim/src/modules/module_names.cpp
 * @brief Module name folding and matching.
 */
#include "modules/module_names.h"

#include <algorithm>

namespace winsim::modules {
  namespace {
    // Turns UTF-8 module names into two forms: a folded one for comparing and a Linux path. Both
    // conversions settle the separators first and then share one step that adds or drops the
    // extension. Matching expects names that are already folded, as it compares bytes and does no
    // folding itself.
    constexpr char windows_separator = '\\';
    constexpr char linux_separator = '/';

    std::string_view file_name_of(std::string_view path) {
      auto separator = path.find_last_of("\\/");
      return separator == std::string_view::npos ? path : path.substr(separator + 1);
    }

    bool has_separator(std::string_view path) {
      return path.find_first_of("\\/") != std::string_view::npos;
    }

    // Windows adds ".dll" to a file name without an extension; a trailing dot
    // asks for no extension at all.
    void apply_default_extension(std::string &path) {
      if (!path.empty() && path.back() == '.') {
        path.pop_back();
        return;
      }
      // Looks at the file name alone, so a dot in a directory does not count: "v1.2\core" becomes
      // "v1.2\core.dll". An empty name becomes ".dll".
      if (file_name_of(path).find('.') == std::string_view::npos) {
        path += ".dll";
      }
    }

    char fold_character(char character) {
      if (character == linux_separator) {
        return windows_separator;
      }
      // Bytes outside A to Z pass through, so multi-byte UTF-8 sequences stay intact and the
      // length does not change.
      if (character >= 'A' && character <= 'Z') {
        return static_cast<char>(character - 'A' + 'a');
      }
      return character;
    }
  }  // namespace

  std::string fold_module_name(std::string_view utf8_name) {
    std::string folded(utf8_name.size(), '\0');
    std::transform(utf8_name.begin(), utf8_name.end(), folded.begin(), fold_character);
    apply_default_extension(folded);
    return folded;
  }

  bool module_name_matches(std::string_view folded, std::string_view requested) {
    // Paths are compared whole only when both names carry a separator: "c:\a\x.dll" matches
    // "x.dll" but not "c:\b\x.dll".
    if (has_separator(folded) && has_separator(requested)) {
      return folded == requested;
    }
    return file_name_of(folded) == file_name_of(requested);
  }

  std::string linux_library_path(std::string_view utf8_name) {
    std::string path {utf8_name};
    std::replace(path.begin(), path.end(), windows_separator, linux_separator);
    apply_default_extension(path);
    return path;
  }

  bool is_full_path(std::string_view utf8_name) {
    if (!utf8_name.empty() && (utf8_name[0] == windows_separator || utf8_name[0] == linux_separator)) {
      return true;
    }
    auto is_drive_letter = [](char letter) {
      return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    };
    // The separator after the colon is required, so "C:x" is not a full path.
    return utf8_name.size() >= 3 && is_drive_letter(utf8_name[0]) && utf8_name[1] == ':' &&
           (utf8_name[2] == windows_separator || utf8_name[2] == linux_separator);
  }
}  // namespace winsim::modules
