/**
 * @file src/platform/windows/process/command_resolution.cpp
 * @brief Turning a command as the user wrote it into a command line, through
 *        the URL and file associations of the user it runs as, and running
 *        code as that user.
 */
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <vector>

#include <windows.h>
#include <shlwapi.h>

#include "src/core/command_line.h"
#include "src/core/logging.h"
#include "src/platform/windows/process/process_launch.h"
#include "src/platform/windows/system/misc.h"
#include "src/platform/windows/file/wide.h"

namespace platf {
  namespace {
    constexpr HRESULT no_association = static_cast<HRESULT>(0x80070483);
    // Room for the scheme in WCHARs, including the terminating NUL; a longer scheme makes
    // UrlGetPartW fail and the command is then run as written.
    constexpr DWORD scheme_buffer_size = 128;

    /** Held from mapping the user's registry hives to undoing the mapping: the mapping is process-wide. */
    std::mutex &resolver_mutex() {
      // Created on first use; the language makes that initialisation thread-safe.
      static std::mutex mutex;
      return mutex;
    }

    /** Eight upper-case hexadecimal digits, without "0x". */
    std::string hresult_digits(HRESULT result) {
      std::ostringstream out;
      out << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << static_cast<std::uint32_t>(result);
      return out.str();
    }

    // Touches A to Z and leaves other characters alone, so comparisons don't depend on the locale.
    WCHAR lower_ascii(WCHAR c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<WCHAR>(c - 'A' + 'a') : c;
    }

    // Compares a NUL-terminated text with a counted one, stopping at the first difference or at
    // the end of the shorter.
    bool equals_ignoring_case(const WCHAR *text, const wide_string_t &expected) {
      std::size_t index = 0;
      for (; text[index] && index < expected.size(); ++index) {
        if (lower_ascii(text[index]) != lower_ascii(expected[index])) {
          return false;
        }
      }
      // Both must have ended: ".EXE" matches ".exe", but ".ex" and ".exec" don't.
      return !text[index] && index == expected.size();
    }

    /** The key of the association that opens the target: its URL scheme or its extension; empty when it runs as it is. */
    wide_string_t association_key(const wide_string_t &target) {
      // URLs are tested first because a web address ending in ".html" would otherwise be looked up
      // by that extension instead of its scheme.
      if (PathIsURLW(target.c_str())) {
        std::array<WCHAR, scheme_buffer_size> scheme {};
        DWORD size = scheme_buffer_size;
        const auto result = UrlGetPartW(target.c_str(), scheme.data(), &size, URL_PART_SCHEME, 0);
        if (result != S_OK) {
          BOOST_LOG(warning) << "Failed to extract URL scheme from URL: " << wide_to_utf8(target) << " [" << hresult_digits(result) << ']';
          return {};
        }
        return scheme.data();
      }

      const auto *extension = PathFindExtensionW(target.c_str());
      // PathFindExtensionW points at the terminating NUL when there is no extension, hence the
      // check of the first character. "report.txt" gives ".txt"; "TOOL.EXE" and "tool" give an
      // empty key, which makes resolve_command return the command unchanged.
      if (!extension || !*extension || equals_ignoring_case(extension, LV_WIDE(".exe"))) {
        return {};
      }
      return extension;
    }

    /** The first argument as a full path, found in the start folder or on PATH; unchanged when not found. */
    wide_string_t full_path_of(const wide_string_t &argument, const wide_string_t &start_dir) {
      std::array<WCHAR, MAX_PATH> path {};
      const auto copied = std::min<std::size_t>(argument.size(), MAX_PATH);
      std::copy_n(argument.begin(), copied, path.begin());
      // The array starts zeroed, so a non-zero last element means the argument took up the whole
      // buffer and left no terminator for PathFindOnPathW.
      if (path[MAX_PATH - 1] != 0) {
        return argument;
      }
      // The list of extra folders must end with a null pointer.
      const WCHAR *other_folders[] = {start_dir.c_str(), nullptr};
      if (!PathFindOnPathW(path.data(), other_folders)) {
        return argument;
      }
      return path.data();
    }

    // Joins the arguments after the target with single spaces. Index 0 is skipped because the
    // template names the target separately.
    wide_string_t remaining_arguments(const std::vector<wide_string_t> &arguments, bool trampoline) {
      wide_string_t joined;
      for (std::size_t index = 1; index < arguments.size(); ++index) {
        if (index > 1) {
          joined += ' ';
        }
        // The order matters: quoting serves the program that finally splits the line, and the
        // carets are for cmd.exe, which removes them first. With the trampoline, a b&c becomes "a
        // b&c" and then ^"a b^&c^"; the quotes get carets too, because inside plain quotes cmd.exe
        // would keep carets as text.
        auto quoted = quote_for_command_line(arguments[index]);
        joined += trampoline ? escape_for_cmd(quoted) : quoted;
      }
      return joined;
    }

