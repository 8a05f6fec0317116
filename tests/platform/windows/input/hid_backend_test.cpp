/**
 * @file tests/platform/windows/input/hid_backend_test.cpp
 * @brief The HID backend's reports byte for byte, the report check, and
 *        opening the plug-in with its failures and last errors.
 */
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

#include <windows.h>
#include <winuser.h>

#include <winsim/core.h>
#include <winsim/modules.h>

#include "hid_bridge/validate_report.h"
#include "src/platform/windows/hid/hid_backend.h"
#include "tests/platform/windows/input/inputshim_folder.h"

using test_support::report_t;

namespace {
  // Builds a keyboard record. With KEYEVENTF_SCANCODE in the flags Windows identifies the key by
  // the scan code, otherwise by the virtual key, so callers pass 0 for the one not in use.
  INPUT key_record(WORD virtual_key, WORD scancode, DWORD flags) {
    INPUT input {};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = scancode;
    input.ki.dwFlags = flags;
    return input;
  }

  // The last argument is the wheel distance or the X button, depending on the flags. A negative
  // distance has to be cast to DWORD by the caller.
  INPUT mouse_record(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD mouse_data = 0) {
    INPUT input {};
    input.type = INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.mouseData = mouse_data;
    input.mi.dwFlags = flags;
    return input;
  }

  // Lays out the 8-byte pointer report: id (2 relative, 3 absolute), buttons, X and Y low byte
  // first, wheel, pan. Going through an unsigned type splits negative values cleanly: -4 is 0xFFFC
  // and becomes 0xFC, 0xFF.
  report_t pointer(std::uint8_t id, std::uint8_t buttons, std::int16_t x, std::int16_t y, std::int8_t wheel = 0, std::int8_t pan = 0) {
    const auto ux = static_cast<std::uint16_t>(x);
    const auto uy = static_cast<std::uint16_t>(y);
    return {id, buttons, static_cast<std::uint8_t>(ux), static_cast<std::uint8_t>(ux >> 8), static_cast<std::uint8_t>(uy), static_cast<std::uint8_t>(uy >> 8), static_cast<std::uint8_t>(wheel), static_cast<std::uint8_t>(pan)};
  }

  // Lays out the 9-byte keyboard report: id 1, modifier bits, a reserved zero, then six key slots
  // from index 3. Callers may pass at most six usages, since the index isn't checked.
  report_t keyboard(std::uint8_t modifiers, std::initializer_list<std::uint8_t> usages) {
    report_t report {1, modifiers, 0, 0, 0, 0, 0, 0, 0};
    std::size_t index = 3;
    for (auto usage : usages) {
      report[index++] = usage;
    }
    return report;
  }

  /** A backend whose reports are recorded instead of sent. */
  class hid_backend_reports: public ::testing::Test {
  protected:
    // Replaces the sender, so no plug-in or device is needed. Returning true tells the backend
    // that the report was delivered.
    void SetUp() override {
      backend.sender = [this](const std::uint8_t *report, std::uint32_t length) {
        sent.emplace_back(report, report + length);
        return true;
      };
    }

    // Holds the backend's own mutex for the whole submit_input call.
    bool submit(const INPUT &input) {
      std::lock_guard lock {backend.mutex()};
      return backend.submit_input(input);
    }

    // Empties the list as it returns it, so a check sees just the reports made since the last one.
    std::vector<report_t> take() {
      return std::exchange(sent, {});
    }

    vendrakel_hid::Backend backend;
    std::vector<report_t> sent;
  };
}  // namespace

// Seven keys don't fit six slots, so all six carry 1, the HID code for rollover. Releasing D
// brings the count back to six, and the real usages return in ascending order although the keys
// were pressed from G down to A.
TEST_F(hid_backend_reports, held_keys_fill_the_array_in_usage_order_and_roll_over) {
  for (WORD letter : {'G', 'F', 'E', 'D', 'C', 'B', 'A'}) {
    ASSERT_TRUE(submit(key_record(letter, 0, 0)));
  }
  EXPECT_EQ(report_t({1, 0, 0, 1, 1, 1, 1, 1, 1}), sent.back());
  ASSERT_TRUE(submit(key_record('D', 0, KEYEVENTF_KEYUP)));
  EXPECT_EQ(keyboard(0, {0x04, 0x05, 0x06, 0x08, 0x09, 0x0A}), sent.back());
}

