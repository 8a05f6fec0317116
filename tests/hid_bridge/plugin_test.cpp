/**
 * @file tests/hid_bridge/plugin_test.cpp
 * @brief The inputshim plug-in over the substitute's WinUHid driver: the
 *        device it creates, its failures and last errors, the report check
 *        on every send, its entry point; and the built library's exports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include <winsim/core.h>
#include <winsim/modules.h>
#include <winsim/winuhid.h>

#include "hid_bridge/inputshim.h"
#include "tests/support/child_run.h"
#include "tests/support/temp_folder.h"

using report_t = std::vector<std::uint8_t>;

namespace {
  // Turns text such as "01 FF" into {0x01, 0xFF}. Reading stops at the first token that is not
  // hex, so a typo shortens the result instead of failing, and a value above FF would lose its
  // high bits in the cast.
  report_t bytes_of(const std::string &hex) {
    std::istringstream in {hex};
    report_t bytes;
    // Wider than a byte on purpose: extracting into a std::uint8_t would read one character and
    // ignore std::hex.
    unsigned value;
    while (in >> std::hex >> value) {
      bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
  }

  /** The descriptor item by item, each with the offset it must start at. */
  report_t expected_descriptor() {
    // One run of descriptor bytes with its start offset, which is the summed length of the rows
    // before it: 24 bytes, then 21, so the third row starts at 45.
    struct item_t {
      std::size_t offset;
      const char *bytes;
    };
    const item_t items[] = {
      {0, "05 01 09 06 A1 01 85 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02"},
      {24, "75 08 95 01 81 03 19 00 29 65 15 00 25 65 75 08 95 06 81 00 C0"},
      {45, "05 01 09 02 A1 01 85 02 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 75 01 95 05 81 02"},
      {73, "75 03 95 01 81 03 05 01 09 30 09 31 16 01 80 26 FF 7F 75 10 95 02 81 06"},
      {97, "09 38 15 81 25 7F 75 08 95 01 81 06 05 0C 0A 38 02 81 06 C0 C0"},
      {118, "05 01 09 02 A1 01 85 03 09 01 A1 00 05 09 19 01 29 05 15 00 25 01 75 01 95 05 81 02"},
      {146, "75 03 95 01 81 03 05 01 09 30 09 31 15 00 26 FF 7F 75 10 95 02 81 02"},
      {169, "09 38 15 81 25 7F 75 08 95 01 81 06 05 0C 0A 38 02 81 06 C0 C0"},
    };
    report_t descriptor;
    for (const auto &item : items) {
      // Checked before the row is appended, so a byte lost or doubled in one row shows up at the
      // offset of the next. The last row has no successor; its end (169 + 21 = 190) is covered by
      // the size check in the open test.
      EXPECT_EQ(item.offset, descriptor.size());
      const auto item_bytes = bytes_of(item.bytes);
      descriptor.insert(descriptor.end(), item_bytes.begin(), item_bytes.end());
    }
    return descriptor;
  }

  // Resets the substitute on both sides of each test. The tests index devices() from 0 and compare
  // exact live counts, so a device, a driver setting or a pending failure left by another test
  // would break them.
  class hid_bridge_plugin: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
    }

    // Passes the vector's own size as the length, so a report of the wrong length is tested simply
    // by giving more or fewer bytes.
    BOOL send(void *device, const report_t &report) {
      return VkWinUHidSend(device, report.data(), static_cast<std::uint32_t>(report.size()));
    }
  };
}  // namespace

TEST_F(hid_bridge_plugin, open_creates_and_starts_the_composite_device_and_close_destroys_it) {
  void *device = VkWinUHidOpen();
  ASSERT_NE(nullptr, device);
  auto devices = winsim::winuhid::devices();
  ASSERT_EQ(1u, devices.size());
  const auto &created = devices[0];
  EXPECT_EQ(0, created.event_mask);
  EXPECT_EQ(0, created.vendor_id);
  EXPECT_EQ(0, created.product_id);
  EXPECT_EQ(1, created.version_number);
  // Compared ahead of the contents so that a wrong length is reported as a plain number.
  EXPECT_EQ(190u, created.report_descriptor.size());
  EXPECT_EQ(expected_descriptor(), created.report_descriptor);
  EXPECT_EQ(GUID {}, created.container_id);
  EXPECT_FALSE(created.has_instance_id);
  EXPECT_FALSE(created.has_hardware_ids);
  // The bitwise OR is 0 only when all three overrides are 0.
  EXPECT_EQ(0, created.length_overrides[0] | created.length_overrides[1] | created.length_overrides[2]);
  EXPECT_TRUE(created.started);
  EXPECT_FALSE(created.started_with_callback);
  EXPECT_FALSE(created.destroyed);
  EXPECT_EQ(1, winsim::winuhid::live_devices());

  VkWinUHidClose(device);
  // Asks for the list again because the one above was taken before the close. A destroyed device
  // keeps its entry, so index 0 is still valid.
  EXPECT_TRUE(winsim::winuhid::devices()[0].destroyed);
  EXPECT_EQ(0, winsim::winuhid::live_devices());
}

