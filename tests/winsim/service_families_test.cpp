/*
 * The tests drive the substitute's TCP table, registry, service and shell calls through the
 * Windows entry points and check results, sizes and last-error codes. Where a case needs prepared
 * state, it is set through the winsim control functions and then read back through the Windows
 * calls. That state outlasts a single call, so the tests lean on winsim::reset_all to drop it. The
 * TCP cases also compare the table with real sockets, which have to stay open until the rows have
 * been read.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <winreg.h>
#include <winsvc.h>

#include <winsim/core.h>
#include <winsim/iphlp.h>
#include <winsim/registry.h>
#include <winsim/service.h>
#include <winsim/shell.h>
#include "src/platform/windows/file/wide.h"

namespace {
  constexpr DWORD error_unsupported_type = 1630;
  constexpr DWORD error_service_does_not_exist = 1060;

  /** The table through the two-call protocol, asked again while other processes' connections outgrow the buffer. */
  std::vector<MIB_TCPROW> tcp_rows(BOOL order) {
    // A null buffer with size zero makes the first call a pure size query, which is expected to
    // fail and leave the needed byte count in size.
    ULONG size = 0;
    EXPECT_EQ(GetTcpTable(nullptr, &size, order), static_cast<ULONG>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buffer;
    ULONG status = ERROR_INSUFFICIENT_BUFFER;
    // Status starts as the retry condition, so the body runs at least once. Ten attempts bound the
    // loop, and any other status ends it at once.
    for (int attempt = 0; attempt < 10 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      buffer.resize(size + 100 * sizeof(MIB_TCPROW));  // room for connections made meanwhile
      // The size is both input and output: a failed call leaves the need there, so the real
      // capacity has to be stored again before every attempt.
      size = static_cast<ULONG>(buffer.size());
      status = GetTcpTable(reinterpret_cast<PMIB_TCPTABLE>(buffer.data()), &size, order);
    }
    EXPECT_EQ(status, static_cast<ULONG>(NO_ERROR));

    auto table = reinterpret_cast<const MIB_TCPTABLE *>(buffer.data());
    std::vector<MIB_TCPROW> rows(table->dwNumEntries);
    // The rows follow the count in the same buffer. Copying from the offset of the row array,
    // instead of indexing it, avoids reading past the array's declared bound. The returned rows do
    // not depend on the buffer, and a count of zero gives an empty vector.
    std::memcpy(rows.data(), buffer.data() + offsetof(MIB_TCPTABLE, table), rows.size() * sizeof(MIB_TCPROW));
    return rows;
  }
}  // namespace

TEST(WinsimIphlp, TheTcpTableListsTheMachinesIpv4ListenersInNetworkByteOrder) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one. getsockname then writes the chosen port back
  // into local, which the search below compares with.
  sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);

  // The table has to be read before the socket is closed, or the listener would be gone from it.
  auto rows = tcp_rows(TRUE);
  ::close(fd);
  // Both sides are in network byte order, so they are compared without conversion. The row's port
  // is a DWORD and sin_port has 16 bits, so the match also requires the upper half to be zero.
  auto listener = std::find_if(rows.begin(), rows.end(), [&](const MIB_TCPROW &row) {
    return row.dwLocalPort == local.sin_port && row.dwLocalAddr == local.sin_addr.s_addr;
  });
  ASSERT_NE(listener, rows.end());
  EXPECT_EQ(listener->dwState, static_cast<DWORD>(MIB_TCP_STATE_LISTEN));

  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](const MIB_TCPROW &a, const MIB_TCPROW &b) {
    return std::make_pair(ntohl(a.dwLocalAddr), ntohs(static_cast<std::uint16_t>(a.dwLocalPort))) <
           std::make_pair(ntohl(b.dwLocalAddr), ntohs(static_cast<std::uint16_t>(b.dwLocalPort)));
  }));
}

