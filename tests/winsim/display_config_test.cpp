/**
 * @file tests/winsim/display_config_test.cpp
 * @brief The substitute's display-configuration views of the display world:
 *        queries, what SetDisplayConfig refuses and settles on, GDI monitors
 *        and the Setup API's monitor interfaces with their EDID values.
 */
#include <winsim/core.h>
#include <winsim/display.h>
#include <winsim/display_config.h>

#include <setupapi.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
  // QDC_VIRTUAL_MODE_AWARE splits each path's mode index field into two 16-bit halves, among them
  // sourceModeInfoIdx and cloneGroupId. The tests read and write those halves, so the flag must
  // stay on queries and applies alike.
  constexpr UINT32 active_query {QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE};
  constexpr UINT32 all_query {QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE};
  // Without SDC_ALLOW_CHANGES a mode that cannot be set exactly is an error instead of being
  // adjusted.
  constexpr UINT32 strict_apply {SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE};
  constexpr UINT32 tolerant_apply {strict_apply | SDC_ALLOW_CHANGES};

  // Paths point into modes by index, so the two vectors must stay together and modes must keep its
  // order.
  struct configuration_t {
    std::vector<DISPLAYCONFIG_PATH_INFO> paths;
    std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  };

  // Asks for the buffer sizes first and then fills vectors of that size, using the same flags for
  // both calls. The checks are EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  configuration_t query(UINT32 flags) {
    UINT32 path_count {0};
    UINT32 mode_count {0};
    EXPECT_EQ(GetDisplayConfigBufferSizes(flags, &path_count, &mode_count), ERROR_SUCCESS);
    configuration_t configuration {std::vector<DISPLAYCONFIG_PATH_INFO>(path_count), std::vector<DISPLAYCONFIG_MODE_INFO>(mode_count)};
    EXPECT_EQ(QueryDisplayConfig(flags, &path_count, configuration.paths.data(), &mode_count, configuration.modes.data(), nullptr), ERROR_SUCCESS);
    return configuration;
  }

  // Takes the configuration by value, so the caller's copy stays as it was and can be applied
  // again. An empty configuration passes two zero counts.
  LONG apply(configuration_t configuration, UINT32 flags) {
    return SetDisplayConfig(static_cast<UINT32>(configuration.paths.size()), configuration.paths.data(), static_cast<UINT32>(configuration.modes.size()), configuration.modes.data(), flags);
  }

  /** Two outputs side by side on one adapter with two sources. */
  void twoOutputs() {
    auto adapter = winsim::display::default_adapter();
    // This is a copy, so the edits below leave the first output alone, and whatever is not edited,
    // such as the mode, equals the first output's.
    auto second = adapter.outputs[0];
    second.device_name = u"\\\\.\\DISPLAY2";
    second.source_id = 1;
    // 0x1101 is 4353, the number after UID in the device path below; keep the two in step.
    second.target_id = 0x1101;
    // The first output is 1920 wide, so the second begins at its right edge and the desktop runs
    // from 0 to 3840.
    second.left = 1920;
    second.monitor.device_path = u"\\\\?\\DISPLAY#LMV0002#5&1a2b3c4d&0&UID4353#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    adapter.outputs.push_back(second);
    winsim::display::set_scene({adapter});
  }

  // The simulated display world is shared by the whole process, so it is reset before and after
  // each test to keep scenes, scripted behaviour and recorded calls from leaking.
  class WinsimDisplayConfig: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
    }
  };

  TEST_F(WinsimDisplayConfig, DefaultSceneAndAllPaths) {
    const auto active = query(active_query);
    ASSERT_EQ(active.paths.size(), 1u);
    EXPECT_EQ(active.paths[0].targetInfo.refreshRate.Numerator, 60u);
    // The mode is reached through the path's own index, as the order of the mode array is not
    // something to rely on.
    EXPECT_EQ(active.modes[active.paths[0].sourceInfo.sourceModeInfoIdx].sourceMode.width, 1920u);

    twoOutputs();
    const auto all = query(all_query);
    // Every source is paired with every target: 2 sources times 2 targets give 4 paths, grouped by
    // target with the active pairing first.
    ASSERT_EQ(all.paths.size(), 4u);
    EXPECT_TRUE(all.paths[0].flags & DISPLAYCONFIG_PATH_ACTIVE);
    EXPECT_FALSE(all.paths[1].flags & DISPLAYCONFIG_PATH_ACTIVE);
    EXPECT_EQ(all.paths[1].targetInfo.id, all.paths[0].targetInfo.id);
    EXPECT_TRUE(all.paths[2].flags & DISPLAYCONFIG_PATH_ACTIVE);
    // An inactive path has no mode, so the whole 32-bit field is invalid, not just one of its
    // halves.
    EXPECT_EQ(all.paths[1].sourceInfo.modeInfoIdx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
  }

  TEST_F(WinsimDisplayConfig, RefusesWhatWindowsRefuses) {
    // Each entry breaks a valid two-output configuration in one respect, so a refusal can be
    // traced to that one change.
    const struct {
      const char *name;
      std::function<void(configuration_t &)> spoil;
    } cases[] {
      {"source mode index out of range", [](configuration_t &c) { c.paths[0].sourceInfo.sourceModeInfoIdx = 7; }},
      {"target mode as source mode", [](configuration_t &c) { c.paths[0].sourceInfo.sourceModeInfoIdx = c.paths[0].targetInfo.targetModeInfoIdx; }},
      {"unknown target", [](configuration_t &c) { c.paths[0].targetInfo.id = 0x9999; }},
      {"unavailable target", [](configuration_t &c) { c.paths[0].targetInfo.targetAvailable = FALSE; }},
      {"unknown source", [](configuration_t &c) { c.paths[0].sourceInfo.id = 9; }},
      {"two clone groups on one source", [](configuration_t &c) {
         // Paths sharing a source show the same picture and belong to one clone group; here the
         // second path joins the first one's source but claims group 5.
         c.paths[1].sourceInfo.id = c.paths[0].sourceInfo.id;
         c.paths[1].sourceInfo.cloneGroupId = 5;
       }},
      {"no active path", [](configuration_t &c) {
         // Clearing the flags drops DISPLAYCONFIG_PATH_ACTIVE while the paths stay in the array,
         // so the call is not merely empty.
         for (auto &path : c.paths) {
           path.flags = 0;
         }
       }},
      {"unsupported mode without changes allowed", [](configuration_t &c) { c.modes[c.paths[0].sourceInfo.sourceModeInfoIdx].sourceMode.width = 1366; }},
    };
    // The clone group case writes to paths[1], which exists only with two outputs.
    twoOutputs();
    for (const auto &test : cases) {
      // A fresh query in each round keeps one case's damage out of the next.
      auto configuration = query(active_query);
      test.spoil(configuration);
      EXPECT_EQ(apply(configuration, strict_apply), ERROR_INVALID_PARAMETER) << test.name;
    }
    // Refused calls are recorded too, one for each case, while the scene keeps both outputs
    // attached.
    EXPECT_EQ(winsim::display_config::set_calls().size(), std::size(cases));
    EXPECT_EQ(winsim::display::scene()[0].outputs.size(), 2u);
    EXPECT_TRUE(winsim::display::scene()[0].outputs[1].attached);
  }

  TEST_F(WinsimDisplayConfig, AllowedChangesSettleOnTheNearestSupportedMode) {
    auto configuration = query(active_query);
    // A reference into the configuration, so the edits reach the modes that apply() sends.
    auto &source = configuration.modes[configuration.paths[0].sourceInfo.sourceModeInfoIdx].sourceMode;
    source.width = 1366;
    source.height = 768;
    // The next set reports success but changes nothing, which is why the width is still 1920 after
    // the first apply. The identical second call takes effect.
    winsim::display_config::ignore_next_sets(1);
    EXPECT_EQ(apply(configuration, tolerant_apply), ERROR_SUCCESS);
    EXPECT_EQ(winsim::display::scene()[0].outputs[0].mode.width, 1920u);
    EXPECT_EQ(apply(configuration, tolerant_apply), ERROR_SUCCESS);
    const auto mode = winsim::display::scene()[0].outputs[0].mode;
    // 1366x768 is not offered, and 1280x720 is nearer to it (86 and 48 pixels off) than 1920x1080
    // (554 and 312 off).
    EXPECT_EQ(mode.width, 1280u);
    EXPECT_EQ(mode.height, 720u);
    // SDC_USE_DATABASE_CURRENT takes the configuration from the database, so no arrays are
    // supplied, and SDC_VALIDATE only checks it.
    EXPECT_EQ(apply({}, SDC_VALIDATE | SDC_USE_DATABASE_CURRENT), ERROR_SUCCESS);
  }

  TEST_F(WinsimDisplayConfig, GdiMonitorsAndSystemDpi) {
    twoOutputs();
    std::vector<HMONITOR> monitors;
    // A lambda without captures converts to the callback pointer, so the vector travels through
    // the LPARAM. Returning TRUE continues the enumeration.
    ASSERT_TRUE(EnumDisplayMonitors(nullptr, nullptr, [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
      reinterpret_cast<std::vector<HMONITOR> *>(data)->push_back(monitor);
      return TRUE;
    }, reinterpret_cast<LPARAM>(&monitors)));
    ASSERT_EQ(monitors.size(), 2u);
    MONITORINFOEXA info {};
    // The size tells GetMonitorInfoA that this is the larger structure with szDevice, so it must
    // be set before the call.
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetMonitorInfoA(monitors[1], reinterpret_cast<LPMONITORINFO>(&info)));
    EXPECT_STREQ(info.szDevice, "\\\\.\\DISPLAY2");
    EXPECT_EQ(info.rcMonitor.left, 1920);
    EXPECT_EQ(info.rcMonitor.right, 3840);
    // Zero means MONITORINFOF_PRIMARY is not set: the second output is not the primary monitor.
    EXPECT_EQ(info.dwFlags, 0u);
    EXPECT_EQ(GetDpiForSystem(), 96u);
    winsim::display_config::set_system_dpi(144);
    EXPECT_EQ(GetDpiForSystem(), 144u);
  }

  TEST_F(WinsimDisplayConfig, MonitorInterfacesWithTheirEdid) {
    const GUID monitor_class {0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};
    // Taken before anything is opened, so the last check shows that the device set and the
    // registry key were both given back.
    const auto handles_before = winsim::core::open_handle_count();
    HDEVINFO set = SetupDiGetClassDevsW(&monitor_class, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA interface_data {};
    interface_data.cbSize = sizeof(interface_data);
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &monitor_class, 0, &interface_data));
    // The scene has one monitor, so index 1 is past the end; ERROR_NO_MORE_ITEMS is how an
    // enumeration loop knows to stop.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &monitor_class, 1, &interface_data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

    DWORD size {0};
    // With no buffer the call fails by design but still stores the needed size in bytes.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &size, nullptr));
    // DWORD elements give the structure its alignment, and the extra one covers the rounding down:
    // 10 bytes give 10 / 4 + 1 = 3 elements, or 12 bytes.
    std::vector<DWORD> storage(size / sizeof(DWORD) + 1, 0);
    auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
    // cbSize is the size of the fixed structure, not of the buffer with the path behind it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device {};
    device.cbSize = sizeof(device);
    // This call also fills in device, which the instance id and registry calls below need.
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, size, nullptr, &device));
    EXPECT_EQ(std::u16string {detail->DevicePath}, winsim::display::default_adapter().outputs[0].monitor.device_path);

    DWORD units {0};
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &device, nullptr, 0, &units));
    std::u16string instance_id(units, u'\0');
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, instance_id.data(), units, nullptr));
    // The reported length counts the terminating null, so the expected string carries one as well.
    EXPECT_EQ(instance_id, std::u16string {u"DISPLAY\\LMV0001\\5&1a2b3c4d&0&UID4352"} + u'\0');

    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    // SetupDiOpenDevRegKey signals failure with INVALID_HANDLE_VALUE, so a check against null
    // would miss it.
    ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
    const WCHAR name[] {'E', 'D', 'I', 'D', 0};
    DWORD edid_size {0};
    // Unlike the Setup API size queries above, a registry query without a buffer succeeds and
    // returns the size in bytes.
    ASSERT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &edid_size), ERROR_SUCCESS);
    std::vector<BYTE> edid(edid_size);
    ASSERT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, edid.data(), &edid_size), ERROR_SUCCESS);
    EXPECT_EQ(edid, winsim::display::make_edid("LMV", 1, 1));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(winsim::core::open_handle_count(), handles_before);
  }
}  // namespace