    /** The template with its %-sequences replaced; inserted text is not scanned again. */
    wide_string_t substitute(const wide_string_t &command_template, const std::vector<wide_string_t> &arguments, const wide_string_t &start_dir, bool trampoline) {
      wide_string_t line;
      for (std::size_t index = 0; index < command_template.size(); ++index) {
        const auto c = command_template[index];
        if (c != '%') {
          line += c;
          continue;
        }
        if (index + 1 == command_template.size()) {
          // A lone % at the very end has no selector and is dropped.
          break;
        }
        // Steps over the selector so the loop doesn't copy it as text; lower-casing makes %L and
        // %l the same.
        const auto selector = lower_ascii(command_template[++index]);
        if (selector == '%') {
          line += '%';
        } else if (selector == '*') {
          line += remaining_arguments(arguments, trampoline);
        } else if (selector == '0' || selector == '1') {
          line += arguments.front();
        } else if (selector >= '2' && selector <= '9') {
          // %1 is arguments[0], so %3 gives '3' - '1' = 2, the third argument. A number beyond the
          // last argument inserts nothing.
          const std::size_t position = selector - '1';
          if (position < arguments.size()) {
            line += arguments[position];
          }
        } else if (selector == 'd' || selector == 'l' || selector == 'v') {
          line += full_path_of(arguments.front(), start_dir);
        } else if (selector == 'w') {
          line += start_dir;
        } else {
          BOOST_LOG(warning) << "Unsupported argument replacement: %%" << static_cast<int>(selector);
        }
      }
      return line;
    }

    /** Restores the thread's own identity when the impersonated code ends, also by an exception. */
    class impersonation_t {
    public:
      // Constructing the guard doesn't impersonate. Create it only after ImpersonateLoggedOnUser
      // has succeeded, as run_as_user does.
      impersonation_t() = default;
      impersonation_t(const impersonation_t &) = delete;
      impersonation_t &operator=(const impersonation_t &) = delete;

      ~impersonation_t() {
        if (!RevertToSelf()) {
          // Going on under the user's identity is never acceptable.
          BOOST_LOG(fatal) << "Failed to revert to self after impersonation: " << GetLastError();
          // _Exit runs no destructors or exit handlers, so the fatal message has to be flushed
          // here or it could be lost.
          logging::flush_all();
          std::_Exit(EXIT_FAILURE);
        }
      }
    };
  }  // namespace

  wide_string_t quote_for_command_line(const wide_string_t &argument) {
    if (argument.empty() || argument.find_first_of(LV_WIDE(" \t\n\v\"")) == wide_string_t::npos) {
      return argument;
    }

    wide_string_t quoted {'"'};
    for (std::size_t index = 0;; ++index) {
      std::size_t backslashes = 0;
      while (index < argument.size() && argument[index] == '\\') {
        ++backslashes;
        ++index;
      }
      if (index == argument.size()) {
        quoted.append(backslashes * 2, '\\');
        break;
      }
      if (argument[index] == '"') {
        // Doubles the backslashes and adds one for the quote itself, so one backslash before a
        // quote becomes three.
        quoted.append(backslashes * 2 + 1, '\\');
      } else {
        quoted.append(backslashes, '\\');
      }
      quoted += argument[index];
    }
    quoted += '"';
    return quoted;
  }

  // Puts a caret before each character cmd.exe treats specially, double quotes included. Blanks
  // are left alone, so quote first when an argument holds some.
  wide_string_t escape_for_cmd(const wide_string_t &argument) {
    static const wide_string_t special = LV_WIDE("()%!^\"<>&|");
    wide_string_t escaped;
    for (auto c : argument) {
      if (special.find(c) != wide_string_t::npos) {
        escaped += '^';
      }
      escaped += c;
    }
    return escaped;
  }

  // Runs the callback synchronously on the calling thread. When impersonation fails the callback
  // isn't called at all; the returned code tells nothing about how the callback itself fared.
  std::error_code run_as_user(HANDLE token, const std::function<void()> &callback) {
    if (!ImpersonateLoggedOnUser(token)) {
      BOOST_LOG(error) << "Failed to impersonate user: " << GetLastError();
      return std::make_error_code(std::errc::permission_denied);
    }
    impersonation_t impersonation;
    callback();
    return {};
  }