TEST(WinsimIphlp, AnIpv6OnlyListenerIsNotInTheTable) {
  int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  int v6_only = 1;
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof(v6_only));
  sockaddr_in6 local {};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_loopback;
  // A failed bind to the IPv6 loopback address is taken as a machine without IPv6, so the test is
  // skipped instead of failed.
  if (::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
    ::close(listener);
    GTEST_SKIP() << "no IPv6 on this machine";
  }
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof(local);
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&local), &length);

  // Holding the port on IPv4 (bound, never listening, so never in the table)
  // keeps every other process's IPv4 socket off it.
  int ipv4_holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any {};
  any.sin_family = AF_INET;
  any.sin_port = local.sin6_port;
  ASSERT_EQ(::bind(ipv4_holder, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);

  auto rows = tcp_rows(FALSE);
  ::close(listener);
  ::close(ipv4_holder);
  // A row has no room for an IPv6 address, so the port alone is searched for. That is conclusive
  // only while the IPv4 holder keeps the port from others.
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const MIB_TCPROW &row) {
    return row.dwLocalPort == local.sin6_port;
  }));
}

TEST(WinsimIphlp, ScriptedRowsReplaceTheMachinesTableUntilTheReset) {
  // The script takes dotted addresses and host-order ports. The listening row names no remote end.
  winsim::iphlp::set_tcp_rows({
    {MIB_TCP_STATE_ESTAB, "192.168.1.20", 47984, "192.168.1.30", 50000},
    {MIB_TCP_STATE_LISTEN, "0.0.0.0", 47989},
  });
  auto as_given = tcp_rows(FALSE);
  ASSERT_EQ(as_given.size(), 2u);
  EXPECT_EQ(as_given[0].dwState, static_cast<DWORD>(MIB_TCP_STATE_ESTAB));
  EXPECT_EQ(as_given[0].dwLocalAddr, htonl(0xC0A80114));
  EXPECT_EQ(as_given[0].dwLocalPort, htons(47984));
  EXPECT_EQ(as_given[0].dwRemoteAddr, htonl(0xC0A8011E));
  EXPECT_EQ(as_given[0].dwRemotePort, htons(50000));
  auto sorted = tcp_rows(TRUE);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].dwLocalPort, htons(47989)) << "0.0.0.0 first";

  // An IPv6 address cannot be put in an IPv4 row, so the script is refused as a whole and the two
  // earlier rows stay in force.
  EXPECT_THROW(winsim::iphlp::set_tcp_rows({{MIB_TCP_STATE_LISTEN, "::1", 47989}}), std::invalid_argument);
  EXPECT_EQ(tcp_rows(FALSE).size(), 2u) << "a refused script changes nothing";

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof(local);
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&local), &length);
  // The listener is opened before the reset and closed after the next read, so finding it shows
  // that the rows come from the machine again.
  winsim::reset_all();
  auto machine = tcp_rows(FALSE);
  ::close(listener);
  EXPECT_TRUE(std::any_of(machine.begin(), machine.end(), [&](const MIB_TCPROW &row) {
    return row.dwLocalPort == local.sin_port && row.dwLocalAddr == local.sin_addr.s_addr;
  })) << "the machine's table again";
}