// Left control is bit 0 and left shift bit 1, which makes 0x03. Right control shares scan code
// 0x1D with left control, and the extended flag alone moves it to bit 4, which makes 0x13.
TEST_F(hid_backend_reports, modifiers_become_bits_of_byte_one) {
  ASSERT_TRUE(submit(key_record(0, 0x2A, KEYEVENTF_SCANCODE)));  // left shift
  ASSERT_TRUE(submit(key_record(0, 0x1D, KEYEVENTF_SCANCODE)));  // left control
  ASSERT_TRUE(submit(key_record(0, 0x1E, KEYEVENTF_SCANCODE)));  // A
  EXPECT_EQ(keyboard(0x03, {0x04}), sent.back());
  ASSERT_TRUE(submit(key_record(0, 0x1D, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY)));  // right control
  EXPECT_EQ(keyboard(0x13, {0x04}), sent.back());
}

TEST_F(hid_backend_reports, records_that_map_to_no_usage_are_rejected_untouched) {
  struct case_t {
    const char *name;
    INPUT record;
    bool accepted;
  };
  const case_t cases[] = {
    {"scan code 0x54 without extended", key_record(0, 0x54, KEYEVENTF_SCANCODE), false},
    {"extended scan code 0x5E", key_record(0, 0x5E, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY), false},
    {"unicode record", key_record(0, 0xE9, KEYEVENTF_UNICODE), false},
    {"volume mute by virtual key", key_record(VK_VOLUME_MUTE, 0, 0), false},
    {"cancel by virtual key", key_record(VK_CANCEL, 0, 0), false},
    {"pause by virtual key", key_record(VK_PAUSE, 0, 0), true},
    {"print screen by virtual key", key_record(VK_SNAPSHOT, 0, 0), true},
    {"left arrow by virtual key", key_record(VK_LEFT, 0, KEYEVENTF_EXTENDEDKEY), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.accepted, submit(c.record));
    // A refused record must send nothing at all, not even a repeat of the current state.
    EXPECT_EQ(c.accepted ? 1u : 0u, take().size());
    // Releases a key that was accepted, so that it isn't still held in the next case's report. The
    // result is ignored because the release of a refused key may be refused as well.
    submit(key_record(c.record.ki.wVk, c.record.ki.wScan, c.record.ki.dwFlags | KEYEVENTF_KEYUP));
    take();
  }
  // Pause is pressed first but comes second in the report: print screen is usage 0x46, pause is
  // 0x48, and the slots are sorted by usage.
  ASSERT_TRUE(submit(key_record(VK_PAUSE, 0, 0)));
  ASSERT_TRUE(submit(key_record(VK_SNAPSHOT, 0, 0)));
  EXPECT_EQ(keyboard(0, {0x46, 0x48}), sent.back());
}

// An axis carries at most 32767 per report, so 70000 goes out as 32767 + 32767 + 4466. A wheel
// detent is 120 units: the first 60 sends a report with no movement and is remembered, and the
// second completes one detent. At -20000 there are 166 whole detents, split into -127 and -39.
TEST_F(hid_backend_reports, large_relative_moves_split_and_wheels_send_whole_detents) {
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_MOVE, 70000, 0)));
  EXPECT_EQ(std::vector<report_t>({pointer(2, 0, 32767, 0), pointer(2, 0, 32767, 0), pointer(2, 0, 4466, 0)}), take());
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_WHEEL, 0, 0, 60)));
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_WHEEL, 0, 0, 60)));
  EXPECT_EQ(std::vector<report_t>({pointer(2, 0, 0, 0, 0), pointer(2, 0, 0, 0, 1)}), take());
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_WHEEL, 0, 0, 600)));
  EXPECT_EQ(std::vector<report_t>({pointer(2, 0, 0, 0, 5)}), take());
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(-20000))));
  EXPECT_EQ(std::vector<report_t>({pointer(2, 0, 0, 0, 0, -127), pointer(2, 0, 0, 0, 0, -39)}), take());
}