  // With a token, points HKEY_CLASSES_ROOT and HKEY_CURRENT_USER of the whole process at that
  // user's hives; with null both handles stay null, which restores the default keys. Callers hold
  // resolver_mutex from the mapping call to the restoring one.
  bool override_per_user_predefined_keys(HANDLE token) {
    HKEY classes_root = nullptr;
    HKEY current_user = nullptr;
    if (token) {
      if (auto status = RegOpenUserClassesRoot(token, 0, GENERIC_ALL, &classes_root); status != ERROR_SUCCESS) {
        BOOST_LOG(error) << "Failed to open classes root for target user: " << status;
        return false;
      }
      // RegOpenCurrentUser goes by the identity of the calling thread, so it has to run
      // impersonated.
      run_as_user(token, [&current_user] {
        if (auto status = RegOpenCurrentUser(GENERIC_ALL, &current_user); status != ERROR_SUCCESS) {
          BOOST_LOG(error) << "Failed to open user key for target user: " << status;
          current_user = nullptr;
        }
      });
      // Covers both a failed impersonation, where the callback never ran, and a failed open.
      if (!current_user) {
        RegCloseKey(classes_root);
        return false;
      }
    }

    // Both keys are mapped or neither: if the second override fails, the first is undone.
    bool mapped = false;
    if (auto status = RegOverridePredefKey(HKEY_CLASSES_ROOT, classes_root); status != ERROR_SUCCESS) {
      BOOST_LOG(error) << "Failed to override HKEY_CLASSES_ROOT: " << status;
    } else if (status = RegOverridePredefKey(HKEY_CURRENT_USER, current_user); status != ERROR_SUCCESS) {
      BOOST_LOG(error) << "Failed to override HKEY_CURRENT_USER: " << status;
      RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    } else {
      mapped = true;
    }

    // The system keeps its own reference to an overriding key, so these handles can be closed
    // while the mapping stays in force.
    if (classes_root) {
      RegCloseKey(classes_root);
    }
    if (current_user) {
      RegCloseKey(current_user);
    }
    return mapped;
  }

  // Falls back to the command as written whenever no association applies or the lookup fails.
  // creation_flags is changed only for the cmd.exe trampoline, so callers must read it after this
  // call.
  wide_string_t resolve_command(const std::string &cmd, const wide_string_t &start_dir, HANDLE token, DWORD &creation_flags) {
    const auto unchanged = utf8_to_wide(cmd);
    const auto arguments = util::split_winmain(unchanged);
    if (arguments.empty()) {
      BOOST_LOG(warning) << "Failed to split command string: " << cmd;
      return unchanged;
    }

    const auto key = association_key(arguments.front());
    if (key.empty()) {
      return unchanged;
    }

    wide_string_t command_template;
    bool trampoline = false;
    {
      std::unique_lock lock {resolver_mutex()};
      if (!override_per_user_predefined_keys(token)) {
        return unchanged;
      }
      std::array<WCHAR, MAX_PATH> buffer {};
      DWORD size = MAX_PATH;
      // ASSOCF_NOTRUNCATE turns a template too long for the buffer into an error, so a cut-off
      // command line is never run.
      const auto result = AssocQueryStringW(ASSOCF_NOTRUNCATE, ASSOCSTR_COMMAND, key.c_str(), LV_WIDE("open"), buffer.data(), &size);
      // Restored before the lock is released, so the next resolver starts from the default keys.
      override_per_user_predefined_keys(nullptr);
      lock.unlock();

      if (result == no_association) {
        BOOST_LOG(warning) << "Using trampoline to handle target: " << cmd;
        // start takes its first quoted argument as a window title, so the empty "" keeps the
        // target from being read as one. /wait keeps cmd.exe alive until the target ends, which
        // lets the caller follow it through the cmd.exe process.
        command_template = LV_WIDE("cmd.exe /c start \"\" /wait \"%1\" %*");
        // Windows ignores CREATE_NO_WINDOW next to CREATE_NEW_CONSOLE, so one has to go for the
        // helper's console to stay hidden.
        creation_flags &= ~static_cast<DWORD>(CREATE_NEW_CONSOLE);
        creation_flags |= CREATE_NO_WINDOW;
        trampoline = true;
      } else if (result != S_OK) {
        BOOST_LOG(warning) << "Failed to query command string for raw command: " << cmd << " [" << hresult_digits(result) << ']';
        return unchanged;
      } else {
        command_template = buffer.data();
      }
    }

    auto command_line = substitute(command_template, arguments, start_dir, trampoline);
    BOOST_LOG(info) << "Resolved user-provided command '" << cmd << "' to '" << wide_to_utf8(command_line) << '\'';
    return command_line;
  }
}  // namespace platf
