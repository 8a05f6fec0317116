/**
 * @file tests/display_library/windows/win_display_device_test.cpp
 * @brief The Windows display device over the substitute's display world:
 *        enumeration, topology, modes, the primary display and HDR.
 */
#include "display_scene.h"

#include <stdexcept>

namespace {
  using namespace display_test;
  using namespace display_device;

  // Flag values expected in the recorded SetDisplayConfig calls. create_topology and strict_apply
  // differ in the single bit 0x0400, so the tests can tell a tolerant attempt from a strict one.
  // strict_apply is also what the restore step uses.
  constexpr UINT32 topology_from_database {0xA090};
  constexpr UINT32 create_topology {0x86A0};
  constexpr UINT32 strict_apply {0x82A0};

  // Collects the flags of the recorded SetDisplayConfig calls in call order, refused calls
  // included. The list keeps growing during a test, so later checks compare the total size or just
  // the last entry.
  std::vector<UINT32> setFlags() {
    std::vector<UINT32> flags;
    for (const auto &call : winsim::display_config::set_calls()) {
      flags.push_back(call.flags);
    }
    return flags;
  }

  // Finds an output by the device path of its own monitor, not by those of its clones. The result
  // is a copy of the current state, so it must be fetched again after each change. It is empty
  // when no output has that path.
  std::optional<winsim::display::output_t> outputOf(const std::u16string &monitor_path) {
    for (const auto &adapter : winsim::display::scene()) {
      for (const auto &candidate : adapter.outputs) {
        if (candidate.monitor.device_path == monitor_path) {
          return candidate;
        }
      }
    }
    return std::nullopt;
  }

  // Base class members are initialised before device_, so layer_ must already hold a layer when
  // the fixture is constructed. Filling it in SetUp would be too late, because the constructor
  // throws on a null layer.
  class WinDisplayDeviceTest: public DisplayFixture {
  protected:
    std::string idOf(const std::string &friendly_name) {
      return deviceIdOf(device_, friendly_name);
    }

    WinDisplayDevice device_ {layer_};
  };

  using WinDisplayDeviceConstruction = WinDisplayDeviceTest;

  TEST_F(WinDisplayDeviceConstruction, RefusesAMissingLayer) {
    // The exception is caught by hand because the test compares its message as well as its type.
    try {
      WinDisplayDevice device {nullptr};
      FAIL() << "constructed without a layer";
    } catch (const std::logic_error &error) {
      EXPECT_STREQ(error.what(), "Nullptr provided for WinApiLayerInterface in WinDisplayDevice!");
    }
  }

