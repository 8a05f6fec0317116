/**
 * @file src/platform/windows/system/misc.cpp
 * @brief Small platform services: the configuration folder, the host name,
 *        the MAC address of a local address, thread names, file versions,
 *        socket address texts and the UTF-8/UTF-16 conversions.
 */
#include "src/platform/windows/system/misc.h"

#include <cstring>
#include <iomanip>
#include <sstream>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <winuser.h>

#include <fmt/format.h>

#include "src/core/byte_order.h"
#include "src/core/file_util.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/common.h"
#include "src/platform/windows/file/wide_path.h"
#include "src/platform/windows/file/wide.h"

namespace platf {
  namespace {
    /** Sizing and reading race with adapters coming and going; this many rounds are plenty. */
    constexpr int adapter_read_attempts = 4;

    /** Room for the adapter list, aligned for its records. */
    using adapter_buffer_t = std::vector<ULONGLONG>;

    /** The adapter list in `buffer`; empty when it cannot be read. */
    PIP_ADAPTER_ADDRESSES read_adapters(adapter_buffer_t &buffer) {
      // The first call has no buffer and reports the size needed, which leaves three rounds for
      // reading. The returned list lies inside `buffer`, so the buffer must outlive every use of
      // the records.
      ULONG size = 0;
      PIP_ADAPTER_ADDRESSES adapters = nullptr;
      for (int attempt = 0; attempt < adapter_read_attempts; ++attempt) {
        auto result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size);
        if (result == NO_ERROR) {
          return adapters;
        }
        // Only a too small buffer is worth another round; other results, such as no adapters at
        // all, end the search without a log line.
        if (result != ERROR_BUFFER_OVERFLOW) {
          return nullptr;
        }
        // The division rounds down and the extra element makes up for it: 20 bytes give 2 + 1
        // elements, or 24 bytes.
        buffer.assign(size / sizeof(ULONGLONG) + 1, 0);
        adapters = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
      }
      BOOST_LOG(warning) << "GetAdaptersAddresses() kept asking for a larger buffer; giving up";
      return nullptr;
    }

    /** The numeric text of an adapter's address; empty for a family other than IPv4 and IPv6. */
    std::string unicast_text(const SOCKET_ADDRESS &address) {
      char text[INET6_ADDRSTRLEN] {};
      if (address.lpSockaddr->sa_family == AF_INET6) {
        auto *v6 = reinterpret_cast<const SOCKADDR_IN6 *>(address.lpSockaddr);
        return inet_ntop(AF_INET6, &v6->sin6_addr, text, INET6_ADDRSTRLEN) ? text : "";
      }
      if (address.lpSockaddr->sa_family == AF_INET) {
        auto *v4 = reinterpret_cast<const SOCKADDR_IN *>(address.lpSockaddr);
        return inet_ntop(AF_INET, &v4->sin_addr, text, INET_ADDRSTRLEN) ? text : "";
      }
      return {};
    }

    // Addresses are compared as text, so `address` must be written as inet_ntop writes it: "::1"
    // can match, "0:0:0:0:0:0:0:1" cannot, nor can a text with a scope suffix such as "%12".
    bool owns_address(const IP_ADAPTER_ADDRESSES &adapter, std::string_view address) {
      for (auto *unicast = adapter.FirstUnicastAddress; unicast; unicast = unicast->Next) {
        if (unicast_text(unicast->Address) == address) {
          return true;
        }
      }
      return false;
    }