// Relative and absolute movement are separate collections with their own button state. A held
// button must be released in the old one before it is pressed in the new one, or it would stay
// down there.
TEST_F(hid_backend_reports, switching_collections_releases_the_old_one_first) {
  constexpr DWORD absolute = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_LEFTDOWN)));
  // The range 0 to 65535 is scaled to 0 to 32767 and rounded down: 32768 * 32767 / 65535 is
  // 16383.75, so Y becomes 16383.
  ASSERT_TRUE(submit(mouse_record(absolute, 65535, 32768)));
  EXPECT_EQ(std::vector<report_t>({pointer(2, 1, 0, 0), pointer(2, 0, 0, 0), pointer(3, 1, 32767, 16383)}), take());
  // Positions outside the range are clamped before scaling: -5 counts as 0 and 70000 as 65535.
  ASSERT_TRUE(submit(mouse_record(absolute, -5, 70000)));
  EXPECT_EQ(std::vector<report_t>({pointer(3, 1, 0, 32767)}), take());
  // The release in the absolute collection repeats the last position, 0 and 32767, so letting go
  // of the button doesn't move the pointer.
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTUP, 3, -4)));
  EXPECT_EQ(std::vector<report_t>({pointer(3, 0, 0, 32767), pointer(2, 0, 3, -4)}), take());
  // The X buttons are bits 0x10 and 0x08, and the second press must keep the first, which gives
  // 0x18.
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_XDOWN, 0, 0, XBUTTON2)));
  ASSERT_TRUE(submit(mouse_record(MOUSEEVENTF_XDOWN, 0, 0, XBUTTON1)));
  EXPECT_EQ(pointer(2, 0x18, 0, 0), take().back());
}