  // The access check asks Windows to validate and not to apply: it uses a flag value of its own,
  // 0x4F, and the scene keeps its width of 1920 afterwards.
  TEST_F(WinDisplayDeviceConstruction, ApiAccessIsAValidationThatChangesNothing) {
    EXPECT_TRUE(device_.isApiAccessAvailable());
    EXPECT_TRUE(logged(level_e::debug, "WinDisplayDevice::isApiAccessAvailable result: " + layer_->getErrorString(0)));
    winsim::fail_next("SetDisplayConfig", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(device_.isApiAccessAvailable());
    // The refused second call is recorded too, hence two entries.
    EXPECT_EQ(setFlags(), (std::vector<UINT32> {0x4F, 0x4F}));
    EXPECT_EQ(winsim::display::scene()[0].outputs[0].mode.width, 1920u);
  }

  using WinDisplayDeviceEnumeration = WinDisplayDeviceTest;

  // Four outputs give five devices, since the clone of the third is listed as a device of its own.
  // Each output covers a different degree of completeness: active with HDR, detached, cloned, and
  // active without a source mode.
  TEST_F(WinDisplayDeviceEnumeration, FourDisplaysFieldByField) {
    auto active = output(0);
    active.monitor.hdr_supported = true;
    active.monitor.hdr_enabled = true;
    auto off = output(1);
    off.attached = false;
    auto cloned = output(2);
    cloned.clones.push_back(clone(2));
    auto without_source_mode = output(3);
    without_source_mode.has_source_mode = false;
    setScene({active, off, cloned, without_source_mode});
    // 144 DPI is one and a half times the Windows base of 96, so each scale is expected as
    // 150/100.
    winsim::display_config::set_system_dpi(144);

    const auto devices = device_.enumAvailableDevices();
    ASSERT_EQ(devices.size(), 5u);
    // The list is strictly ascending by device id, which also rules out duplicates. That order
    // says nothing about the scene order, so the entries are looked up by friendly name below.
    for (std::size_t index = 1; index < devices.size(); ++index) {
      EXPECT_LT(devices[index - 1].device_id, devices[index].device_id);
    }
    auto find = [&](const std::string &friendly_name) {
      return *std::find_if(devices.begin(), devices.end(), [&](const EnumeratedDevice &device) {
        return device.friendly_name == friendly_name;
      });
    };
    // Builds the expected info from the three values that differ between the displays. Resolution,
    // scale and refresh rate are the same for the active ones.
    auto info = [](Point origin, bool primary, std::optional<HdrState> hdr) {
      EnumeratedDevice::Info expected;
      expected.resolution = {1920, 1080};
      expected.resolution_scale = Rational {150, 100};
      expected.refresh_rate = Rational {60, 1};
      expected.primary = primary;
      expected.origin_point = origin;
      expected.hdr_state = hdr;
      return expected;
    };

    const auto a = find("Monitor A");
    EXPECT_EQ(a.display_name, "\\\\.\\DISPLAY1");
    EXPECT_EQ(a.edid, (EdidData {"LMV", "0000", 0}));
    EXPECT_EQ(a.info, info({0, 0}, true, HdrState::Enabled));

    // A detached display can still be identified through its EDID, but it has neither a display
    // name nor mode information.
    const auto b = find("Monitor B");
    EXPECT_EQ(b.display_name, "");
    EXPECT_EQ(b.edid, (EdidData {"LMV", "0001", 1}));
    EXPECT_FALSE(b.info);

    // Both members of the cloned pair report the same display name and the same origin, 3840 being
    // two widths of 1920. Their EDIDs stay separate. HDR state is empty, not Disabled, on a
    // display without HDR support.
    const auto c = find("Monitor C");
    const auto c_clone = find("Clone 2");
    EXPECT_EQ(c.display_name, "\\\\.\\DISPLAY3");
    EXPECT_EQ(c_clone.display_name, "\\\\.\\DISPLAY3");
    EXPECT_EQ(c.info, info({3840, 0}, false, std::nullopt));
    EXPECT_EQ(c_clone.info, info({3840, 0}, false, std::nullopt));
    EXPECT_EQ(c_clone.edid, (EdidData {"LMV", "0066", 102}));

    // Without a source mode there is no resolution or origin to report, so info is left out and a
    // warning is logged. The display name is still available.
    const auto d = find("Monitor D");
    EXPECT_EQ(d.display_name, "\\\\.\\DISPLAY4");
    EXPECT_FALSE(d.info);
    EXPECT_TRUE(logged(level_e::warning, "Device " + d.device_id + " is missing source mode!"));
  }

  // One unreadable property must not cost the whole entry. The filler bytes are no valid EDID, so
  // edid is empty, while the failed monitor query and the zero denominator each fall back to 0/1
  // and info is still present.
  TEST_F(WinDisplayDeviceEnumeration, UnreadableScaleAndEdidLeaveTheRest) {
    auto only = output(0);
    only.monitor.edid = std::vector<std::uint8_t>(128, 0x11);
    only.mode.refresh_denominator = 0;
    setScene({only});
    winsim::fail_next("GetMonitorInfoA", ERROR_GEN_FAILURE);
    const auto devices = device_.enumAvailableDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_FALSE(devices[0].edid);
    ASSERT_TRUE(devices[0].info);
    EXPECT_EQ(devices[0].info->resolution_scale, (FloatingPoint {Rational {0, 1}}));
    EXPECT_EQ(devices[0].info->refresh_rate, (FloatingPoint {Rational {0, 1}}));

    setScene({});
    EXPECT_TRUE(device_.enumAvailableDevices().empty());
  }

  TEST_F(WinDisplayDeviceEnumeration, DisplayNames) {
    auto off = output(1);
    off.attached = false;
    setScene({output(0), off});
    const auto off_id = idOf("Monitor B");
    EXPECT_EQ(device_.getDisplayName(idOf("Monitor A")), "\\\\.\\DISPLAY1");
    // Drops what the lookups above may have logged, because the next check demands complete
    // silence for an empty id.
    clearLines();
    EXPECT_EQ(device_.getDisplayName(""), "");
    EXPECT_TRUE(lines().empty());
    // A known but detached display yields an empty name and only a debug line, since being off is
    // an ordinary state here.
    EXPECT_EQ(device_.getDisplayName(off_id), "");
    EXPECT_TRUE(logged(level_e::debug, "Failed to find device for " + off_id + "!"));
  }

  using WinDisplayDeviceTopology = WinDisplayDeviceTest;

  // The third display shares its left edge with the first but sits 1080 lower, so grouping has to
  // compare both coordinates. Only the clone, with both equal, joins the first group.
  TEST_F(WinDisplayDeviceTopology, GroupsByDesktopPosition) {
    auto cloned = output(0);
    cloned.clones.push_back(clone(0));
    auto below = output(2);
    below.left = 0;
    below.top = 1080;
    setScene({cloned, output(1), below});
    const ActiveTopology expected {{idOf("Monitor A"), idOf("Clone 0")}, {idOf("Monitor B")}, {idOf("Monitor C")}};
    EXPECT_EQ(device_.getCurrentTopology(), expected);
  }

  // These checks look at structure alone, so made-up ids are enough. A group may hold one or two
  // ids, and an id may occur once in the entire topology, whether the repeat is in the same group
  // or another.
  TEST_F(WinDisplayDeviceTopology, ValidityAndSameness) {
    const std::string d1 {"d1"};
    const std::string d2 {"d2"};
    const std::string d3 {"d3"};
    const struct {
      ActiveTopology topology;
      bool valid;
      const char *warning;
    } validity[] {
      {{}, false, "Topology input is empty!"},
      {{{}}, false, "Topology group is invalid!"},
      {{{d1, d2, d3}}, false, "Topology group is invalid!"},
      {{{d1}, {d1}}, false, "Duplicate device ids found in topology!"},
      {{{d1, d1}}, false, "Duplicate device ids found in topology!"},
      {{{d1, d2}, {d3}}, true, ""},
    };
    for (const auto &test : validity) {
      // Several rows expect the same warning text. Without clearing, the line from an earlier row
      // would satisfy a later one.
      clearLines();
      EXPECT_EQ(device_.isTopologyValid(test.topology), test.valid);
      if (!test.valid) {
        EXPECT_TRUE(logged(level_e::warning, test.warning));
      }
    }
    // Sameness ignores the order of groups and the order inside a group, but not how devices are
    // grouped: two separate displays differ from the same two cloned.
    EXPECT_TRUE(device_.isTopologyTheSame({{d1, d2}}, {{d2, d1}}));
    EXPECT_TRUE(device_.isTopologyTheSame({{d1}, {d2}}, {{d2}, {d1}}));
    EXPECT_FALSE(device_.isTopologyTheSame({{d1}, {d2}}, {{d1, d2}}));
    EXPECT_FALSE(device_.isTopologyTheSame({{d1}}, {{d1}, {d2}}));
  }

  // Starts each test with the first display on and the second off, so that extending or cloning is
  // a real change.
  class WinDisplayDeviceTopologyChange: public WinDisplayDeviceTest {
  protected:
    void SetUp() override {
      WinDisplayDeviceTest::SetUp();
      auto off = output(1);
      off.attached = false;
      // The scene has to be in place before the ids are looked up, because idOf searches the
      // displays that currently exist.
      setScene({output(0), off});
      first_ = idOf("Monitor A");
      second_ = idOf("Monitor B");
      before_ = winsim::display::scene();
    }

    std::string first_;
    std::string second_;
    std::vector<winsim::display::adapter_t> before_;
  };

  TEST_F(WinDisplayDeviceTopologyChange, SameTopologyMakesNoCall) {
    EXPECT_TRUE(device_.setTopology({{first_}}));
    EXPECT_TRUE(logged(level_e::debug, "Same topology provided."));
    EXPECT_TRUE(setFlags().empty());
  }

  // The stored topology is tried first. Windows knows none for this pair yet and answers
  // ERROR_GEN_FAILURE, which leads to a second call that creates it.
  TEST_F(WinDisplayDeviceTopologyChange, NewTopologyIsCreatedOnceThenTakenFromTheDatabase) {
    ASSERT_TRUE(device_.setTopology({{first_}, {second_}}));
    EXPECT_EQ(setFlags(), (std::vector<UINT32> {topology_from_database, create_topology}));
    EXPECT_TRUE(logged(level_e::warning, layer_->getErrorString(ERROR_GEN_FAILURE) + " failed to change topology using the topology from Windows DB! Asking Windows to create the topology."));
    EXPECT_TRUE(device_.isTopologyTheSame(device_.getCurrentTopology(), {{first_}, {second_}}));
    // The newly enabled display lands directly to the right of the first one, which is 1920 wide.
    EXPECT_EQ(winsim::display::scene()[0].outputs[1].left, 1920);

    ASSERT_TRUE(device_.setTopology({{first_}}));
    ASSERT_TRUE(device_.setTopology({{second_}, {first_}}));
    EXPECT_EQ(setFlags().back(), topology_from_database);
    // Two calls for the first change, two for the single display, whose topology was not stored
    // either, and one for the return to both displays: 2 + 2 + 1 = 5. Listing the groups in
    // reverse order does not prevent the stored entry from being found.
    EXPECT_EQ(setFlags().size(), 5u);

    ASSERT_TRUE(device_.setTopology({{first_, second_}}));
    EXPECT_EQ(device_.getCurrentTopology().size(), 1u);
  }

  // Only ERROR_GEN_FAILURE leads on to the creating call. ERROR_INVALID_PARAMETER ends the attempt
  // after a single call, and a refused creating call ends it after two, 1 + 2 = 3 in total. No
  // strict_apply call follows in either case.
  TEST_F(WinDisplayDeviceTopologyChange, RefusedChangesEndWithoutRestore) {
    winsim::fail_next("SetDisplayConfig", ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(device_.setTopology({{first_}, {second_}}));
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_INVALID_PARAMETER) + " failed to change topology configuration!"));
    EXPECT_EQ(setFlags().size(), 1u);