TEST_F(hid_bridge_plugin, each_open_is_a_device_of_its_own) {
  void *first = VkWinUHidOpen();
  void *second = VkWinUHidOpen();
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_TRUE(send(second, {2, 1, 0, 0, 0, 0, 0, 0}));
  VkWinUHidClose(first);
  EXPECT_EQ(1, winsim::winuhid::live_devices());
  EXPECT_TRUE(send(second, {2, 0, 0, 0, 0, 0, 0, 0}));
  // The second device must hold both reports, one sent before and one after the first was closed,
  // and the first must hold none: neither sends nor a close cross over between devices.
  const auto devices = winsim::winuhid::devices();
  EXPECT_TRUE(devices[0].reports.empty());
  EXPECT_EQ(2u, devices[1].reports.size());
  VkWinUHidClose(second);
  EXPECT_EQ(0, winsim::winuhid::live_devices());
}

TEST_F(hid_bridge_plugin, failed_open_leaves_no_device_and_the_error_of_the_failed_step) {
  // Without the driver the client library cannot create the device.
  winsim::winuhid::set_driver_installed(false, ERROR_NOT_FOUND);
  // Cleared so that the check below cannot pass on an error left by an earlier call.
  SetLastError(0);
  EXPECT_EQ(nullptr, VkWinUHidOpen());
  EXPECT_EQ(DWORD {ERROR_NOT_FOUND}, GetLastError());
  EXPECT_TRUE(winsim::winuhid::devices().empty());

  // A start that fails: the created device is destroyed, start's error stays.
  winsim::winuhid::set_driver_installed(true);
  winsim::fail_next("WinUHidStartDevice", ERROR_GEN_FAILURE);
  EXPECT_EQ(nullptr, VkWinUHidOpen());
  EXPECT_EQ(DWORD {ERROR_GEN_FAILURE}, GetLastError());
  // One entry only: the attempt without a driver recorded none, while the device that failed to
  // start stays listed as destroyed.
  const auto devices = winsim::winuhid::devices();
  ASSERT_EQ(1u, devices.size());
  EXPECT_FALSE(devices[0].started);
  EXPECT_TRUE(devices[0].destroyed);
  EXPECT_EQ(0, winsim::winuhid::live_devices());
}

TEST_F(hid_bridge_plugin, send_writes_exactly_the_reports_the_descriptor_allows) {
  struct case_t {
    const char *name;
    const char *report;
    bool accepted;
  };
  // Most rows come in pairs on either side of a limit. The 16-bit coordinates are low byte first:
  // "01 80" is 0x8001, or -32767, and passes, while "00 80" is 0x8000, or -32768, and is refused.
  // In the same way 65 is usage 101 and 66 is usage 102.
  const case_t cases[] = {
    {"keyboard with any modifier byte", "01 FF 00 04 00 00 00 00 00", true},
    {"keyboard with a reserved byte", "01 FF 01 04 00 00 00 00 00", false},
    {"keyboard usage 101", "01 00 00 00 00 00 00 00 65", true},
    {"keyboard usage 102 in the first slot", "01 00 00 66 00 00 00 00 00", false},
    {"keyboard usage 102 in the last slot", "01 00 00 00 00 00 00 00 66", false},
    {"keyboard of 8 bytes", "01 00 00 00 00 00 00 00", false},
    {"mouse of 9 bytes", "02 00 00 00 00 00 00 00 00", false},
    {"relative X -32767", "02 00 01 80 00 00 00 00", true},
    {"relative X -32768", "02 00 00 80 00 00 00 00", false},
    {"relative Y -32768", "02 00 00 00 00 80 00 00", false},
    {"relative X 0x80", "02 00 80 00 00 00 00 00", true},
    {"absolute X 32767", "03 00 FF 7F 00 00 00 00", true},
    {"absolute X 32768", "03 00 00 80 00 00 00 00", false},
    {"absolute Y 0xFFFF", "03 00 00 00 FF FF 00 00", false},
    {"buttons 1 to 5", "02 1F 00 00 00 00 00 00", true},
    {"a sixth button", "03 20 00 00 00 00 00 00", false},
    {"wheel and pan -127", "02 00 00 00 00 00 81 81", true},
    {"wheel -128", "02 00 00 00 00 00 80 00", false},
    {"pan -128", "03 00 00 00 00 00 00 80", false},
    {"report id 0", "00 00 00 00 00 00 00 00", false},
    {"report id 4", "04 00 00 00 00 00 00 00", false},
  };
  // One device serves all the cases, so a refused report must also leave it able to accept the
  // next one.
  void *device = VkWinUHidOpen();
  ASSERT_NE(nullptr, device);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = bytes_of(c.report);
    SetLastError(0);
    const BOOL result = send(device, report);
    // Taken in every round, refused or not, so each case sees only what its own send wrote.
    const auto written = winsim::winuhid::take_reports();
    if (c.accepted) {
      EXPECT_TRUE(result);
      // Exactly one write, with the bytes unchanged.
      EXPECT_EQ(std::vector<report_t> {report}, written);
    } else {
      EXPECT_FALSE(result);
      EXPECT_EQ(DWORD {ERROR_INVALID_PARAMETER}, GetLastError());
      EXPECT_TRUE(written.empty());
    }
  }
  VkWinUHidClose(device);
}

