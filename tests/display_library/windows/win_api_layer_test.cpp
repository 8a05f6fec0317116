/**
 * @file tests/display_library/windows/win_api_layer_test.cpp
 * @brief The Windows display API layer over the substitute's display world:
 *        error texts, queries, names, UTF-8, scale, version, HDR and ids.
 */
#include "display_library/windows/device_id.h"
#include "display_scene.h"

#include <winsim/core.h>

#include <cctype>

namespace {
  using namespace display_test;
  using display_device::HdrState;
  using display_device::QueryType;
  using display_device::WideString;

  // The aliases further down give this one fixture several suite names, so tests are grouped by
  // topic while sharing the helpers and the reset around each test.
  class WinApiLayerTest: public DisplayFixture {
  protected:
    // Uses EXPECT because the fatal ASSERT macros need a function returning void. On failure the
    // caller gets a zeroed path and its own checks go on.
    DISPLAYCONFIG_PATH_INFO firstActivePath() {
      const auto data = layer_->queryDisplayConfig(QueryType::Active);
      EXPECT_TRUE(data && !data->paths.empty());
      return data && !data->paths.empty() ? data->paths.front() : DISPLAYCONFIG_PATH_INFO {};
    }

    /** The id the layer makes for the only display after setting its monitor. */
    std::string idFor(const winsim::display::monitor_t &monitor) {
      // Replaces the whole scene, so the only active path is the one for this monitor. A path
      // fetched by the caller earlier belongs to the previous scene.
      auto only = output(0);
      only.monitor = monitor;
      setScene({only});
      return layer_->getDeviceId(firstActivePath());
    }
  };

  using WinApiLayerErrorString = WinApiLayerTest;

  TEST_F(WinApiLayerErrorString, NamesKnownCodesAndNumbersOthers) {
    // The symbolic name and the message are looked up independently: 1150 has a message but is
    // shown as a number, while -1 and 12345 have neither. Codes without a name are printed as
    // signed decimals.
    const struct {
      LONG code;
      std::string expected;
    } cases[] {
      {0, "[code: ERROR_SUCCESS, message: The operation completed successfully]"},
      {31, "[code: ERROR_GEN_FAILURE, message: A device attached to the system is not functioning]"},
      {122, "[code: ERROR_INSUFFICIENT_BUFFER, message: The data area passed to a system call is too small]"},
      {1150, "[code: 1150, message: The specified program requires a newer version of Windows]"},
      {-1, "[code: -1, message: Unknown error code]"},
      {12345, "[code: 12345, message: Unknown error code]"},
    };
    for (const auto &test : cases) {
      EXPECT_EQ(layer_->getErrorString(test.code), test.expected);
    }
  }

  using WinApiLayerQuery = WinApiLayerTest;

