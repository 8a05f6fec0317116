/**
 * @file src/platform/windows/misc.cpp
 * @brief Small platform services: the configuration folder, the host name,
 *        URL opening and the UTF-8/UTF-16 conversions.
 */
#include "src/platform/windows/misc.h"

#include <shellapi.h>
#include <winsock2.h>
#include <winuser.h>

#include "src/logging.h"
#include "src/platform/common.h"

namespace platf {
  // Finds the configuration folder beside the running program, names the host, hands URLs to the
  // Windows shell and converts text between UTF-8 and UTF-16. The two converters serve the others:
  // the host name arrives from Winsock as UTF-16 and leaves as UTF-8, while a URL goes the other
  // way before the shell sees it. Both converters call the Windows function twice, first for the
  // size and then for the text, and return an empty string after logging a failure.
  std::filesystem::path config_dir() {
    WCHAR program_path[MAX_PATH] {};
    GetModuleFileNameW(nullptr, program_path, MAX_PATH);
    return std::filesystem::path(program_path).remove_filename() / "config";
  }

  std::string get_host_name() {
    WCHAR host_name[256];
    // Winsock must already be started in this process; otherwise the call fails and the fixed name
    // below is returned.
    if (GetHostNameW(host_name, 256) == SOCKET_ERROR) {
      auto code = WSAGetLastError();
      BOOST_LOG(error) << "GetHostNameW() failed: " << code;
      return "Lumivane";
    }
    return wide_to_utf8(host_name);
  }

  void open_url(const std::string &url) {
    // Kept in a local because `lpFile` only points into it, so it has to live until the shell call
    // returns.
    auto wide_url = utf8_to_wide(url);

    SHELLEXECUTEINFOW request {};
    request.cbSize = sizeof(request);
    // Makes the shell finish its work before returning, so the calling thread needs no message
    // loop and may end right afterwards.
    request.fMask = SEE_MASK_NOASYNC;
    request.lpVerb = LV_WIDE("open");
    request.lpFile = wide_url.c_str();
    request.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&request)) {
      auto code = GetLastError();
      BOOST_LOG(warning) << "Couldn't open url [" << url << "]: System: " << code;
      return;
    }
    BOOST_LOG(info) << "Opened url [" << url << ']';
  }

  std::basic_string<WCHAR> utf8_to_wide(const std::string &text) {
    if (text.empty()) {
      return {};
    }

    auto length = static_cast<int>(text.size());
    // Passing the byte count instead of -1 keeps a terminator out of `size`: the two bytes C3 A9
    // give 1. Malformed UTF-8 fails here rather than turning into replacement characters.
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (size == 0) {
      auto code = GetLastError();
      BOOST_LOG(error) << "Failed to get UTF-16 buffer size: " << code;
      return {};
    }

    std::basic_string<WCHAR> wide(static_cast<std::size_t>(size), 0);
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size) == 0) {
      auto code = GetLastError();
      BOOST_LOG(error) << "Failed to convert string to UTF-16: " << code;
      return {};
    }
    return wide;
  }

  std::string wide_to_utf8(const std::basic_string<WCHAR> &text) {
    if (text.empty()) {
      return {};
    }

    auto length = static_cast<int>(text.size());
    // The mirror case: one UTF-16 unit 00E9 gives 2 bytes, and an unpaired surrogate fails. For
    // CP_UTF8 the last two arguments have to be null.
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size == 0) {
      auto code = GetLastError();
      BOOST_LOG(error) << "Failed to get UTF-8 buffer size: " << code;
      return {};
    }

    std::string narrow(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, narrow.data(), size, nullptr, nullptr) == 0) {
      auto code = GetLastError();
      BOOST_LOG(error) << "Failed to convert string to UTF-8: " << code;
      return {};
    }
    return narrow;
  }
}  // namespace platf