TEST(WinsimIphlp, TheTableCanBeMadeToFail) {
  ULONG size = 0;
  EXPECT_EQ(GetTcpTable(nullptr, nullptr, FALSE), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  // The failure is armed after the null-size call, so the next call is the one meant to meet it.
  // It replaces the ERROR_INSUFFICIENT_BUFFER that a size query would otherwise give.
  winsim::fail_next("GetTcpTable", ERROR_NOT_SUPPORTED);
  EXPECT_EQ(GetTcpTable(nullptr, &size, FALSE), static_cast<ULONG>(ERROR_NOT_SUPPORTED));
}

TEST(WinsimRegistry, ValuesFollowTheTwoCallProtocolAndTheTypeRestriction) {
  winsim::reset_all();
  winsim::registry::set_dword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\App", "Level", 7);
  winsim::registry::set_string(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\App", "Name", "ab");

  DWORD type = 0;
  DWORD size = 0;
  // The key and the value name below differ in case from what was stored, so a successful read
  // shows that lookup ignores case.
  auto key = LV_WIDE("software\\VENDOR\\app");
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, LV_WIDE("name"), RRF_RT_ANY, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 6u) << "two UTF-16 characters and the terminator";

  // Two units are 4 bytes, enough for "ab" but not for its terminator. The call has to fail and
  // still report the full need of 6 bytes.
  char16_t text[2];
  size = sizeof(text);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, LV_WIDE("Name"), RRF_RT_REG_SZ, nullptr, text, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);

  DWORD level = 0;
  size = sizeof(level);
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, LV_WIDE("Level"), RRF_RT_REG_DWORD, nullptr, &level, &size), ERROR_SUCCESS);
  EXPECT_EQ(level, 7u);
  // The string needs 6 bytes and size is 4 here, so this result also shows that the type
  // restriction is checked before the buffer size.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, LV_WIDE("Name"), RRF_RT_REG_DWORD, nullptr, &level, &size), static_cast<LSTATUS>(error_unsupported_type));
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, LV_WIDE("Missing"), RRF_RT_ANY, nullptr, &level, &size), ERROR_FILE_NOT_FOUND);
  // The same subkey under another root is not found, so the roots are kept apart.
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, key, LV_WIDE("Level"), RRF_RT_ANY, nullptr, &level, &size), ERROR_FILE_NOT_FOUND);
  // Flags of zero admit no type at all. That counts as a bad argument, not as a type mismatch,
  // even though the value exists.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key, LV_WIDE("Level"), 0, nullptr, &level, &size), ERROR_INVALID_PARAMETER);
  winsim::reset_all();
}

TEST(WinsimService, HandlesGrantOnlyTheAccessTheyWereOpenedFor) {
  winsim::reset_all();
  winsim::service::service_t service;
  service.state = SERVICE_RUNNING;
  winsim::service::install("Example", service);

  auto manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(OpenServiceA(manager, "missing", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), error_service_does_not_exist);

  // The service was installed as "Example", so service names are matched without regard to case.
  auto start_only = OpenServiceA(manager, "EXAMPLE", SERVICE_START);
  ASSERT_NE(start_only, nullptr);
  SERVICE_STATUS status {};
  EXPECT_FALSE(QueryServiceStatus(start_only, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // This handle does hold the start right, so the call gets past the access check and fails on the
  // running state instead.
  EXPECT_FALSE(StartServiceA(start_only, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  EXPECT_FALSE(StartServiceA(manager, 0, nullptr)) << "the manager's handle is no service";

  // The two are the manager and start_only; the failed open of "missing" added none.
  EXPECT_EQ(winsim::service::open_handle_count(), 2);
  EXPECT_TRUE(CloseServiceHandle(start_only));
  EXPECT_TRUE(CloseServiceHandle(manager));
  // Closing a handle a second time is refused, and the count that follows stays at zero instead of
  // going below it.
  EXPECT_FALSE(CloseServiceHandle(manager));
  EXPECT_EQ(winsim::service::open_handle_count(), 0);
  winsim::reset_all();
}

TEST(WinsimShell, RequestsAreRecordedAndTheProcessHandleIsAlreadySignalled) {
  winsim::reset_all();
  SHELLEXECUTEINFOW request {};
  request.cbSize = sizeof(request);
  // This flag asks for the process handle in hProcess, which the caller then owns and closes.
  request.fMask = SEE_MASK_NOCLOSEPROCESS;
  request.lpVerb = LV_WIDE("runas");
  request.lpFile = LV_WIDE("C:\\Apps\\host.exe");
  request.lpParameters = LV_WIDE("--flag");
  ASSERT_TRUE(ShellExecuteExW(&request));
  ASSERT_NE(request.hProcess, nullptr);
  // A timeout of zero only polls, so WAIT_OBJECT_0 means the handle was signalled by the time the
  // request returned.
  EXPECT_EQ(WaitForSingleObject(request.hProcess, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(CloseHandle(request.hProcess));

  // Only the structure size changes, so the refusal can be put down to it alone.
  request.cbSize = 0;
  EXPECT_FALSE(ShellExecuteExW(&request));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  auto calls = winsim::shell::execute_calls();
  ASSERT_EQ(calls.size(), 1u) << "a malformed request never reaches the shell";
  EXPECT_EQ(calls[0].file, "C:\\Apps\\host.exe");
  EXPECT_EQ(calls[0].parameters, "--flag");
  winsim::reset_all();
}
