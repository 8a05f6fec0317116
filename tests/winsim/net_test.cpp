/**
 * @file tests/winsim/net_test.cpp
 * @brief Windows Sockets' start-up count and GetHostNameW of the substitute.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <winsim/core.h>
#include <winsim/net.h>
#include <winsock2.h>

namespace {

  // Uses no fixture, because it has to begin with Windows Sockets not started. It ends its own
  // uses, so the count is back at 0 for the tests after it.
  TEST(winsim_winsock, the_host_name_needs_windows_sockets_started) {
    WCHAR name[256];
    EXPECT_EQ(SOCKET_ERROR, GetHostNameW(name, 256));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());

    // Counted uses: the name stays available until the last one ends.
    WSADATA winsock {};
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &winsock));
    EXPECT_EQ(MAKEWORD(2, 2), winsock.wVersion);
    // The count goes to 2 here, then to 1, where the name is still available, and to 0, where it
    // is not.
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &winsock));
    EXPECT_EQ(0, WSACleanup());
    EXPECT_EQ(0, GetHostNameW(name, 256));
    EXPECT_EQ(0, WSACleanup());
    EXPECT_EQ(SOCKET_ERROR, GetHostNameW(name, 256));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());

    EXPECT_EQ(SOCKET_ERROR, WSACleanup());
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
    // Without a place for the result the start fails and is not counted, so the host name stays
    // unavailable.
    EXPECT_EQ(WSAEFAULT, WSAStartup(MAKEWORD(2, 2), nullptr));
    EXPECT_EQ(SOCKET_ERROR, GetHostNameW(name, 256));
  }

  // Holds one use of Windows Sockets for the length of each test, as GetHostNameW fails without
  // it. The reset afterwards drops a name set by the test.
  class winsim_host_name: public testing::Test {
  protected:
    void SetUp() override {
      WSADATA winsock {};
      ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &winsock));
    }

    void TearDown() override {
      WSACleanup();
      winsim::reset_all();
    }
  };

  TEST_F(winsim_host_name, reports_the_machine_name_by_default) {
    // The extra zeroed element keeps the name terminated even when it fills all HOST_NAME_MAX
    // characters.
    char linux_name[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(0, gethostname(linux_name, HOST_NAME_MAX));
    WCHAR name[256];
    ASSERT_EQ(0, GetHostNameW(name, 256));
    std::string expected = linux_name;
    EXPECT_EQ(std::u16string(expected.begin(), expected.end()), std::u16string(name));
  }

  TEST_F(winsim_host_name, reports_a_set_name_in_utf16) {
    // The two bytes are the UTF-8 form of U+00FC and must come out as a single UTF-16 unit.
    winsim::net::set_host_name("wohnzimmer-\xC3\xBC");
    WCHAR name[256];
    ASSERT_EQ(0, GetHostNameW(name, 256));
    EXPECT_EQ(u"wohnzimmer-\u00fc", std::u16string(name));
  }

  TEST_F(winsim_host_name, failures_are_socket_errors) {
    winsim::net::set_host_name("studio");
    WCHAR name[256];
    // The name has six characters and needs a seventh unit for the terminator, so 6 fails and 7 is
    // just enough.
    EXPECT_EQ(SOCKET_ERROR, GetHostNameW(name, 6));  // no room for the terminator
    EXPECT_EQ(WSAEFAULT, WSAGetLastError());
    EXPECT_EQ(0, GetHostNameW(name, 7));

    // Windows Sockets are started by the fixture, so this error can only be the injected one.
    winsim::fail_next("GetHostNameW", WSANOTINITIALISED);
    EXPECT_EQ(SOCKET_ERROR, GetHostNameW(name, 256));
    EXPECT_EQ(WSANOTINITIALISED, WSAGetLastError());
  }

}  // namespace