    // Naming the flags in the key makes just the creating call fail. The database attempt before
    // it runs its normal course.
    winsim::fail_next("SetDisplayConfig(0x86A0)", ERROR_GEN_FAILURE);
    EXPECT_FALSE(device_.setTopology({{first_}, {second_}}));
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_GEN_FAILURE) + " failed to create new topology configuration!"));
    EXPECT_EQ(setFlags().size(), 3u);
  }

  // Windows can report success without changing anything, so the topology is read back after the
  // call. Here the creating call succeeds without effect, the mismatch is noticed, and a strict
  // call puts the previous configuration back.
  TEST_F(WinDisplayDeviceTopologyChange, ChangeThatDoesNotTakeIsRestored) {
    winsim::display_config::ignore_next_sets(1);
    EXPECT_FALSE(device_.setTopology({{first_}, {second_}}));
    EXPECT_TRUE(logged(level_e::error, "Failed to change topology due to Windows bug or because the display is in deep sleep!"));
    EXPECT_EQ(setFlags(), (std::vector<UINT32> {topology_from_database, create_topology, strict_apply}));
    EXPECT_TRUE(device_.isTopologyTheSame(device_.getCurrentTopology(), {{first_}}));
  }

  TEST_F(WinDisplayDeviceTopologyChange, FailedRestoreIsReported) {
    winsim::display_config::ignore_next_sets(1);
    // The restore is the only call in this sequence with these flags, so the failure hits it and
    // nothing earlier.
    winsim::fail_next("SetDisplayConfig(0x82A0)", ERROR_GEN_FAILURE);
    EXPECT_FALSE(device_.setTopology({{first_}, {second_}}));
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_GEN_FAILURE) + " failed to restore the previous display configuration!"));
  }

  // The current topology must itself be valid before a change is attempted. The warnings therefore
  // concern the displays found, not the requested topology, which is well formed in both halves of
  // the test.
  TEST_F(WinDisplayDeviceTopology, UnreadableCurrentTopologyStopsTheChange) {
    setScene({});
    EXPECT_FALSE(device_.setTopology({{"d1"}}));
    EXPECT_TRUE(logged(level_e::warning, "Topology input is empty!"));
    EXPECT_TRUE(logged(level_e::error, "Failed to get current topology!"));

    auto three = output(0);
    // An output with two clones forms a group of three. Reading reports it as it is, but
    // validation accepts at most two, so setTopology gives up.
    three.clones = {clone(0), clone(1)};
    setScene({three});
    clearLines();
    EXPECT_EQ(device_.getCurrentTopology().front().size(), 3u);
    EXPECT_FALSE(device_.setTopology({{idOf("Monitor A")}}));
    EXPECT_TRUE(logged(level_e::warning, "Topology group is invalid!"));
    EXPECT_TRUE(logged(level_e::error, "Failed to get current topology!"));
  }

  using WinDisplayDeviceModes = WinDisplayDeviceTest;

  // The result covers all requested devices or is empty. One unknown id discards the mode already
  // available for the known display, so callers need not check for gaps.
  TEST_F(WinDisplayDeviceModes, CurrentModesAreCompleteOrEmpty) {
    setScene({output(0), output(1)});
    const auto a = idOf("Monitor A");
    const auto b = idOf("Monitor B");
    const DeviceDisplayModeMap expected {{a, {{1920, 1080}, {60, 1}}}, {b, {{1920, 1080}, {60, 1}}}};
    EXPECT_EQ(device_.getCurrentDisplayModes({a, b}), expected);
    EXPECT_TRUE(device_.getCurrentDisplayModes({a, "{unknown}"}).empty());
    EXPECT_TRUE(logged(level_e::error, "Failed to find device for {unknown}!"));
    EXPECT_TRUE(device_.getCurrentDisplayModes({}).empty());
    EXPECT_TRUE(logged(level_e::error, "Device id set is empty!"));
  }

  // No scene is set here: the fixture's default has one monitor, already running 1920x1080 at 60
  // Hz. Requesting that mode must succeed without touching Windows.
  TEST_F(WinDisplayDeviceModes, EqualModesMakeNoCall) {
    const auto a = idOf("Lumivane Virtual Monitor");
    EXPECT_TRUE(device_.setDisplayModes({{a, {{1920, 1080}, {60, 1}}}}));
    EXPECT_TRUE(logged(level_e::debug, "No changes were made to display modes as they are equal."));
    EXPECT_TRUE(setFlags().empty());
  }

  // The first attempt lets Windows adjust the request. When the modes read back match, neither a
  // strict attempt nor a restore follows, so exactly one call is recorded.
  TEST_F(WinDisplayDeviceModes, TolerantAttemptThatTakes) {
    const auto a = idOf("Lumivane Virtual Monitor");
    EXPECT_TRUE(device_.setDisplayModes({{a, {{2560, 1440}, {120, 1}}}}));
    EXPECT_EQ(setFlags(), (std::vector<UINT32> {create_topology}));
    const auto mode = winsim::display::scene()[0].outputs[0].mode;
    EXPECT_EQ(mode.width, 2560u);
    EXPECT_EQ(mode.refresh_numerator, 120u);
  }

  // A mode the display does not offer walks through the full sequence: a tolerant call that does
  // not deliver it, a strict call refused with ERROR_INVALID_PARAMETER, then a restore. The last
  // two use the same flags, so strict_apply appears twice.
  TEST_F(WinDisplayDeviceModes, TolerantThenStrictThenRestore) {
    const auto a = idOf("Lumivane Virtual Monitor");
    EXPECT_FALSE(device_.setDisplayModes({{a, {{1366, 768}, {60, 1}}}}));
    EXPECT_TRUE(logged(level_e::info, "Failed to change display modes using Windows recommended modes, trying to set modes more strictly!"));
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_INVALID_PARAMETER) + " failed to set display mode!"));
    EXPECT_TRUE(logged(level_e::error, "Failed to set display mode(-s) completely!"));
    EXPECT_EQ(setFlags(), (std::vector<UINT32> {create_topology, strict_apply, strict_apply}));
    EXPECT_EQ(winsim::display::scene()[0].outputs[0].mode.width, 1920u);

    // The count of 2 covers the strict attempt and the restore, which share these flags. With a
    // count of 1 the restore would go through and its error message would not appear.
    winsim::fail_next("SetDisplayConfig(0x82A0)", ERROR_GEN_FAILURE, 2);
    EXPECT_FALSE(device_.setDisplayModes({{a, {{1366, 768}, {60, 1}}}}));
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_GEN_FAILURE) + " failed to restore the previous display configuration!"));
  }

  // Calls the helper directly, its last argument selecting strict mode. 120/2 equals 60 exactly
  // and 119/2 is 59.5, within tolerance, so the tolerant run sees nothing to do. The strict run
  // writes the rate in the exact form requested.
  TEST_F(WinDisplayDeviceModes, RatesEqualWithinToleranceAreWrittenOnlyStrictly) {
    const auto a = idOf("Lumivane Virtual Monitor");
    for (const Rational rate : {Rational {120, 2}, Rational {119, 2}}) {
      // Clears the recorded calls and earlier changes, so each rate starts from the default mode
      // and the count of one call below holds in both rounds.
      winsim::reset_all();
      EXPECT_TRUE(trySetDisplayModes(*layer_, {{a, {{1920, 1080}, rate}}}, false));
      EXPECT_TRUE(setFlags().empty());
      (void) trySetDisplayModes(*layer_, {{a, {{1920, 1080}, rate}}}, true);
      const auto calls = winsim::display_config::set_calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].paths[0].targetInfo.refreshRate.Numerator, rate.numerator);
      // The path must not keep pointing at the old target mode. With the index at 0xFFFF, the
      // refresh rate written to the path carries the request.
      EXPECT_EQ(calls[0].paths[0].targetInfo.targetModeInfoIdx, 0xFFFFu);
    }
  }

  // Cloned displays share a source, so a mode for only one of them is ambiguous. The request is
  // refused before Windows is called, and the caller has to name every member of the group.
  TEST_F(WinDisplayDeviceModes, DuplicatedDisplaysAllNeedAMode) {
    auto cloned = output(0);
    cloned.clones.push_back(clone(0));
    setScene({cloned});
    EXPECT_FALSE(device_.setDisplayModes({{idOf("Monitor A"), {{1280, 720}, {60, 1}}}}));
    EXPECT_TRUE(logged(level_e::error, "Not all modes for duplicate displays were provided!"));
    EXPECT_TRUE(setFlags().empty());
    EXPECT_FALSE(device_.setDisplayModes({}));
    EXPECT_TRUE(logged(level_e::error, "Modes map is empty!"));
  }

  using WinDisplayDevicePrimary = WinDisplayDeviceTest;

  // The primary display is the one at the origin, so the new primary's old position, (1920, 0), is
  // subtracted from every display. The first goes from 0 to -1920, the third from -1280 to -3200,
  // and its vertical offset of 200 stays.
  TEST_F(WinDisplayDevicePrimary, ShiftsEveryDesktopRelativeToTheNewPrimary) {
    auto left_low = output(2);
    left_low.left = -1280;
    left_low.top = 200;
    setScene({output(0), output(1), left_low});
    const auto b = idOf("Monitor B");
    EXPECT_FALSE(device_.isPrimary(b));
    ASSERT_TRUE(device_.setAsPrimary(b));
    EXPECT_EQ(setFlags(), (std::vector<UINT32> {strict_apply}));
    EXPECT_TRUE(device_.isPrimary(b));
    const auto a_after = outputOf(output(0).monitor.device_path);
    const auto c_after = outputOf(output(2).monitor.device_path);
    EXPECT_EQ(std::make_pair(a_after->left, a_after->top), std::make_pair(-1920, 0));
    EXPECT_EQ(std::make_pair(c_after->left, c_after->top), std::make_pair(-3200, 200));

    // Repeating the request ends early: the total remains at the one call made above.
    clearLines();
    EXPECT_TRUE(device_.setAsPrimary(b));
    EXPECT_TRUE(logged(level_e::debug, "Device " + b + " is already a primary device."));
    EXPECT_EQ(setFlags().size(), 1u);
  }

  // Both clones refer to the same source mode. The first shift gives 1920 - 1920 = 0; applying it
  // again for the second clone would give -1920 and leave the pair off the origin.
  TEST_F(WinDisplayDevicePrimary, ClonedPairIsShiftedOnce) {
    auto cloned = output(1);
    cloned.clones.push_back(clone(1));
    setScene({output(0), cloned});
    ASSERT_TRUE(device_.setAsPrimary(idOf("Monitor B")));
    EXPECT_TRUE(logged(level_e::debug, "Device " + idOf("Clone 1") + " shares the same mode index as a previous device. Device is duplicated. Skipping."));
    const auto b_after = outputOf(output(1).monitor.device_path);
    EXPECT_EQ(b_after->left, 0);
    EXPECT_EQ(b_after->clones.size(), 1u);
  }

  TEST_F(WinDisplayDevicePrimary, InactiveOrRefused) {
    auto off = output(1);
    off.attached = false;
    setScene({output(0), off});
    const auto b = idOf("Monitor B");
    EXPECT_FALSE(device_.isPrimary(b));
    EXPECT_TRUE(logged(level_e::error, "Failed to find active device for " + b + "!"));
    EXPECT_FALSE(device_.setAsPrimary(b));
    EXPECT_TRUE(logged(level_e::error, "Failed to find device for " + b + "!"));
    EXPECT_FALSE(device_.isPrimary(""));
    EXPECT_TRUE(logged(level_e::error, "Device id is empty!"));

    // The id obtained while the display was detached is used again after it is attached, so it
    // identifies the monitor and does not depend on its being active.
    setScene({output(0), output(1)});
    winsim::fail_next("SetDisplayConfig", ERROR_GEN_FAILURE);
    EXPECT_FALSE(device_.setAsPrimary(b));
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_GEN_FAILURE) + " failed to set primary mode for " + b + "!"));
  }

  // Two HDR-capable displays, initially switched off, and one without HDR support. The rollback
  // test needs to know which of the capable two is switched first, so they are kept by id order
  // and not by name.
  class WinDisplayDeviceHdr: public WinDisplayDeviceTest {
  protected:
    void SetUp() override {
      WinDisplayDeviceTest::SetUp();
      auto first = output(0);
      first.monitor.hdr_supported = true;
      auto second = output(1);
      second.monitor.hdr_supported = true;
      setScene({first, second, output(2)});
      const auto a = idOf("Monitor A");
      const auto b = idOf("Monitor B");
      // Ids sort as they like; "earlier" is the one handled first.
      earlier_ = std::min(a, b);
      later_ = std::max(a, b);
      // The target id and monitor path must follow the same comparison as the ids. A mismatch
      // would make the injected failure or the state check hit the wrong display.
      later_target_ = later_ == a ? output(0).target_id : output(1).target_id;
      earlier_path_ = earlier_ == a ? output(0).monitor.device_path : output(1).monitor.device_path;
      sdr_only_ = idOf("Monitor C");
    }

    std::string earlier_;
    std::string later_;
    UINT32 later_target_ {};
    std::u16string earlier_path_;
    std::string sdr_only_;
  };

  // A display without HDR support keeps its entry with an empty state, whereas an unknown device
  // empties the whole map. Callers can thus tell "not supported" from "could not be read".
  TEST_F(WinDisplayDeviceHdr, CurrentStatesKeepUnsupportedDisplays) {
    const HdrStateMap expected {{earlier_, HdrState::Disabled}, {later_, HdrState::Disabled}, {sdr_only_, std::nullopt}};
    EXPECT_EQ(device_.getCurrentHdrStates({earlier_, later_, sdr_only_}), expected);
    EXPECT_TRUE(device_.getCurrentHdrStates({earlier_, "{unknown}"}).empty());
    EXPECT_TRUE(logged(level_e::error, "Failed to find device for {unknown}!"));
  }

  TEST_F(WinDisplayDeviceHdr, EntriesWithoutStateAreSkipped) {
    // An unchanged count of buffer size queries shows that a map without requested states returns
    // success before the display configuration is read. An empty map, by contrast, is an error.
    const int queries_before = winsim::display_config::buffer_size_calls();
    EXPECT_TRUE(device_.setHdrStates({{earlier_, std::nullopt}, {later_, std::nullopt}}));
    EXPECT_EQ(winsim::display_config::buffer_size_calls(), queries_before);
    EXPECT_FALSE(device_.setHdrStates({}));
    EXPECT_TRUE(logged(level_e::error, "States map is empty!"));

    EXPECT_TRUE(device_.setHdrStates({{earlier_, HdrState::Enabled}, {later_, std::nullopt}}));
    EXPECT_TRUE(outputOf(earlier_path_)->monitor.hdr_enabled);
    EXPECT_EQ(outputOf(earlier_path_)->colour.colour_space, 12u);
  }

  // The failure is tied to the target id of the display handled second, so the first switch has
  // already succeeded when it strikes. That first display must end up with HDR off again.
  TEST_F(WinDisplayDeviceHdr, RefusedSwitchRollsBack) {
    winsim::fail_next("DisplayConfigSetDeviceInfo(" + std::to_string(later_target_) + ")", ERROR_GEN_FAILURE);
    EXPECT_FALSE(device_.setHdrStates({{earlier_, HdrState::Enabled}, {later_, HdrState::Enabled}}));
    EXPECT_FALSE(outputOf(earlier_path_)->monitor.hdr_enabled);
    EXPECT_EQ(winsim::display_config::device_info_calls().back(), static_cast<UINT32>(DISPLAYCONFIG_DEVICE_INFO_SET_HDR_STATE));

    // An empty state on this display would simply be skipped, but asking for an actual state
    // fails, because it has no HDR state to change.
    EXPECT_FALSE(device_.setHdrStates({{sdr_only_, HdrState::Enabled}}));
    EXPECT_TRUE(logged(level_e::error, "HDR state cannot be changed for " + sdr_only_ + "!"));
  }
}  // namespace