TEST_F(hid_bridge_plugin, send_refuses_what_is_no_report_and_passes_on_a_failed_write) {
  void *device = VkWinUHidOpen();
  ASSERT_NE(nullptr, device);
  // A valid report, so each case below is refused for its one bad argument and not for its
  // contents.
  const report_t released {1, 0, 0, 0, 0, 0, 0, 0, 0};
  struct case_t {
    const char *name;
    void *device;
    const std::uint8_t *report;
    std::uint32_t length;
  };
  const case_t refused[] = {
    {"null device", nullptr, released.data(), 9},
    {"null report", device, nullptr, 9},
    {"length 0", device, released.data(), 0},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(VkWinUHidSend(c.device, c.report, c.length));
    EXPECT_EQ(DWORD {ERROR_INVALID_PARAMETER}, GetLastError());
  }
  EXPECT_TRUE(winsim::winuhid::take_reports().empty());

  // Fails a single write. The error differs from the ERROR_INVALID_PARAMETER of a refused report,
  // which shows that the driver's own error gets through, and the repeated send shows that the
  // failure does not stick.
  winsim::fail_next("WinUHidSubmitInputReport", ERROR_NOT_FOUND);
  EXPECT_FALSE(send(device, released));
  EXPECT_EQ(DWORD {ERROR_NOT_FOUND}, GetLastError());
  EXPECT_TRUE(send(device, released));
  VkWinUHidClose(device);
}

TEST_F(hid_bridge_plugin, close_ignores_a_null_device) {
  void *device = VkWinUHidOpen();
  VkWinUHidClose(nullptr);
  EXPECT_EQ(1, winsim::winuhid::live_devices());
  VkWinUHidClose(device);
}

TEST_F(hid_bridge_plugin, entry_point_turns_off_thread_notifications_on_process_attach_only) {
  // The fixture's address merely serves as a recognizable non-null handle; no module is loaded
  // there.
  auto *module = reinterpret_cast<HINSTANCE>(this);
  for (DWORD reason : {DWORD {DLL_PROCESS_ATTACH}, DWORD {DLL_THREAD_ATTACH}, DWORD {DLL_THREAD_DETACH}, DWORD {DLL_PROCESS_DETACH}}) {
    SCOPED_TRACE(reason);
    EXPECT_TRUE(DllMain(module, reason, nullptr));
  }
  // Four calls must leave exactly one entry, the one from the process attach.
  EXPECT_EQ(std::vector<HMODULE> {module}, winsim::modules::thread_library_calls_disabled());
}

TEST(hid_bridge_plugin_library, defines_exactly_its_three_entry_points_for_others) {
  test_support::temp_folder_t captures;
  // Lists only dynamic symbols the library itself defines, so functions it imports do not count.
  const auto run = test_support::run_to_end({"nm", "-D", "--defined-only", "--format=posix", INPUTSHIM_PLUGIN}, {}, captures.path());
  ASSERT_EQ(0, run.exit_code) << run.err;
  std::istringstream lines {run.out};
  std::vector<std::string> names;
  // Each line starts with name and type; getline drops the rest so that the next read begins at a
  // new name.
  for (std::string name, type, rest; lines >> name >> type && std::getline(lines, rest);) {
    names.push_back(name);
  }
  // The order matters here: nm sorts by name by default.
  EXPECT_EQ(std::vector<std::string>({"VkWinUHidClose", "VkWinUHidOpen", "VkWinUHidSend"}), names);
}

TEST(hid_bridge_plugin_library, resolves_its_entry_points_by_name_through_the_loader_but_not_its_dll_main) {
  // The braces compile only where WCHAR is char16_t, the element type of u16string().
  const auto path = std::basic_string<WCHAR> {std::filesystem::path {INPUTSHIM_PLUGIN}.u16string()};
  HMODULE library = LoadLibraryExW(path.c_str(), nullptr, 0);
  ASSERT_NE(nullptr, library);
  for (const char *name : {"VkWinUHidOpen", "VkWinUHidSend", "VkWinUHidClose"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(nullptr, GetProcAddress(library, name));
  }
  // Both lookups must fail although the functions exist in the code: the first is called directly
  // in the test above. A C++ function has to be looked up by its mangled name, since
  // GetProcAddress matches the exact symbol.
  for (const char *name : {"DllMain", "_ZN13vendrakel_hid15validate_reportEPKhm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(nullptr, GetProcAddress(library, name));
  }
  EXPECT_TRUE(FreeLibrary(library));
}