// The cases sit on both sides of each limit. A value such as -32768 fits its 16 bits but lies
// outside the range of -32767 to 32767, so having the right length isn't enough.
TEST(hid_backend_validate, exactly_the_descriptor_ranges) {
  struct case_t {
    const char *name;
    report_t report;
    bool valid;
  };
  const case_t cases[] = {
    {"all-released keyboard", keyboard(0, {}), true},
    {"keyboard usage 101", keyboard(0xFF, {101}), true},
    {"keyboard usage 102", keyboard(0, {102}), false},
    {"keyboard reserved byte set", {1, 0, 1, 0, 0, 0, 0, 0, 0}, false},
    {"keyboard of 8 bytes", {1, 0, 0, 0, 0, 0, 0, 0}, false},
    {"relative -32767", pointer(2, 0x1F, -32767, -32767, -127, 127), true},
    {"relative X -32768", pointer(2, 0, -32768, 0), false},
    {"relative Y -32768", pointer(2, 0, 0, -32768), false},
    {"button 6", pointer(2, 0x20, 0, 0), false},
    {"wheel -128", pointer(2, 0, 0, 0, -128), false},
    {"pan -128", pointer(3, 0, 0, 0, 0, -128), false},
    {"absolute 32767", pointer(3, 0, 32767, 32767), true},
    {"absolute negative", pointer(3, 0, -1, 0), false},
    {"report id 0", {0, 0, 0, 0, 0, 0, 0, 0}, false},
    {"empty", {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector may return a null or a non-null pointer from data(), so null is passed
    // explicitly to make that case the same everywhere.
    EXPECT_EQ(c.valid, vendrakel_hid::validate_report(c.report.empty() ? nullptr : c.report.data(), c.report.size()));
  }
}

namespace {
  class hid_backend_open: public ::testing::Test {
  protected:
    // The tests install simulated modules and change the program path, and neither may reach the
    // next test.
    void TearDown() override {
      winsim::reset_all();
    }
  };

  DWORD simulated_open_error = 0;
  // Just its address matters, as a device handle that isn't null.
  char simulated_device = 0;

  void *WINAPI simulated_open() {
    SetLastError(simulated_open_error);
    return nullptr;
  }

  BOOL WINAPI failing_send(void *, const std::uint8_t *, std::uint32_t) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }

  // Keeps its value from test to test, so a test that checks it must set it to zero first.
  int simulated_closes = 0;

  void WINAPI counting_close(void *) {
    ++simulated_closes;
  }

  void *WINAPI succeeding_open() {
    return &simulated_device;
  }
}  // namespace

// The plug-in must be loaded by its full path next to the program. A second open succeeds without
// sending again, whereas reset sends both released reports once more.
TEST_F(hid_backend_open, loads_from_the_program_folder_and_sends_both_released_reports) {
  test_support::inputshim_folder_t folder {TEST_INPUTSHIM};
  vendrakel_hid::Backend backend;
  ASSERT_TRUE(backend.open());
  EXPECT_EQ(std::vector<report_t>({keyboard(0, {}), pointer(2, 0, 0, 0)}), folder.take_reports());
  const auto loads = winsim::modules::load_calls();
  ASSERT_EQ(1u, loads.size());
  EXPECT_EQ(folder.plugin_path.string(), loads[0].file_name);
  EXPECT_EQ(0x900u, loads[0].flags);
  EXPECT_TRUE(backend.open());
  EXPECT_TRUE(folder.take_reports().empty());
  EXPECT_TRUE(backend.reset());
  EXPECT_EQ(2u, folder.take_reports().size());
}

// A plug-in that lacks an export is unloaded, and that must not overwrite the last error. The
// failure isn't remembered either: the second open loads the file again, hence two load calls.
TEST_F(hid_backend_open, a_plugin_without_an_export_is_unloaded_with_proc_not_found) {
  test_support::inputshim_folder_t folder {TEST_INPUTSHIM_WITHOUT_SEND};
  vendrakel_hid::Backend backend;
  EXPECT_FALSE(backend.open());
  EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
  EXPECT_EQ(0, winsim::modules::reference_count(folder.plugin_path.string()));
  EXPECT_FALSE(backend.open());
  EXPECT_EQ(2u, winsim::modules::load_calls().size());
}

TEST_F(hid_backend_open, failures_leave_their_last_errors) {
  vendrakel_hid::Backend backend;

  // A program path without a folder gives no place to look in, so open must fail before it tries
  // to load anything.
  winsim::modules::set_program_path(u"lumivane.exe");
  EXPECT_FALSE(backend.open());
  EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), GetLastError());
  EXPECT_TRUE(winsim::modules::load_calls().empty());

  test_support::temp_folder_t empty_folder;
  winsim::modules::set_program_path((empty_folder.path() / "lumivane.exe").u16string());
  EXPECT_FALSE(backend.open());
  EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

  winsim::modules::set_program_path(u"C:\\Apps\\lumivane.exe");
  constexpr DWORD device_not_connected = 1167;
  simulated_open_error = device_not_connected;
  // Here the exports are complete and just the device fails to open. The module then stays loaded,
  // with a reference count of 1, unlike a plug-in with a missing export.
  winsim::modules::install({"inputshim.dll", {{"VkWinUHidOpen", &simulated_open}, {"VkWinUHidSend", &failing_send}, {"VkWinUHidClose", &counting_close}}});
  EXPECT_FALSE(backend.open());
  EXPECT_EQ(device_not_connected, GetLastError());
  EXPECT_EQ(1, winsim::modules::reference_count("inputshim.dll"));
  EXPECT_EQ("C:\\Apps\\inputshim.dll", winsim::modules::load_calls().back().file_name);
}

// The close runs after the failed send, yet the caller must still find the send's error. The
// device is gone afterwards, so reset has nothing to send to and returns false.
TEST_F(hid_backend_open, undelivered_initial_reports_close_the_device_keeping_the_send_error) {
  winsim::modules::set_program_path(u"C:\\Apps\\lumivane.exe");
  winsim::modules::install({"inputshim.dll", {{"VkWinUHidOpen", &succeeding_open}, {"VkWinUHidSend", &failing_send}, {"VkWinUHidClose", &counting_close}}});
  simulated_closes = 0;
  vendrakel_hid::Backend backend;
  EXPECT_FALSE(backend.open());
  EXPECT_EQ(static_cast<DWORD>(ERROR_GEN_FAILURE), GetLastError());
  EXPECT_EQ(1, simulated_closes);
  EXPECT_FALSE(backend.reset());
}