  TEST_F(WinApiLayerQuery, ActiveAndAllPaths) {
    // One output but two sources: the query for all paths pairs the output with both sources, and
    // only the first pair is active. The active query returns one path with two modes, one for the
    // source and one for the target.
    setScene({output(0)}, 2);
    const auto active = layer_->queryDisplayConfig(QueryType::Active);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->paths.size(), 1u);
    EXPECT_EQ(active->modes.size(), 2u);
    const auto all = layer_->queryDisplayConfig(QueryType::All);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->paths.size(), 2u);
    EXPECT_TRUE(all->paths[0].flags & DISPLAYCONFIG_PATH_ACTIVE);
    EXPECT_FALSE(all->paths[1].flags & DISPLAYCONFIG_PATH_ACTIVE);
  }

  TEST_F(WinApiLayerQuery, RepeatsFromTheSizeStepWhileDisplaysChange) {
    // The display setup can change between asking for the buffer sizes and filling the buffers.
    // Two such failures mean three rounds, and each must ask for the sizes again, because
    // repeating only the query would reuse sizes that are too small.
    winsim::fail_next("QueryDisplayConfig", ERROR_INSUFFICIENT_BUFFER, 2);
    const auto data = layer_->queryDisplayConfig(QueryType::Active);
    ASSERT_TRUE(data);
    EXPECT_EQ(winsim::display_config::buffer_size_calls(), 3);
    EXPECT_EQ(data->paths.size(), 1u);
    EXPECT_EQ(data->modes.size(), 2u);
    // A retry that ends well is no error and must leave nothing about a failure in the log.
    EXPECT_FALSE(loggedContaining("failed"));
  }

  TEST_F(WinApiLayerQuery, GivesUpWhenDisplaysKeepChanging) {
    // Far more failures than the layer tolerates: it stops after 64 rounds, so displays that never
    // settle cannot hang the caller. Only then is the error logged.
    winsim::fail_next("QueryDisplayConfig", ERROR_INSUFFICIENT_BUFFER, 1000);
    EXPECT_FALSE(layer_->queryDisplayConfig(QueryType::Active));
    EXPECT_EQ(winsim::display_config::buffer_size_calls(), 64);
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(122) + " failed to query display paths and modes!"));
  }

  TEST_F(WinApiLayerQuery, FailuresGiveNothing) {
    // Any error other than a too small buffer ends the query, and the log line tells which of the
    // two calls failed.
    const struct {
      const char *function;
      std::string expected_line;
    } cases[] {
      {"GetDisplayConfigBufferSizes", " failed to get display paths and modes!"},
      {"QueryDisplayConfig", " failed to query display paths and modes!"},
    };
    for (const auto &test : cases) {
      // Removes the lines of the previous row so that each row is matched against its own output.
      clearLines();
      winsim::fail_next(test.function, ERROR_GEN_FAILURE);
      EXPECT_FALSE(layer_->queryDisplayConfig(QueryType::All));
      EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_GEN_FAILURE) + test.expected_line)) << test.function;
    }
  }

  TEST_F(WinApiLayerQuery, VerboseDumpWithoutPaths) {
    // With no outputs the query still succeeds and returns empty lists, so callers must tell an
    // empty result from a missing one. The dump then has no line break between the two counts.
    setScene({});
    ASSERT_TRUE(layer_->queryDisplayConfig(QueryType::Active));
    EXPECT_TRUE(logged(level_e::verbose, "Result of ACTIVE display config query:\n\nGot 0 path(s):Got 0 mode(s):\n"));
  }

  TEST_F(WinApiLayerQuery, VerboseDumpWithOnePath) {
    ASSERT_TRUE(layer_->queryDisplayConfig(QueryType::Active));
    // Several values can be checked by hand. Target id 4352 is 0x1100, and its modeInfoIdx 131071
    // is 0x0001FFFF, which holds target index 1 in the high half and desktop index 65535, meaning
    // none, in the low half. The flags 0x9 combine active (1) with virtual mode support (8). The
    // pixel rate is 2080 * 1125 * 60 = 140400000 and the horizontal frequency 1125 * 60 = 67500.
    const std::string separator = "----------------------------------------[index: ";
    const std::string expected =
      "Result of ACTIVE display config query:\n"
      "\nGot 1 path(s):\n" +
      separator + "0]\n" +
      "sourceInfo:\n"
      "    adapterId: [0, 4660]\n"
      "    id: 0\n"
      "        cloneGroupId: 0\n"
      "        sourceModeInfoIdx: 0\n"
      "        modeInfoIdx: 0\n"
      "    statusFlags: 0x00000001\n"
      "targetInfo:\n"
      "    adapterId: [0, 4660]\n"
      "    id: 4352\n"
      "        desktopModeInfoIdx: 65535\n"
      "        targetModeInfoIdx: 1\n"
      "        modeInfoIdx: 131071\n"
      "    outputTechnology:  0x00000005\n"
      "    rotation: 0x00000001\n"
      "    scaling: 0x00000001\n"
      "    refreshRate: 60/1\n"
      "    scanLineOrdering: 0x00000001\n"
      "    targetAvailable: 0x00000001\n"
      "    statusFlags: 0x00000001\n"
      "flags: 0x00000009\n"
      "\nGot 2 mode(s):\n" +
      separator + "0]\n" +
      "width: 1920\nheight: 1080\npixelFormat: 4\nposition: [0, 0]\n" +
      separator + "1]\n" +
      "pixelRate: 140400000\nhSyncFreq: 67500/1\nvSyncFreq: 60/1\nactiveSize: [1920, 1080]\ntotalSize: [2080, 1125]\nvideoStandard: 255\nscanLineOrdering: 1\n";
    const auto all = lines();
    ASSERT_FALSE(all.empty());
    // Only the last line is compared, since the dump is written at the end of the query.
    EXPECT_EQ(all.back().text, expected);
  }

  TEST_F(WinApiLayerQuery, NoDumpBelowVerbose) {
    // Lowers the level that the fixture set to verbose; the fixture's teardown restores it, so
    // later tests are not affected.
    display_device::Logger::get().setLogLevel(level_e::debug);
    ASSERT_TRUE(layer_->queryDisplayConfig(QueryType::Active));
    EXPECT_TRUE(lines().empty());
  }

  using WinApiLayerNames = WinApiLayerTest;

  TEST_F(WinApiLayerNames, NamesOfSourceAndTarget) {
    // One path answers both kinds of request: the display name comes from its source half, the
    // friendly name and the device path from its target half.
    const auto path = firstActivePath();
    EXPECT_EQ(layer_->getDisplayName(path), "\\\\.\\DISPLAY1");
    EXPECT_EQ(layer_->getFriendlyName(path), "Lumivane Virtual Monitor");
    EXPECT_EQ(layer_->getMonitorDevicePath(path), "\\\\?\\DISPLAY#LMV0001#5&1a2b3c4d&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}");
  }

  TEST_F(WinApiLayerNames, FriendlyNameOnlyFromEdid) {
    auto only = output(0);
    // The name is accepted only when the system says it was taken from the EDID; otherwise the
    // result is empty.
    only.monitor.friendly_name_from_edid = false;
    setScene({only});
    const auto path = firstActivePath();
    // Drops the verbose dump of the query above, so the empty log below shows that a missing name
    // is not treated as a failure.
    clearLines();
    EXPECT_EQ(layer_->getFriendlyName(path), "");
    EXPECT_TRUE(lines().empty());
    // The device path comes from the same target request and stays available without the name.
    EXPECT_FALSE(layer_->getMonitorDevicePath(path).empty());
  }

  TEST_F(WinApiLayerNames, FailedRequestsGiveEmptyText) {
    const auto path = firstActivePath();
    const auto failure = layer_->getErrorString(ERROR_GEN_FAILURE);
    // The failure is armed anew before each request. Each getter must turn it into empty text and
    // an error line, so callers see the same value for a failed request as for an absent name.
    winsim::fail_next("DisplayConfigGetDeviceInfo", ERROR_GEN_FAILURE);
    EXPECT_EQ(layer_->getDisplayName(path), "");
    EXPECT_TRUE(logged(level_e::error, failure + " failed to get display name!"));
    winsim::fail_next("DisplayConfigGetDeviceInfo", ERROR_GEN_FAILURE);
    EXPECT_EQ(layer_->getFriendlyName(path), "");
    winsim::fail_next("DisplayConfigGetDeviceInfo", ERROR_GEN_FAILURE);
    EXPECT_EQ(layer_->getMonitorDevicePath(path), "");
    EXPECT_TRUE(logged(level_e::error, failure + " failed to get target device name!"));
  }

  TEST_F(WinApiLayerNames, Utf8Conversion) {
    EXPECT_EQ(display_device::toUtf8(*layer_, WideString {}), "");
    // The last character lies outside the basic plane: it takes two UTF-16 units on input and four
    // bytes on output, while the accented letter takes one unit and two bytes.
    EXPECT_EQ(display_device::toUtf8(*layer_, WideString {u"Mon\u00efteur \U0001F5B5"}), "Mon\xC3\xAFteur \xF0\x9F\x96\xB5");
    EXPECT_TRUE(lines().empty());

    // Built unit by unit because a string literal cannot contain half of a surrogate pair. Such
    // text has no UTF-8 form, so the whole conversion fails at the sizing step and gives empty
    // text, without keeping the valid letters around it.
    const WideString unpaired {u'a', static_cast<WCHAR>(0xD800), u'b'};
    EXPECT_EQ(display_device::toUtf8(*layer_, unpaired), "");
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_NO_UNICODE_TRANSLATION) + " failed to get UTF-8 buffer size."));
  }

  using WinApiLayerDisplayScale = WinApiLayerTest;

  TEST_F(WinApiLayerDisplayScale, FromSystemDpiAndWidths) {
    // The percentage is dpi / 96 * source width / monitor width * 100. That makes 144 / 96 = 150
    // percent at equal widths, 96 / 96 * 2560 / 1280 = 200 percent when the source is twice as
    // wide as the monitor, and 120 / 96 = 125 percent.
    const struct {
      UINT dpi;
      std::uint32_t monitor_width;
      std::uint32_t source_width;
      std::uint32_t expected_percent;
    } cases[] {
      {144, 2560, 2560, 150},
      {96, 1280, 2560, 200},
      {120, 1920, 1920, 125},
    };
    for (const auto &test : cases) {
      auto only = output(0);
      only.mode.width = test.monitor_width;
      setScene({only});
      winsim::display_config::set_system_dpi(test.dpi);
      DISPLAYCONFIG_SOURCE_MODE source {};
      source.width = test.source_width;
      const auto scale = layer_->getDisplayScale("\\\\.\\DISPLAY1", source);
      ASSERT_TRUE(scale);
      // Fractions compare by their parts, so the denominator has to be 100 as well; an equal value
      // such as 3/2 would not match 150/100.
      EXPECT_EQ(*scale, (display_device::Rational {test.expected_percent, 100}));
    }
  }

  TEST_F(WinApiLayerDisplayScale, UnknownOrCaseDifferentNameGivesNothing) {
    DISPLAYCONFIG_SOURCE_MODE source {};
    source.width = 1920;
    // The second name differs from an existing one only in case and is still not found, so callers
    // must pass the name exactly as the layer reports it.
    for (const std::string name : {"\\\\.\\DISPLAY9", "\\\\.\\display1"}) {
      EXPECT_FALSE(layer_->getDisplayScale(name, source));
      EXPECT_TRUE(logged(level_e::debug, "Failed to get monitor info for " + name + "!"));
    }
    // The name is valid now and only the width is zero. This case has a message of its own, and
    // both kinds are logged at debug level rather than as errors.
    source.width = 0;
    EXPECT_FALSE(layer_->getDisplayScale("\\\\.\\DISPLAY1", source));
    EXPECT_TRUE(logged(level_e::debug, "Cannot get display scale for \\\\.\\DISPLAY1 from a width of 0!"));
  }

  using WinApiLayerVersion = WinApiLayerTest;

  TEST_F(WinApiLayerVersion, Windows11_24H2FromBuild26100) {
    // The first build that counts, so this pins the lower bound; 22631 lies below it. The answer
    // selects which HDR requests the layer sends.
    winsim::display_config::set_windows_build(26100);
    EXPECT_TRUE(display_device::is_W11_24H2_OrAbove(*layer_));
    EXPECT_TRUE(logged(level_e::verbose, "\"is_W11_24H2_OrAbove\" returned true."));
    winsim::display_config::set_windows_build(22631);
    EXPECT_FALSE(display_device::is_W11_24H2_OrAbove(*layer_));
    // A negative answer is logged with the text of the code the version check returned, but still
    // only at verbose level, since an older system is no error.
    EXPECT_TRUE(logged(level_e::verbose, layer_->getErrorString(ERROR_OLD_WIN_VERSION) + " \"is_W11_24H2_OrAbove\" returned false."));
  }

  using WinApiLayerHdr = WinApiLayerTest;

  TEST_F(WinApiLayerHdr, PacketsByWindowsBuild) {
    auto only = output(0);
    only.monitor.hdr_supported = true;
    setScene({only});
    // The expected types are those of a read, a write and another read. Builds from 26100 on use a
    // newer pair of requests than older ones, and the two pairs must not be mixed.
    const struct {
      DWORD build;
      std::vector<UINT32> expected_types;
    } cases[] {
      {26100, {15, 16, 15}},
      {22631, {9, 10, 9}},
    };
    for (const auto &test : cases) {
      // Starts each row with an empty list of recorded requests. The reset also removes the scene
      // and the build number, so both have to be set again after it.
      winsim::reset_all();
      setScene({only});
      winsim::display_config::set_windows_build(test.build);
      const auto path = firstActivePath();
      EXPECT_EQ(layer_->getHdrState(path), HdrState::Disabled);
      EXPECT_TRUE(layer_->setHdrState(path, HdrState::Enabled));
      EXPECT_EQ(layer_->getHdrState(path), HdrState::Enabled);
      auto info_types = winsim::display_config::device_info_calls();
      // Requests for source and target names are not part of what is tested, so they are filtered
      // out and only the HDR requests remain in their order.
      info_types.erase(std::remove_if(info_types.begin(), info_types.end(), [](UINT32 type) {
        return type == DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME || type == DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
      }), info_types.end());
      EXPECT_EQ(info_types, test.expected_types) << test.build;
    }
  }

  TEST_F(WinApiLayerHdr, UnsupportedAndFailedRequests) {
    const auto path = firstActivePath();
    clearLines();
    // The default monitor has no HDR support, so the state is missing without an error: the
    // version check's line is the only one logged.
    EXPECT_FALSE(layer_->getHdrState(path));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines().front().text, "\"is_W11_24H2_OrAbove\" returned true.");

    const auto failure = layer_->getErrorString(ERROR_GEN_FAILURE);
    const struct {
      DWORD build;
      const char *read_suffix;
      const char *write_suffix;
    } cases[] {
      {26100, " failed to get advanced color info 2!", " failed to set HDR state!"},
      {22631, " failed to get advanced color info!", " failed to set advanced color info!"},
    };
    // Reading and writing fail separately in each build range, and each of the four combinations
    // has its own message. A failed read gives no state, a failed write gives false.
    for (const auto &test : cases) {
      winsim::display_config::set_windows_build(test.build);
      winsim::fail_next("DisplayConfigGetDeviceInfo", ERROR_GEN_FAILURE);
      EXPECT_FALSE(layer_->getHdrState(path));
      EXPECT_TRUE(logged(level_e::error, failure + test.read_suffix));
      winsim::fail_next("DisplayConfigSetDeviceInfo", ERROR_GEN_FAILURE);
      EXPECT_FALSE(layer_->setHdrState(path, HdrState::Enabled));
      EXPECT_TRUE(logged(level_e::error, failure + test.write_suffix));
    }
  }

  using WinApiLayerDeviceId = WinApiLayerTest;

  std::vector<std::byte> bytesOf(const std::string &text) {
    std::vector<std::byte> bytes;
    for (const char letter : text) {
      bytes.push_back(static_cast<std::byte>(letter));
    }
    return bytes;
  }

  TEST_F(WinApiLayerDeviceId, NameBasedUuidOfTheData) {
    // The result is fixed, so equal data gives the same id on every run. The third group starts
    // with 5, the UUID version for names hashed with SHA-1.
    EXPECT_EQ(display_device::detail::makeDeviceIdFromData(bytesOf("abc")), "{b01d8779-68c6-576d-bef4-26488c9c9223}");
  }

  TEST_F(WinApiLayerDeviceId, FromEdidAndInstanceIdWithoutTheDroppedSegment) {
    auto known = monitor(0);
    // Only eight bytes, which would not pass as a full EDID: for the id the bytes are used raw,
    // without parsing or checking them.
    known.edid = std::vector<std::uint8_t> {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    known.instance_id = u"DISPLAY\\ABC1234\\5&1a2b3c4d&0&UID256";
    EXPECT_EQ(idFor(known), "{c642f60d-21f2-533c-99aa-de6bd26fe395}");
    // The hashed data is the EDID followed by the instance id as little-endian UTF-16, two bytes
    // per character. The text reads DISPLAY\ABC1234\5&1a2b3c4d&UID256, so "&0" has been cut out,
    // and the two zero bytes at the end are the string's terminator, which is hashed too.
    EXPECT_TRUE(logged(level_e::verbose, "Creating device id from EDID + instance ID: [0x00 0xFF 0xFF 0xFF 0xFF 0xFF 0xFF 0x00 "
                                         "0x44 0x00 0x49 0x00 0x53 0x00 0x50 0x00 0x4C 0x00 0x41 0x00 0x59 0x00 0x5C 0x00 "
                                         "0x41 0x00 0x42 0x00 0x43 0x00 0x31 0x00 0x32 0x00 0x33 0x00 0x34 0x00 0x5C 0x00 "
                                         "0x35 0x00 0x26 0x00 0x31 0x00 0x61 0x00 0x32 0x00 0x62 0x00 0x33 0x00 0x63 0x00 "
                                         "0x34 0x00 0x64 0x00 0x26 0x00 0x55 0x00 0x49 0x00 0x44 0x00 0x32 0x00 0x35 0x00 "
                                         "0x36 0x00 0x00 0x00]"));

    auto other_dropped_segment = known;
    // Only the dropped segment differs, 7 instead of 0, so the hashed data and the id stay the
    // same.
    other_dropped_segment.instance_id = u"DISPLAY\\ABC1234\\5&1a2b3c4d&7&UID256";
    EXPECT_EQ(idFor(other_dropped_segment), "{c642f60d-21f2-533c-99aa-de6bd26fe395}");

    // One character is changed on either side of the dropped segment, 4d to 4e before it and 256
    // to 257 after it. Both parts go into the hash, so each change must give another id.
    auto other_stable_part = known;
    other_stable_part.instance_id = u"DISPLAY\\ABC1234\\5&1a2b3c4e&0&UID256";
    auto other_semi_stable_part = known;
    other_semi_stable_part.instance_id = u"DISPLAY\\ABC1234\\5&1a2b3c4d&0&UID257";
    EXPECT_NE(idFor(other_stable_part), "{c642f60d-21f2-533c-99aa-de6bd26fe395}");
    EXPECT_NE(idFor(other_semi_stable_part), "{c642f60d-21f2-533c-99aa-de6bd26fe395}");
  }

  // Without an EDID the device path alone is hashed. The missing registry value is logged as an
  // error, yet the monitor still gets an id.
  TEST_F(WinApiLayerDeviceId, FromTheDevicePathWithoutEdid) {
    auto without_edid = monitor(0);
    without_edid.device_path = u"\\\\?\\DISPLAY#ABC1234#5&1a2b3c4d&0&UID256#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    without_edid.edid.reset();
    EXPECT_EQ(idFor(without_edid), "{860c98f1-5788-51ac-8b45-8b9b5b2aa90e}");
    EXPECT_TRUE(logged(level_e::error, layer_->getErrorString(ERROR_FILE_NOT_FOUND) + " \"RegQueryValueExW\" failed when getting size."));
    EXPECT_TRUE(logged(level_e::verbose, "Creating device id from path \\\\?\\DISPLAY#ABC1234#5&1a2b3c4d&0&UID256#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"));
    EXPECT_TRUE(logged(level_e::verbose, "Created device id: \\\\?\\DISPLAY#ABC1234#5&1a2b3c4d&0&UID256#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7} -> {860c98f1-5788-51ac-8b45-8b9b5b2aa90e}"));
    // Asking for the EDID directly gives an empty list in the same situation.
    EXPECT_TRUE(layer_->getEdid(firstActivePath()).empty());
  }

  TEST_F(WinApiLayerDeviceId, InstanceIdsThatDoNotSplitFallBackToThePath) {
    // This monitor has the same device path but no EDID, so its id is the one made from the path;
    // the rows below are compared with it.
    auto path_only = monitor(0);
    path_only.edid.reset();
    const auto path_id = idFor(path_only);

    // Splitting needs three ampersands after the last backslash: the text before the second is the
    // stable part, the text from the third on the semi-stable one. The first row has only two and
    // fails on the semi-stable part, the second has one and fails already on the stable part.
    const struct {
      std::u16string instance_id;
      std::string message;
    } cases[] {
      {u"DISPLAY\\ABC1234\\5&1a2b3c4d&0", "Failed to split off the semi-stable part from instance id string DISPLAY\\ABC1234\\5&1a2b3c4d&0"},
      {u"DISPLAY\\ABC1234\\5&1a2b3c4d", "Failed to split off the stable part from instance id string DISPLAY\\ABC1234\\5&1a2b3c4d"},
    };
    for (const auto &test : cases) {
      auto unsplittable = monitor(0);
      unsplittable.instance_id = test.instance_id;
      clearLines();
      // The monitor does have an EDID here, but it is not used on its own: without a usable
      // instance id the layer takes the path.
      EXPECT_EQ(idFor(unsplittable), path_id);
      // The instance id is logged together with its terminator, so the line ends in a zero
      // character. It is added as a counted string because a plain literal would end before it.
      EXPECT_TRUE(logged(level_e::error, test.message + std::string(1, '\0'))) << test.message;
    }
  }

  TEST_F(WinApiLayerDeviceId, IdShapeAndCaseInsensitiveInterfaceMatch) {
    auto upper_interface = monitor(0);
    // The path listed for the device interface differs from the one the display query reports in
    // case only, and the two must still be matched.
    upper_interface.interface_path = upper_interface.device_path;
    for (auto &unit : upper_interface.interface_path) {
      unit = static_cast<char16_t>(std::toupper(static_cast<int>(unit)));
    }
    const auto id = idFor(upper_interface);
    // The same id alone would not tell how it was made, so the check of the log below confirms
    // that the EDID route was used and not the path.
    EXPECT_EQ(id, idFor(monitor(0)));
    EXPECT_FALSE(loggedContaining("Creating device id from path"));

    // 36 characters of a UUID and two braces. Counting the opening brace, position 15 starts the
    // third group and holds the version, and position 20 starts the fourth and holds the variant,
    // which is 8, 9, a or b.
    ASSERT_EQ(id.size(), 38u);
    EXPECT_EQ(id.front(), '{');
    EXPECT_EQ(id.back(), '}');
    EXPECT_EQ(id[15], '5');
    EXPECT_NE(std::string("89ab").find(id[20]), std::string::npos);
    for (const char letter : id) {
      // The conversion to unsigned char is needed because isupper is undefined for negative values
      // other than EOF.
      EXPECT_FALSE(std::isupper(static_cast<unsigned char>(letter)));
    }
    // The scene now holds the monitor of the last idFor call, whose EDID is one full block.
    EXPECT_EQ(layer_->getEdid(firstActivePath()).size(), 128u);
  }

  TEST_F(WinApiLayerDeviceId, LookupFailuresFallBackToThePath) {
    auto path_only = monitor(0);
    path_only.edid.reset();
    // Two reference ids for the same monitor, one from the path and one from the EDID; each row
    // states which of them must come out.
    const auto path_id = idFor(path_only);
    const auto edid_id = idFor(monitor(0));
    const auto failure = layer_->getErrorString(ERROR_GEN_FAILURE);

    // A name ending in (size) addresses the first call, which only asks for the length, and (size
    // succeeds) makes that call succeed where an error is expected, which is a failure as well. An
    // empty line means that the log is not checked. Failing to close the key or to free the device
    // list happens after the data was read, so it is logged but the EDID id stands.
    const struct {
      const char *function;
      std::string line;
      level_e level;
      bool falls_back;
    } cases[] {
      {"SetupDiGetClassDevsW", "", level_e::error, true},
      {"SetupDiEnumDeviceInterfaces", failure + " \"SetupDiEnumDeviceInterfaces\" failed.", level_e::warning, true},
      {"SetupDiGetDeviceInterfaceDetailW(size)", failure + " \"SetupDiGetDeviceInterfaceDetailW\" failed while getting size.", level_e::error, true},
      {"SetupDiGetDeviceInterfaceDetailW(size succeeds)", "\"SetupDiGetDeviceInterfaceDetailW\" did not fail, what?!", level_e::error, true},
      {"SetupDiGetDeviceInstanceIdW(size succeeds)", "\"SetupDiGetDeviceInstanceIdW\" did not fail, what?!", level_e::error, true},
      {"SetupDiGetDeviceInterfaceDetailW", failure + " \"SetupDiGetDeviceInterfaceDetailW\" failed.", level_e::error, true},
      {"SetupDiGetDeviceInstanceIdW(size)", failure + " \"SetupDiGetDeviceInstanceIdW\" failed while getting size.", level_e::error, true},
      {"SetupDiGetDeviceInstanceIdW", failure + " \"SetupDiGetDeviceInstanceIdW\" failed.", level_e::error, true},
      {"SetupDiOpenDevRegKey", failure + " \"SetupDiOpenDevRegKey\" failed.", level_e::error, true},
      {"RegQueryValueExW(size)", failure + " \"RegQueryValueExW\" failed when getting size.", level_e::error, true},
      {"RegQueryValueExW", failure + " \"RegQueryValueExW\" failed when getting data.", level_e::error, true},
      {"RegCloseKey", failure + " \"RegCloseKey\" failed.", level_e::error, false},
      {"SetupDiDestroyDeviceInfoList", failure + " \"SetupDiDestroyDeviceInfoList\" failed.", level_e::error, false},
    };
    for (const auto &test : cases) {
      setScene({output(0)});
      // Fetched before the failure is armed, so that the failure can hit only the id lookup.
      const auto path = firstActivePath();
      clearLines();
      winsim::fail_next(test.function, ERROR_GEN_FAILURE);
      EXPECT_EQ(layer_->getDeviceId(path), test.falls_back ? path_id : edid_id) << test.function;
      if (!test.line.empty()) {
        EXPECT_TRUE(logged(test.level, test.line)) << test.function;
      }
      // Disarms the failure in case the lookup did not use it up, so it cannot spill into the next
      // row.
      winsim::fail_next(test.function, 0);
    }
  }

  TEST_F(WinApiLayerDeviceId, NoLookupWithoutTargetName) {
    const auto path = firstActivePath();
    // The target request supplies the device path, the key for finding the monitor. Without it
    // both the id and the EDID come back empty.
    winsim::fail_next("DisplayConfigGetDeviceInfo", ERROR_GEN_FAILURE);
    EXPECT_EQ(layer_->getDeviceId(path), "");
    winsim::fail_next("DisplayConfigGetDeviceInfo", ERROR_GEN_FAILURE);
    EXPECT_TRUE(layer_->getEdid(path).empty());
    // Covers both calls above: neither may start a search through the installed devices when there
    // is no path to look for.
    EXPECT_EQ(winsim::display_config::setup_api_lookups(), 0);
  }
}  // namespace
