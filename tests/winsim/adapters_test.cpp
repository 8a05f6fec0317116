/**
 * @file tests/winsim/adapters_test.cpp
 * @brief GetAdaptersAddresses and inet_ntop of the substitute.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <winsim/core.h>
#include <winsim/iphlp.h>

namespace {

  // Reads the substitute's adapter list as a Windows program would and compares it with what was
  // set. `read_adapters` walks the linked list in the caller's buffer and copies it into plain
  // values, which stay valid after the buffer is gone and compare with `==`. The fixture's tests
  // cover layout, family filter, buffer size, failures and the machine's own loopback. Settings
  // and injected failures are global to the substitute, so the fixture resets them after each
  // test. Address text is checked separately on `inet_ntop`.
  struct seen_address_t {
    ADDRESS_FAMILY family;
    std::string text;
    ULONG scope_id;

    bool operator==(const seen_address_t &) const = default;
  };

  struct seen_adapter_t {
    std::string name;
    std::vector<BYTE> physical_address;
    std::vector<seen_address_t> unicast;
  };

  // Any family other than AF_INET6 is read as IPv4. The buffer has the IPv6 length, which is
  // enough for both. The scope is not part of the text, so `read_adapters` takes it from the
  // address structure.
  std::string address_text(const SOCKET_ADDRESS &address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.lpSockaddr->sa_family == AF_INET6) {
      auto *v6 = reinterpret_cast<const SOCKADDR_IN6 *>(address.lpSockaddr);
      return inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    }
    auto *v4 = reinterpret_cast<const SOCKADDR_IN *>(address.lpSockaddr);
    return inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
  }

  /** Calls GetAdaptersAddresses the way Windows code does: size first, then the list. */
  ULONG read_adapters(ULONG family, std::vector<seen_adapter_t> &adapters) {
    ULONG size = 0;
    auto result = GetAdaptersAddresses(family, 0, nullptr, nullptr, &size);
    // A query without a buffer answers "overflow" when there is something to list. Any other
    // result is final and goes to the caller, as with an empty adapter list.
    if (result != ERROR_BUFFER_OVERFLOW) {
      return result;
    }
    // Eight-byte elements give the structures the alignment they need, and the extra one makes up
    // for the division rounding down: 100 bytes give 12 + 1 elements, or 104 bytes.
    std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
    result = GetAdaptersAddresses(family, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    if (result != NO_ERROR) {
      return result;
    }
    // The names, addresses and links are reached through pointers that must not be used once
    // `buffer` is gone, so everything is copied out here.
    for (auto *adapter = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); adapter; adapter = adapter->Next) {
      seen_adapter_t seen {adapter->AdapterName, {adapter->PhysicalAddress, adapter->PhysicalAddress + adapter->PhysicalAddressLength}, {}};
      for (auto *unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
        ULONG scope = 0;
        if (unicast->Address.lpSockaddr->sa_family == AF_INET6) {
          scope = reinterpret_cast<const SOCKADDR_IN6 *>(unicast->Address.lpSockaddr)->sin6_scope_id;
          EXPECT_EQ(unicast->Address.iSockaddrLength, static_cast<INT>(sizeof(SOCKADDR_IN6)));
        } else {
          EXPECT_EQ(unicast->Address.iSockaddrLength, static_cast<INT>(sizeof(SOCKADDR_IN)));
        }
        seen.unicast.push_back({unicast->Address.lpSockaddr->sa_family, address_text(unicast->Address), scope});
      }
      // Adds to what the caller passed in; a caller that reads twice clears the vector in between.
      adapters.push_back(std::move(seen));
    }
    return NO_ERROR;
  }

  class winsim_adapters: public testing::Test {
  protected:
    void TearDown() override {
      winsim::reset_all();
    }
  };

  TEST_F(winsim_adapters, set_adapters_are_laid_out_as_a_linked_list) {
    // The "%7" suffix is expected back as scope 7 beside the plain text "fe80::1"; addresses
    // without a suffix have scope 0.
    winsim::iphlp::set_adapters({
      {"lo", {}, {"127.0.0.1", "::1"}},
      {"eth0", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}, {"192.168.1.20", "fe80::1%7", "2001:db8::5"}},
    });

    std::vector<seen_adapter_t> adapters;
    ASSERT_EQ(read_adapters(AF_UNSPEC, adapters), static_cast<ULONG>(NO_ERROR));
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].name, "lo");
    EXPECT_TRUE(adapters[0].physical_address.empty());
    EXPECT_EQ(adapters[0].unicast, (std::vector<seen_address_t> {{AF_INET, "127.0.0.1", 0}, {AF_INET6, "::1", 0}}));
    EXPECT_EQ(adapters[1].physical_address, (std::vector<BYTE> {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
    EXPECT_EQ(adapters[1].unicast,
              (std::vector<seen_address_t> {{AF_INET, "192.168.1.20", 0}, {AF_INET6, "fe80::1", 7}, {AF_INET6, "2001:db8::5", 0}}));

    adapters.clear();
    // The family filters the addresses, not the adapters: both entries remain, and "eth0" is left
    // with its single IPv4 address.
    ASSERT_EQ(read_adapters(AF_INET, adapters), static_cast<ULONG>(NO_ERROR));
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[1].unicast, (std::vector<seen_address_t> {{AF_INET, "192.168.1.20", 0}}));
  }

  TEST_F(winsim_adapters, a_buffer_one_byte_short_asks_for_the_full_size) {
    winsim::iphlp::set_adapters({{"eth0", {1, 2, 3, 4, 5, 6}, {"10.1.2.3"}}});
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    // The size has to cover more than the structure itself, since the addresses and names lie in
    // the same buffer.
    ASSERT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));

    std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
    // The buffer is really large enough; only the size that is passed claims one byte less. The
    // call has to refuse on that claim and write the full size back.
    ULONG short_size = size - 1;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &short_size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(short_size, size);
  }

  TEST_F(winsim_adapters, failures_reach_the_caller) {
    std::vector<seen_adapter_t> adapters;
    // The size query already reports that there is no data, so `read_adapters` returns before it
    // allocates anything.
    winsim::iphlp::set_adapters({});
    EXPECT_EQ(read_adapters(AF_UNSPEC, adapters), static_cast<ULONG>(ERROR_NO_DATA));

    winsim::fail_next("GetAdaptersAddresses", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(read_adapters(AF_UNSPEC, adapters), static_cast<ULONG>(ERROR_NOT_ENOUGH_MEMORY));

    // Clears the empty list set above, so that the two errors below come from the arguments alone:
    // a family the call does not take, and a missing size pointer.
    winsim::reset_all();
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(5, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  }

  TEST_F(winsim_adapters, machine_loopback_has_no_physical_address) {
    std::vector<seen_adapter_t> adapters;
    ASSERT_EQ(read_adapters(AF_INET, adapters), static_cast<ULONG>(NO_ERROR));
    bool loopback_seen = false;
    for (const auto &adapter : adapters) {
      for (const auto &address : adapter.unicast) {
        if (address.text == "127.0.0.1") {
          loopback_seen = true;
          EXPECT_TRUE(adapter.physical_address.empty()) << adapter.name;
        }
      }
    }
    EXPECT_TRUE(loopback_seen);
  }

  TEST(winsim_inet_ntop, writes_numeric_text_in_windows_numbering) {
    char text[INET6_ADDRSTRLEN] = {};
    IN_ADDR v4 {};
    // Address bytes are stored in the order in which they are written, so this needs no byte
    // swapping. The IPv6 address below is filled the same way, and its zero bytes in between
    // shrink to "::".
    v4.S_un.S_un_b = {192, 168, 0, 1};
    EXPECT_STREQ(inet_ntop(AF_INET, &v4, text, INET_ADDRSTRLEN), "192.168.0.1");

    IN6_ADDR v6 {};
    v6.u.Byte[0] = 0xfe;
    v6.u.Byte[1] = 0x80;
    v6.u.Byte[15] = 0x01;
    EXPECT_STREQ(inet_ntop(AF_INET6, &v6, text, sizeof(text)), "fe80::1");

    EXPECT_EQ(inet_ntop(AF_INET6, &v6, text, 7), nullptr);  // needs 8 with the terminator
    // Has to be read right after the failed call, because a later call may replace the thread's
    // last error.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(inet_ntop(10, &v6, text, sizeof(text)), nullptr);  // Linux's AF_INET6 is no Windows family
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  }

}  // namespace
