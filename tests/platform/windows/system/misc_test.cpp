/**
 * @file tests/platform/windows/system/misc_test.cpp
 * @brief The MAC address of a local address, thread names and socket
 *        address texts, over the substitute's adapters and thread
 *        descriptions.
 */
#include <array>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include <windows.h>
#include <winsim/core.h>
#include <winsim/iphlp.h>
#include <winsim/modules.h>
#include <winsim/threads.h>

#include "src/platform/common.h"
#include "src/platform/windows/system/misc.h"
#include "tests/support/log_capture.h"

namespace {
  class mac_address_test: public testing::Test {
  protected:
    void SetUp() override {
      // The loopback adapter has no physical address, and eth0 owns both IPv4 and IPv6 addresses.
      // The values include a letter digit and leading zeros, so the letter case and the two-digit
      // padding of the text can be checked.
      winsim::iphlp::set_adapters({
        {"lo", {}, {"127.0.0.1", "::1"}},
        {"eth0", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}, {"192.168.1.20", "fe80::1%7", "2001:db8::5"}},
        {"wlan0", {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}, {"10.0.0.7"}},
      });
    }

    void TearDown() override {
      winsim::reset_all();
    }
  };

  TEST(config_dir, is_config_beside_the_program_however_deep_it_lies) {
    const std::u16string short_folder = u"/opt/host";
    // With "/host.exe" the path comes to 314 characters, beyond the 260 of MAX_PATH, so a lookup
    // with a fixed buffer of that size would cut it short.
    const std::u16string deep_folder = u"/opt/" + std::u16string(300, u'd');
    for (const auto &folder : {short_folder, deep_folder}) {
      winsim::modules::set_program_path(folder + u"/host.exe");
      EXPECT_EQ(platf::config_dir(), std::filesystem::path(folder) / "config");
    }
    // This test has no fixture, so it must put the process-wide program path back itself.
    winsim::reset_all();
  }

  TEST_F(mac_address_test, owner_of_the_address_gives_its_lower_case_mac) {
    EXPECT_EQ(platf::get_mac_address("192.168.1.20"), "01:23:45:67:89:ab");
    EXPECT_EQ(platf::get_mac_address("2001:db8::5"), "01:23:45:67:89:ab");
    EXPECT_EQ(platf::get_mac_address("10.0.0.7"), "00:0a:0b:0c:0d:0e");
  }

  TEST_F(mac_address_test, unowned_loopback_or_unreadable_gives_zeros_with_warning) {
    struct case_t {
      const char *address;
      const char *why;
    };
    // Each address fails for a different reason. The scoped one does belong to eth0 as configured,
    // but the text it is compared with has no "%7", so it does not match.
    const case_t cases[] = {
      {"127.0.0.1", "loopback has no physical address"},
      {"192.168.1.21", "no adapter owns it"},
      {"fe80::1%7", "the system's text carries no scope"},
      {"0.0.0.0", "the any-address"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.why);
      // A new capture for each case, so a warning from an earlier address cannot satisfy the
      // check.
      test_support::log_capture_t log;
      EXPECT_EQ(platf::get_mac_address(c.address), "00:00:00:00:00:00");
      EXPECT_TRUE(log.contains(std::string("Warning: Unable to find MAC address for ") + c.address + "\n"));
    }

    // This address is found when the adapter list can be read, so the zeros here come from the
    // failed query alone.
    winsim::fail_next("GetAdaptersAddresses", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(platf::get_mac_address("192.168.1.20"), "00:00:00:00:00:00");
  }

  // Uses a thread of its own so that the test's thread keeps its name. The join comes before the
  // result is read, which makes the write to it visible here.
  std::string name_of_thread_named(const std::string &name) {
    std::string seen;
    std::thread named([&] {
      platf::set_thread_name(name);
      char linux_name[16] {};
      pthread_getname_np(pthread_self(), linux_name, sizeof(linux_name));
      seen = linux_name;
    });
    named.join();
    return seen;
  }

  TEST(thread_name_test, names_the_calling_thread_and_logs_a_refusal) {
    EXPECT_EQ(name_of_thread_named("nvhttp::47984"), "nvhttp::47984");

    test_support::log_capture_t log;
    // The code is passed unsigned but logged as a signed HRESULT, so the expected text holds
    // -2147467259.
    winsim::fail_next("SetThreadDescription", static_cast<DWORD>(E_FAIL));
    EXPECT_NE(name_of_thread_named("refused"), "refused");
    EXPECT_TRUE(log.contains("Error: SetThreadDescription failed: " + std::to_string(static_cast<HRESULT>(E_FAIL)) + "\n"));
  }
  TEST(thread_priority_test, levels_map_one_below_and_refusals_are_logged) {
    struct case_t {
      platf::thread_level_e level;
      int windows_priority;
    };
    // Runs on a separate thread so that the test runner's own priority is left alone.
    std::thread worker([] {
      // The order matters: the last level leaves the thread at THREAD_PRIORITY_HIGHEST, which the
      // unknown-level check below expects to find unchanged. The critical level stops there and
      // does not reach time-critical priority.
      for (auto [level, windows_priority] : {
             case_t {platf::thread_level_e::low, THREAD_PRIORITY_BELOW_NORMAL},
             case_t {platf::thread_level_e::normal, THREAD_PRIORITY_NORMAL},
             case_t {platf::thread_level_e::high, THREAD_PRIORITY_ABOVE_NORMAL},
             case_t {platf::thread_level_e::critical, THREAD_PRIORITY_HIGHEST},
           }) {
        platf::set_thread_priority(level);
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), windows_priority);
      }

      test_support::log_capture_t log;
      platf::set_thread_priority(static_cast<platf::thread_level_e>(4));
      EXPECT_TRUE(log.contains("Error: Unknown thread priority: 4\n"));
      EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST) << "an unknown level changes nothing";

      winsim::fail_next("SetThreadPriority", ERROR_ACCESS_DENIED);
      platf::set_thread_priority(platf::thread_level_e::low);
      // The message gives the Windows priority that was asked for, -1 for below normal, and then
      // the error number 5.
      EXPECT_TRUE(log.contains("Warning: Unable to set thread priority to -1: 5\n"));
    });
    worker.join();
  }

  TEST(utf8_to_wide_test, converts_text_and_reports_which_step_refused_it) {
    test_support::log_capture_t log;
    EXPECT_TRUE(platf::utf8_to_wide("").empty());
    // The bytes C3 A9 are one character: 3 * 64 + 41 = 233, or E9. Three input bytes therefore
    // become two UTF-16 units.
    EXPECT_EQ(platf::utf8_to_wide("h\xC3\xA9"), (std::basic_string<WCHAR> {u'h', u'\u00E9'}));
    EXPECT_EQ(log.text(), "");

    // 28 is not a continuation byte, so the sequence is invalid and is refused when the size is
    // asked for. The result is empty, as it is for empty input; only the log tells the two apart.
    EXPECT_TRUE(platf::utf8_to_wide("\xC3\x28").empty());
    EXPECT_NE(log.text().find("Error: Failed to get UTF-16 buffer size: "), std::string::npos);
  }

  /** A socket address record as Windows lays it out: family, big-endian port, then the address at `address_offset`. */
  std::array<std::uint8_t, 28> socket_record(std::uint16_t family, std::uint16_t port, std::size_t address_offset, std::initializer_list<std::uint8_t> address) {
    // Starts zeroed, so bytes not written below read as zero. The offset plus the address must fit
    // in 28 bytes; the IPv6 case uses 8 + 16 = 24.
    std::array<std::uint8_t, 28> record {};
    record[0] = static_cast<std::uint8_t>(family);
    record[1] = static_cast<std::uint8_t>(family >> 8);
    // High byte first, unlike the family above: 47998 is BB7E, stored as BB then 7E.
    record[2] = static_cast<std::uint8_t>(port >> 8);
    record[3] = static_cast<std::uint8_t>(port);
    std::copy(address.begin(), address.end(), record.begin() + static_cast<std::ptrdiff_t>(address_offset));
    return record;
  }

  TEST(sockaddr_text_test, reads_the_address_and_port_by_layout) {
    struct case_t {
      const char *name;
      std::array<std::uint8_t, 28> record;
      std::uint16_t port;
      std::string text;
    };
    // The families are Windows numbers: 23 is IPv6 there, whereas Linux uses 10. The last record
    // holds a readable address and port, yet gives port 0 and empty text because its family is
    // neither of the two.
    const case_t cases[] = {
      {"IPv4", socket_record(2, 47998, 4, {192, 168, 1, 20}), 47998, "192.168.1.20"},
      {"IPv6 without brackets or scope", socket_record(23, 47998, 8, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 47998, "fe80::1"},
      {"another family", socket_record(1, 47998, 4, {192, 168, 1, 20}), 0, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // No length goes with the pointer, so the family field alone decides how the record is read.
      const auto *address = reinterpret_cast<const sockaddr *>(c.record.data());
      EXPECT_EQ(c.text, platf::sockaddr_to_string(address));
      EXPECT_EQ(std::make_pair(c.port, c.text), platf::sockaddr_to_endpoint(address));
    }
  }
}  // namespace