    std::string mac_text(const IP_ADAPTER_ADDRESSES &adapter) {
      std::ostringstream text;
      text << std::hex << std::setfill('0');
      for (ULONG i = 0; i < adapter.PhysicalAddressLength; ++i) {
        if (i > 0) {
          text << ':';
        }
        // The width holds for one output only and is set for each byte, while hex and the fill
        // character persist. The cast makes the stream print a number instead of a character:
        // bytes 0x0A and 0x1B become "0a:1b".
        text << std::setw(2) << static_cast<int>(adapter.PhysicalAddress[i]);
      }
      return text.str();
    }
  }  // namespace

  std::filesystem::path config_dir() {
    // Long enough for any Windows path, so a deep install folder is never cut.
    constexpr DWORD program_path_capacity = 32768;
    std::basic_string<WCHAR> program_path(program_path_capacity, 0);
    const auto length = GetModuleFileNameW(nullptr, program_path.data(), program_path_capacity);
    // The length is 0 on failure and equals the capacity when the path was cut. Both leave an
    // empty path, so the result is then the relative folder "config".
    program_path.resize(length < program_path_capacity ? length : 0);
    return std::filesystem::path(program_path).remove_filename() / "config";
  }

  // `version` is written only on success; after false it still holds what the caller put there.
  bool get_file_version(const std::filesystem::path &file_path, std::string &version) {
    const auto path = file_paths::to_wide(file_util::path_to_utf8(file_path));
    DWORD handle = 0;
    const auto size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    if (size == 0) {
      return false;
    }
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data())) {
      return false;
    }
    VS_FIXEDFILEINFO *info = nullptr;
    UINT info_size = 0;
    // The root query yields a pointer into `block`, not a copy, so the block must stay alive until
    // the numbers are formatted.
    if (!VerQueryValueW(block.data(), LV_WIDE("\\"), reinterpret_cast<LPVOID *>(&info), &info_size) || info_size < sizeof(VS_FIXEDFILEINFO)) {
      return false;
    }
    version = fmt::format("{}.{}.{}.{}", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return true;
  }

  // Limits the process's default DLL search to the system folder and the program's own, leaving
  // out the current directory and PATH. It affects later loads only, so it belongs before them.
  void restrict_dll_search() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  }

  void set_shutdown_order() {
    constexpr DWORD lowest_application_level = 0x100;
    // Windows shuts processes down from high levels to low, so this level places the host after
    // applications at the default one. SHUTDOWN_NORETRY keeps Windows from showing its retry
    // dialog for the host.
    SetProcessShutdownParameters(lowest_application_level, SHUTDOWN_NORETRY);
  }

  namespace {
    /**
     * One counted use of Windows Sockets 2.2, held from the first host-name
     * lookup to the end of the process. The configuration's defaults look
     * the name up before `main`, when the networking library may not have
     * started Windows Sockets yet; Windows counts the uses, so the library's
     * own start and clean-up stay independent of this one.
     */
    class winsock_use_t {
    public:
      winsock_use_t() {
        WSADATA winsock {};
        // WSAStartup returns its error code directly; WSAGetLastError cannot be relied on when the
        // start has failed.
        const int result = WSAStartup(MAKEWORD(2, 2), &winsock);
        started_ = result == 0;
        if (!started_) {
          BOOST_LOG(error) << "WSAStartup() failed: " << result;
        }
      }

      ~winsock_use_t() {
        // Only a successful start is counted, so only that may be paired with a clean-up; an extra
        // one would take away another user's count.
        if (started_) {
          WSACleanup();
        }
      }

      winsock_use_t(const winsock_use_t &) = delete;
      winsock_use_t &operator=(const winsock_use_t &) = delete;

    private:
      bool started_;
    };

    void start_winsock_once() {
      // A function-local static is built on the first call, even when several threads arrive
      // together, and destroyed at process exit.
      static const winsock_use_t winsock_use;
    }
  }  // namespace

  std::string get_host_name() {
    // Must come first: without Windows Sockets started, the lookup below fails and the fallback
    // name is returned.
    start_winsock_once();
    WCHAR host_name[256];
    if (GetHostNameW(host_name, 256) == SOCKET_ERROR) {
      auto code = WSAGetLastError();
      BOOST_LOG(error) << "GetHostNameW() failed: " << code;
      return "Lumivane";
    }
    return wide_to_utf8(host_name);
  }

  void set_thread_name(const std::string &name) {
    auto wide_name = utf8_to_wide(name);
    HRESULT result = SetThreadDescription(GetCurrentThread(), wide_name.c_str());
    if (FAILED(result)) {
      BOOST_LOG(error) << "SetThreadDescription failed: " << result;
    }
  }

  // Acts on the calling thread only. Failures are logged and leave the priority as it was.
  void set_thread_priority(thread_level_e level) {
    // As an unsigned number a negative level becomes a very large one, so the single comparison
    // rejects values on both sides of the range.
    const auto value = static_cast<unsigned>(level);
    if (value > static_cast<unsigned>(thread_level_e::critical)) {
      BOOST_LOG(error) << "Unknown thread priority: " << value;
      return;
    }
    // Levels count from 0 while Windows priorities are centred on 0: level 0 becomes -1 (below
    // normal) and level 1 becomes 0 (normal). The order of the enumerators must therefore follow
    // the Windows scale.
    const int priority = static_cast<int>(value) - 1;
    if (!SetThreadPriority(GetCurrentThread(), priority)) {
      BOOST_LOG(warning) << "Unable to set thread priority to " << priority << ": " << GetLastError();
    }
  }

  namespace {
    /** Socket address families by their Windows numbers, read from the record's first 16 bits. */
    constexpr std::uint16_t family_ipv4 = 2;
    constexpr std::uint16_t family_ipv6 = 23;

    std::uint16_t sockaddr_family(const sockaddr *address) {
      std::uint16_t family;
      // Copying the two bytes works for whatever record type or alignment lies behind the pointer,
      // which must not be null.
      std::memcpy(&family, address, sizeof(family));
      return family;
    }
  }  // namespace

  // The record must be as long as its family requires, because the address is read at a fixed
  // offset with no length to check against. An unknown family gives an empty text.
  std::string sockaddr_to_string(const sockaddr *address) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(address);
    switch (sockaddr_family(address)) {
      case family_ipv6:
        {
          char text[65] {};
          // The address follows the family (2 bytes), the port (2) and the flow information (4),
          // hence offset 8. The scope id behind it does not appear in the text.
          return inet_ntop(AF_INET6, bytes + 8, text, sizeof(text)) ? std::string {text} : std::string {};
        }
      case family_ipv4:
        {
          char text[22] {};
          // IPv4 has no flow information, so the address follows the family and port directly at
          // offset 4.
          return inet_ntop(AF_INET, bytes + 4, text, sizeof(text)) ? std::string {text} : std::string {};
        }
      default:
        return {};
    }
  }

  std::pair<std::uint16_t, std::string> sockaddr_to_endpoint(const sockaddr *address) {
    const auto family = sockaddr_family(address);
    if (family != family_ipv4 && family != family_ipv6) {
      return {0, {}};
    }
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(address);
    // Both families keep the port in bytes 2 and 3, high byte first: 0x1F 0x90 is 8080.
    const auto port = byte_order::load_be16(bytes + 2);
    return {port, sockaddr_to_string(address)};
  }

  HDESK sync_thread_to_input_desktop() {
    auto desktop = OpenInputDesktop(DF_ALLOWOTHERACCOUNTHOOK, FALSE, GENERIC_ALL);
    if (!desktop) {
      BOOST_LOG(error) << "Failed to Open Input Desktop [" << util::hex(GetLastError()) << ']';
      return nullptr;
    }
    // Windows refuses the switch when the calling thread has windows or hooks on its current
    // desktop, so call this from a thread without them.
    if (!SetThreadDesktop(desktop)) {
      BOOST_LOG(error) << "Failed to sync desktop to thread [" << util::hex(GetLastError()) << ']';
    }
    // Windows keeps a desktop that a thread now uses open; the handle stays
    // comparable with the next call's.
    CloseDesktop(desktop);
    // The handle is closed by now: callers may compare it with an earlier result but must not use
    // or close it.
    return desktop;
  }

  std::string get_mac_address(const std::string_view &address) {
    adapter_buffer_t buffer;
    for (auto *adapter = read_adapters(buffer); adapter; adapter = adapter->Next) {
      if (adapter->PhysicalAddressLength != 0 && owns_address(*adapter, address)) {
        return mac_text(*adapter);
      }
    }
    BOOST_LOG(warning) << "Unable to find MAC address for " << address;
    return "00:00:00:00:00:00";
  }

  std::basic_string<WCHAR> utf8_to_wide(const std::string &text) {
    file_paths::conversion_failure_e failure;
    auto wide = file_paths::utf8_to_utf16(text, failure);
    if (failure == file_paths::conversion_failure_e::sizing) {
      // The error code is read before the log line is built, since logging may make calls that
      // overwrite it.
      auto code = GetLastError();
      BOOST_LOG(error) << "Failed to get UTF-16 buffer size: " << code;
    }
    else if (failure == file_paths::conversion_failure_e::converting) {
      auto code = GetLastError();
      BOOST_LOG(error) << "Failed to convert string to UTF-16: " << code;
    }
    return wide;
  }

  std::string wide_to_utf8(const std::basic_string<WCHAR> &text) {
    // WideCharToMultiByte treats a length of 0 as an error, so an empty text must return here to
    // avoid a false error line.
    if (text.empty()) {
      return {};
    }

    auto length = static_cast<int>(text.size());
    // This call only measures. The explicit length keeps embedded NULs and leaves the terminator
    // out of the count: one UTF-16 unit "é" gives 2 bytes. WC_ERR_INVALID_CHARS makes an unpaired
    // surrogate fail, and return an empty text, instead of being silently replaced.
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
