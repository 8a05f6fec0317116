/**
 * @file winsim/src/process/shell_paths.cpp
 * @brief URL and path helpers of the shell, and the file-association table.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include <errhandlingapi.h>
#include <shlwapi.h>
#include <winerror.h>

#include "process/model.h"
#include "strings/utf.h"

namespace winsim::process {
  namespace {
    // Keeps drive letters from counting as schemes: "C:\x" scans to length 1 and is rejected,
    // while "ms:" has length 2 and passes.
    constexpr std::size_t min_scheme_length = 2;

    bool is_ascii_letter(WCHAR c) {
      return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    }

    bool is_scheme_character(WCHAR c) {
      return is_ascii_letter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
    }

    /// The length of the URL scheme the text starts with, or 0.
    std::size_t scheme_length(std::u16string_view text) {
      if (text.empty() || !is_ascii_letter(text.front())) {
        return 0;
      }
      // A scheme counts only when a colon follows it: "http:x" stops at the colon and gives 4,
      // while "http" runs to the end of the text and gives 0.
      std::size_t length = 1;
      while (length < text.size() && is_scheme_character(text[length])) {
        ++length;
      }
      if (length < min_scheme_length || length >= text.size() || text[length] != u':') {
        return 0;
      }
      return length;
    }

    /// Copies text and terminator when they fit in *size characters; *size
    /// becomes the size needed (or the text's length after a copy).
    bool copy_out(std::u16string_view text, LPWSTR destination, DWORD *size) {
      // The count includes the terminator. "http" needs 5: with *size at 5 it is copied and *size
      // becomes 4.
      const auto needed = static_cast<DWORD>(text.size() + 1);
      if (!destination || *size < needed) {
        *size = needed;
        return false;
      }
      std::copy(text.begin(), text.end(), destination);
      destination[text.size()] = u'\0';
      *size = needed - 1;
      return true;
    }

    // The error_code overload does not throw, so a missing or unreadable path simply counts as no
    // file. Directories are rejected too.
    bool is_file(const std::filesystem::path &path) {
      std::error_code ignored;
      return std::filesystem::is_regular_file(path, ignored);
    }
  }  // namespace
}  // namespace winsim::process

using namespace winsim::process;

extern "C" BOOL WINAPI PathIsURLW(LPCWSTR pszPath) {
  return pszPath && scheme_length(pszPath) > 0;
}

extern "C" BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath) {
  if (!pszPath) {
    return TRUE;
  }
  const std::u16string_view path {pszPath};
  const bool linux_absolute = path.starts_with(u"/");
  // The separator after the colon is required, so "C:\x" and "C:/x" are absolute while "C:x" and a
  // bare "C:" are relative. A single leading backslash is relative as well.
  const bool drive_absolute = path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
  const bool unc = path.starts_with(u"\\\\");
  return linux_absolute || drive_absolute || unc ? FALSE : TRUE;
}

// Extracts only the scheme, without its colon. E_FAIL means the text has none; E_POINTER means the
// output is null or too small, and *pcchOut then holds the size needed, terminator included.
extern "C" HRESULT WINAPI UrlGetPartW(LPCWSTR pszIn, LPWSTR pszOut, DWORD *pcchOut, DWORD dwPart, DWORD) {
  if (auto error = winsim::core::take_failure("UrlGetPartW")) {
    return static_cast<HRESULT>(error);
  }
  if (!pszIn || !pcchOut || dwPart != URL_PART_SCHEME) {
    return E_INVALIDARG;
  }
  const std::u16string_view url {pszIn};
  const auto length = scheme_length(url);
  if (length == 0) {
    return E_FAIL;
  }
  return copy_out(url.substr(0, length), pszOut, pcchOut) ? S_OK : E_POINTER;
}

extern "C" LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath) {
  if (!pszPath) {
    return nullptr;
  }
  const std::u16string_view path {pszPath};
  const auto component_start = path.find_last_of(u"\\/");
  const auto dot = path.rfind(u'.');
  // A dot before the last separator belongs to a folder name: in "a.b\c" the dot is at 1 and the
  // separator at 3, so the result points at the terminator. The npos test is needed because no
  // position is greater than npos.
  const bool in_last_component = dot != std::u16string_view::npos && (component_start == std::u16string_view::npos || dot > component_start);
  return const_cast<LPWSTR>(pszPath + (in_last_component ? dot : path.size()));
}

extern "C" BOOL WINAPI PathFindOnPathW(LPWSTR pszPath, PZPCWSTR ppszOtherDirs) {
  if (!pszPath) {
    return FALSE;
  }
  // Taken before the search because pszPath is also the output buffer. It is overwritten only on
  // success.
  const auto name = winsim::strings::to_utf8(pszPath);
  std::vector<std::string> folders;
  for (auto folder = ppszOtherDirs; folder && *folder; ++folder) {
    folders.push_back(winsim::strings::to_utf8(*folder));
  }
  // The host's folders come after the caller's, so a match in the caller's list wins.
  for (auto &folder : host_path_folders()) {
    folders.push_back(std::move(folder));
  }
  for (const auto &folder : folders) {
    const auto candidate = std::filesystem::path {folder} / name;
    if (!is_file(candidate)) {
      continue;
    }
    const auto wide = winsim::strings::to_utf16(candidate.string());
    // The buffer is taken to hold MAX_PATH characters, so the longest result is one less, leaving
    // room for the terminator. A longer match is skipped and the search goes on.
    if (wide.size() >= MAX_PATH) {
      continue;
    }
    std::copy(wide.begin(), wide.end(), pszPath);
    pszPath[wide.size()] = u'\0';
    return TRUE;
  }
  return FALSE;
}

extern "C" HRESULT WINAPI AssocQueryStringW(ASSOCF flags, ASSOCSTR str, LPCWSTR pszAssoc, LPCWSTR pszExtra, LPWSTR pszOut, DWORD *pcchOut) {
  if (!pszAssoc || !pcchOut || str != ASSOCSTR_COMMAND) {
    return E_INVALIDARG;
  }
  const auto key = winsim::strings::to_utf8(pszAssoc);
  // Recorded before the injected failure is taken, so failing queries are recorded too, along with
  // whether the classes root was mapped at that moment.
  record_association_query({key, classes_root_mapped()});
  if (auto error = winsim::core::take_failure("AssocQueryStringW")) {
    return static_cast<HRESULT>(error);
  }
  // A null verb is treated like "open". The comparison is case-sensitive.
  if (pszExtra && winsim::strings::to_utf8(pszExtra) != "open") {
    return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
  }
  const auto command = association(key);
  if (!command) {
    return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
  }
  const auto wide = winsim::strings::to_utf16(*command);
  if (copy_out(wide, pszOut, pcchOut)) {
    return S_OK;
  }
  if ((flags & ASSOCF_NOTRUNCATE) || !pszOut || *pcchOut == 0) {
    return E_POINTER;
  }
  const DWORD room = *pcchOut - 1;
  std::copy(wide.begin(), wide.begin() + room, pszOut);
  pszOut[room] = u'\0';
  return S_FALSE;
}
