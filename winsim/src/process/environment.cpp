/**
 * @file winsim/src/process/environment.cpp
 * @brief The host's environment seen through the Windows functions, with
 *        names compared without regard to case.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include <errhandlingapi.h>
#include <processenv.h>
#include <winerror.h>

#include "process/model.h"
#include "strings/utf.h"

namespace winsim::process {
  namespace {
    /// Serialises this family's reads and changes of `environ`.
    std::mutex &environment_mutex() {
      // Constructed on first use, so a call made while other statics are still being initialised
      // finds a ready mutex.
      static std::mutex mutex;
      return mutex;
    }

    // The part of an entry before its '=': "Path=/bin" gives "Path" and "=C:=x" gives "=C:". An
    // entry with no '=' is a name as a whole, because substr takes npos to mean the rest.
    std::string_view name_of(std::string_view text) {
      // A leading '=' belongs to the name (Windows keeps "=C:" style entries).
      const auto equals = text.find('=', 1);
      return text.substr(0, equals);
    }

    /// The spellings of every variable named `name` ignoring case. Call with the mutex held.
    std::vector<std::string> spellings_of(std::string_view name) {
      std::vector<std::string> spellings;
      for (char **entry = environ; entry && *entry; ++entry) {
        const auto entry_name = name_of(*entry);
        // The sizes are compared first, since strncasecmp limited to four characters would let
        // "PATH" match "PATHEXT".
        if (entry_name.size() == name.size() && strncasecmp(entry_name.data(), name.data(), name.size()) == 0) {
          // Owned copies, because the caller goes on to change `environ` while it still reads
          // these names.
          spellings.emplace_back(entry_name);
        }
      }
      return spellings;
    }

    // Keeps out the names setenv itself refuses, so that its failure later on can be reported as a
    // lack of memory.
    bool is_valid_name(std::string_view name) {
      return !name.empty() && name.find('=') == std::string_view::npos;
    }
  }  // namespace

  // The first match in `environ` order wins. The value is copied while the mutex is held, so a
  // later change cannot alter what the caller got.
  std::optional<std::string> host_variable(std::string_view name) {
    std::lock_guard lock {environment_mutex()};
    for (char **entry = environ; entry && *entry; ++entry) {
      const std::string_view text {*entry};
      const auto entry_name = name_of(text);
      if (entry_name.size() == name.size() && strncasecmp(entry_name.data(), name.data(), name.size()) == 0) {
        // "Path=/bin" has a name of 4 characters, so the value starts at 5. An entry without '='
        // would start one past its end, where substr throws; the minimum turns that into an empty
        // value.
        return std::string {text.substr(std::min(text.size(), entry_name.size() + 1))};
      }
    }
    return std::nullopt;
  }

  std::vector<std::string> host_environment_strings() {
    std::lock_guard lock {environment_mutex()};
    std::vector<std::string> texts;
    for (char **entry = environ; entry && *entry; ++entry) {
      texts.emplace_back(*entry);
    }
    return texts;
  }

  // {"A=1", "B=2"} becomes eight units: A=1, NUL, B=2, NUL and the closing NUL. Returns null when
  // malloc fails.
  WCHAR *make_environment_block(const std::vector<std::string> &texts) {
    std::u16string block;
    for (const auto &text : texts) {
      block += strings::to_utf16(text);
      block += u'\0';
    }
    block += u'\0';
    auto *copy = static_cast<WCHAR *>(std::malloc(block.size() * sizeof(WCHAR)));
    if (copy) {
      std::memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
    }
    return copy;
  }

  // Empty pieces are dropped: "/bin::/usr/bin;" gives "/bin" and "/usr/bin". An unset PATH gives
  // no folders.
  std::vector<std::string> host_path_folders() {
    std::vector<std::string> folders;
    const auto path = host_variable("PATH").value_or(std::string {});
    std::string folder;
    for (char c : path) {
      if (c == ';' || c == ':') {
        if (!folder.empty()) {
          folders.push_back(std::move(folder));
        }
        // A moved-from string has unspecified contents, so it is emptied before the next folder is
        // gathered.
        folder.clear();
        continue;
      }
      folder += c;
    }
    // The last folder has no separator after it to push it.
    if (!folder.empty()) {
      folders.push_back(std::move(folder));
    }
    return folders;
  }
}  // namespace winsim::process

using namespace winsim::process;

// A snapshot: later changes to the environment do not show in it. The caller owns the block and
// gives it back through FreeEnvironmentStringsW.
extern "C" LPWCH WINAPI GetEnvironmentStringsW(void) {
  auto *block = make_environment_block(host_environment_strings());
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return block;
}

// Pairs with the malloc in make_environment_block; a null block is accepted, as free ignores it.
extern "C" BOOL WINAPI FreeEnvironmentStringsW(LPWCH penv) {
  std::free(penv);
  return TRUE;
}

// A null value deletes the variable, and deleting one that is not set succeeds too.
extern "C" BOOL WINAPI SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto name = winsim::strings::to_utf8(lpName);
  if (!is_valid_name(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Held from the lookup to the last change. The mutex is not recursive, so host_variable must not
  // be called from here on.
  std::lock_guard lock {environment_mutex()};
  auto spellings = spellings_of(name);
  if (!lpValue) {
    // `environ` can hold "Path" and "PATH" side by side; one left behind would still be found by
    // host_variable.
    for (const auto &spelling : spellings) {
      unsetenv(spelling.c_str());
    }
    return TRUE;
  }
  // An existing variable keeps its spelling; any other spellings of it go.
  const auto spelling = spellings.empty() ? name : spellings.front();
  // Must come before setenv: if `environ` listed one spelling twice, unsetting it afterwards would
  // remove the new value.
  for (std::size_t index = 1; index < spellings.size(); ++index) {
    unsetenv(spellings[index].c_str());
  }
  if (setenv(spelling.c_str(), winsim::strings::to_utf8(lpValue).c_str(), 1) != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// For the value "abc", a buffer of 4 is filled and 3 is returned; a buffer of 3 is left untouched
// and 4, the size with the NUL, is returned.
extern "C" DWORD WINAPI GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
  if (!lpName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto value = host_variable(winsim::strings::to_utf8(lpName));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const auto wide = winsim::strings::to_utf16(*value);
  const auto needed = static_cast<DWORD>(wide.size() + 1);
  if (!lpBuffer || nSize < needed) {
    return needed;
  }
  std::memcpy(lpBuffer, wide.c_str(), needed * sizeof(WCHAR));
  return needed - 1;
}

// Expands in one pass, so a '%' inside a variable's value is not expanded again. The result counts
// the NUL whether or not the text fitted, and a buffer that is too small is left untouched.
extern "C" DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize) {
  if (!lpSrc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string source = winsim::strings::to_utf8(lpSrc);
  std::string expanded;
  std::size_t position = 0;
  while (position < source.size()) {
    const auto open = source.find('%', position);
    const auto close = open == std::string::npos ? std::string::npos : source.find('%', open + 1);
    if (close == std::string::npos) {
      expanded += source.substr(position);
      break;
    }
    expanded += source.substr(position, open - position);
    const auto value = host_variable(std::string_view {source}.substr(open + 1, close - open - 1));
    if (value) {
      expanded += *value;
      position = close + 1;
    } else {
      // An unset name stays; its closing '%' may open the next name.
      expanded += source.substr(open, close - open);
      // With A=x and B unset, "%B%A%" first adds "%B", then reads "%A%" from the shared '%' and
      // ends as "%Bx".
      position = close;
    }
  }
  const auto wide = winsim::strings::to_utf16(expanded);
  const auto needed = static_cast<DWORD>(wide.size() + 1);
  if (lpDst && nSize >= needed) {
    std::memcpy(lpDst, wide.c_str(), needed * sizeof(WCHAR));
  }
  return needed;
}
