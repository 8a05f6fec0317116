/**
 * @file tests/display_library/json_test.cpp
 * @brief The JSON form of the display and state types, the state file's
 *        exact bytes and the readers' error texts.
 */
#include "display_library/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace {
  using namespace display_device;

  // Binary mode keeps the bytes free of newline translation, which the exact comparison in the
  // golden test depends on. A file that cannot be opened yields an empty string and no error.
  std::string readDataFile(const std::string &name) {
    std::ifstream stream {std::filesystem::path {DISPLAY_LIBRARY_TEST_DATA} / name, std::ios::binary};
    return {std::istreambuf_iterator<char> {stream}, std::istreambuf_iterator<char> {}};
  }

  // Reads text that must be refused and hands back the reader's message. An unexpected success is
  // recorded as a failure without stopping the test, since gtest's fatal assertions cannot be used
  // in a function that returns a value.
  template <typename T>
  std::string readError(const std::string &text) {
    T value {};
    std::string error;
    EXPECT_FALSE(fromJson(text, value, &error)) << text;
    return error;
  }

  // Gives the members values other than their defaults, so a read that skips one shows up in a
  // comparison. The mode of B runs at 144000/1000, which is 144 Hz, and C has an HDR entry without
  // a value, which differs from having no entry.
  SingleDisplayConfigState sampleState() {
    return {
      {{{"A"}, {"B", "C"}}, {"A"}},
      {{{"B"}}, {{"B", {{2560, 1440}, {144000, 1000}}}}, {{"B", HdrState::Enabled}, {"C", std::nullopt}}, "A"},
    };
  }
}  // namespace

class StateFileGolden: public testing::TestWithParam<std::string> {};

// Pins the format in both directions: a change to key order or spacing in the writer fails here
// even where a plain round trip would still succeed.
TEST_P(StateFileGolden, ReadsAndWritesTheSameBytes) {
  const auto golden {readDataFile(GetParam())};
  ASSERT_FALSE(golden.empty());
  // The writer ends without a newline, so a data file saved with one could not match. The
  // emptiness test comes first because back() on an empty string is undefined.
  ASSERT_NE(golden.back(), '\n');

  SingleDisplayConfigState state;
  std::string error;
  ASSERT_TRUE(fromJson(golden, state, &error)) << error;
  bool success {false};
  EXPECT_EQ(toJson(state, 2u, &success), golden);
  EXPECT_TRUE(success);
}

INSTANTIATE_TEST_SUITE_P(Examples, StateFileGolden, testing::Values("full_state.json", "topology_only_state.json"));

TEST(StateJson, TheTopologyOnlyExampleHasNoModifications) {
  SingleDisplayConfigState state;
  ASSERT_TRUE(fromJson(readDataFile("topology_only_state.json"), state, nullptr));
  EXPECT_FALSE(state.modified.hasModifications());
  ASSERT_TRUE(fromJson(readDataFile("full_state.json"), state, nullptr));
  EXPECT_TRUE(state.modified.hasModifications());
  // at() throws if the id has no entry, so this passes for an entry holding null and not for a
  // missing one.
  EXPECT_EQ(state.modified.original_hdr_states.at("c1a85e3b-6f02-5947-9d3c-b28e7f41a0d5"), std::nullopt);
}

// Backslashes, spaces and multi-byte characters have to survive JSON escaping. The accented id
// relies on this source being stored as UTF-8, because the writer refuses invalid UTF-8.
TEST(StateJson, DeviceIdsAreOpaqueText) {
  auto state {sampleState()};
  state.initial.topology = {{"\\\\?\\DISPLAY#short"}, {"ünï-cödé id with spaces"}};
  state.initial.primary_devices = {"x"};
  SingleDisplayConfigState read_back;
  ASSERT_TRUE(fromJson(toJson(state, 2u, nullptr), read_back, nullptr));
  EXPECT_EQ(read_back, state);
}

TEST(StateJson, DefaultStateIsWrittenWithEveryMemberAndReadsBack) {
  const auto text {toJson(SingleDisplayConfigState {}, 2u, nullptr)};
  EXPECT_EQ(text, "{\n  \"initial\": {\n    \"primary_devices\": [],\n    \"topology\": []\n  },\n  \"modified\": {\n    \"original_hdr_states\": {},\n    \"original_modes\": {},\n    \"original_primary_device\": \"\",\n    \"topology\": []\n  }\n}");
  // Starts from a filled state, so the comparison holds only if reading replaces the old members
  // instead of adding to them.
  SingleDisplayConfigState read_back {sampleState()};
  ASSERT_TRUE(fromJson(text, read_back, nullptr));
  EXPECT_EQ(read_back, SingleDisplayConfigState {});
}

TEST(StateJson, ReadingNormalisesOrderExtrasAndRepeatedIds) {
  // Differs from the writer's form by outer spaces, member order, an unknown member and the id b
  // given twice. Reading ignores the unknown member, and the set turns b, a, b into a and b.
  const std::string text {R"( {"modified":{"topology":[],"original_primary_device":"","original_hdr_states":{},"original_modes":{},"extra":1},
      "initial":{"primary_devices":["b","a","b"],"topology":[["a","b","c"]]}} )"};
  SingleDisplayConfigState state;
  ASSERT_TRUE(fromJson(text, state, nullptr));
  EXPECT_EQ(state.initial.primary_devices, (std::set<std::string> {"a", "b"}));
  EXPECT_EQ(toJson(state, std::nullopt, nullptr), R"({"initial":{"primary_devices":["a","b"],"topology":[["a","b","c"]]},"modified":{"original_hdr_states":{},"original_modes":{},"original_primary_device":"","topology":[]}})");
}

TEST(StateJson, FailedReadLeavesTheTargetUntouched) {
  const auto original {sampleState()};
  auto target {original};
  auto text {toJson(SingleDisplayConfigState {}, std::nullopt, nullptr)};
  // Must match the compact output to the letter: if it were not found, replace would be given npos
  // and throw std::out_of_range.
  const std::string empty_member {R"("original_primary_device":"")"};
  // The wrong type sits in modified, which is read after initial, so a reader that filled the
  // target as it went along would already have changed part of it.
  text.replace(text.find(empty_member), empty_member.size(), R"("original_primary_device":5)");
  std::string error {"stale"};
  EXPECT_FALSE(fromJson(text, target, &error));
  EXPECT_EQ(error, "[json.exception.type_error.302] type must be string, but is number");
  EXPECT_EQ(target, original);
}

TEST(StateJson, ErrorTextIsClearedOnSuccess) {
  SingleDisplayConfigState state;
  std::string error {"stale"};
  // Whitespace after the document is accepted, while the stray x below makes the read fail.
  EXPECT_TRUE(fromJson(readDataFile("full_state.json") + " \n ", state, &error));
  EXPECT_EQ(error, "");
  EXPECT_FALSE(fromJson(readDataFile("full_state.json") + " x", state, &error));
}

struct ReadErrorCase {
  std::string text;
  std::string error;
};

class StateReadError: public testing::TestWithParam<ReadErrorCase> {};

// The whole message is compared, including wording that comes from the nlohmann JSON library, so a
// library update that rephrases an error needs the expected texts changed too.
TEST_P(StateReadError, NamesTheFault) {
  EXPECT_EQ(readError<SingleDisplayConfigState>(GetParam().text), GetParam().error);
}

// A well-formed first member: initial is read before modified, so cases aimed at modified need it
// to get that far.
const std::string valid_initial {R"("initial":{"primary_devices":[],"topology":[]})"};

// The first fault found decides the text: the case with an object as topology lacks modified too,
// yet reports the wrong type. In the last case valid_initial is 46 characters long, so with two
// braces and a space before it the slash is character 50, the column named.
INSTANTIATE_TEST_SUITE_P(
  Table,
  StateReadError,
  testing::Values(
    ReadErrorCase {"", "[json.exception.parse_error.101] parse error at line 1, column 1: attempting to parse an empty input; check that your input string or stream contains the expected JSON"},
    ReadErrorCase {"[]", "[json.exception.type_error.304] cannot use at() with array"},
    ReadErrorCase {"{}", "[json.exception.out_of_range.403] key 'initial' not found"},
    ReadErrorCase {"{" + valid_initial + "}", "[json.exception.out_of_range.403] key 'modified' not found"},
    ReadErrorCase {"{" + valid_initial + R"(,"modified":[]})", "[json.exception.type_error.304] cannot use at() with array"},
    ReadErrorCase {R"({"initial":{"primary_devices":[],"topology":{}}})", "[json.exception.type_error.302] type must be array, but is object"},
    ReadErrorCase {R"({"initial":{"primary_devices":[1],"topology":[]}})", "[json.exception.type_error.302] type must be string, but is number"},
    ReadErrorCase {"{" + valid_initial + R"(,"modified":{"topology":[],"original_modes":[],"original_hdr_states":{},"original_primary_device":""}})", "[json.exception.type_error.302] type must be object, but is array"},
    ReadErrorCase {"{" + valid_initial + R"(,"modified":{"topology":[],"original_modes":{},"original_hdr_states":{"a":"enabled"},"original_primary_device":""}})", "HdrState is missing enum mapping!"},
    ReadErrorCase {"{" + valid_initial + R"(,"modified":{"topology":[],"original_modes":{"a":{"resolution":{"width":1}}},"original_hdr_states":{},"original_primary_device":""}})", "[json.exception.out_of_range.403] key 'height' not found"},
    ReadErrorCase {"{" + valid_initial + "} // note", "[json.exception.parse_error.101] parse error at line 1, column 50: syntax error while parsing value - invalid literal; last read: '\"topology\":[]}} /'; expected end of input"}
  ));

TEST(JsonEntryPoints, ScalarsAndWorkarounds) {
  EXPECT_EQ(toJson(true, std::nullopt, nullptr), "true");
  EXPECT_EQ(toJson(StringSet {}, std::nullopt, nullptr), "[]");
  EXPECT_EQ(toJson(std::string {}, std::nullopt, nullptr), "\"\"");
  const WinWorkarounds delayed {std::chrono::milliseconds {500}};
  EXPECT_EQ(toJson(delayed, 2u, nullptr), "{\n  \"hdr_blank_delay\": 500\n}");
  // An indent of 0 still breaks lines but adds no leading spaces, whereas no indent at all gives a
  // single line.
  EXPECT_EQ(toJson(delayed, 0u, nullptr), "{\n\"hdr_blank_delay\": 500\n}");
  EXPECT_EQ(toJson(delayed, std::nullopt, nullptr), R"({"hdr_blank_delay":500})");
  EXPECT_EQ(toJson(WinWorkarounds {}, std::nullopt, nullptr), R"({"hdr_blank_delay":null})");

  WinWorkarounds read;
  // A fraction of a millisecond is cut off, not rounded: 12.9 becomes 12.
  ASSERT_TRUE(fromJson(R"({"hdr_blank_delay":12.9})", read, nullptr));
  EXPECT_EQ(read.hdr_blank_delay, std::chrono::milliseconds {12});
  EXPECT_EQ(readError<WinWorkarounds>(R"({"hdr_blank_delay":"500"})"), "[json.exception.type_error.302] type must be number, but is string");
  EXPECT_EQ(readError<WinWorkarounds>(R"({"hdr_blank_delay":true})"), "[json.exception.type_error.302] type must be number, but is boolean");
  EXPECT_EQ(readError<bool>("1"), "[json.exception.type_error.302] type must be boolean, but is number");
  std::string text;
  ASSERT_TRUE(fromJson("\"abc\"", text, nullptr));
  EXPECT_EQ(text, "abc");
}

// On failure toJson returns the error text in place of the JSON, so a caller has to look at the
// flag to tell the two apart.
TEST(JsonEntryPoints, UnrepresentableValuesFail) {
  bool success {true};
  SingleDisplayConfigState state;
  state.modified.original_hdr_states["a"] = static_cast<HdrState>(7);
  EXPECT_EQ(toJson(state, 2u, &success), "HdrState is missing enum mapping!");
  EXPECT_FALSE(success);

  SingleDisplayConfiguration config;
  config.device_prep = static_cast<SingleDisplayConfiguration::DevicePreparation>(4);
  EXPECT_EQ(toJson(config, std::nullopt, &success), "SingleDisplayConfiguration::DevicePreparation is missing enum mapping!");
  EXPECT_FALSE(success);

  // The byte 0xFF cannot occur in UTF-8, so this string has no JSON form.
  EXPECT_EQ(toJson(std::string {"\xff"}, std::nullopt, &success), "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
  EXPECT_FALSE(success);
}

TEST(DisplayTypesJson, ConfigurationExample) {
  const SingleDisplayConfiguration config {"3b9f1c2e-7a41-5d6e-9c08-4f2a6b1d7e35", SingleDisplayConfiguration::DevicePreparation::EnsureActive, Resolution {3840, 2160}, FloatingPoint {59.94}, HdrState::Enabled};
  const auto text {toJson(config, 2u, nullptr)};
  // The refresh rate is a variant, written as an object whose type names the alternative held,
  // which tells the reader what to build from value. Keys come out sorted, not in the member order
  // of the initialiser above.
  EXPECT_EQ(text, "{\n  \"device_id\": \"3b9f1c2e-7a41-5d6e-9c08-4f2a6b1d7e35\",\n  \"device_prep\": \"EnsureActive\",\n  \"hdr_state\": \"Enabled\",\n  \"refresh_rate\": {\n    \"type\": \"double\",\n    \"value\": 59.94\n  },\n  \"resolution\": {\n    \"height\": 2160,\n    \"width\": 3840\n  }\n}");
  SingleDisplayConfiguration read_back;
  ASSERT_TRUE(fromJson(text, read_back, nullptr));
  EXPECT_EQ(read_back, config);
  // read_back still holds the full configuration, so the nulls of the default one have to reset
  // its optional members.
  ASSERT_TRUE(fromJson(toJson(SingleDisplayConfiguration {}, std::nullopt, nullptr), read_back, nullptr));
  EXPECT_EQ(read_back, SingleDisplayConfiguration {});
}

TEST(DisplayTypesJson, EnumeratedDevicesRoundTrip) {
  EnumeratedDevice device;
  device.device_id = "3b9f1c2e-7a41-5d6e-9c08-4f2a6b1d7e35";
  device.display_name = R"(\\.\DISPLAY1)";
  device.friendly_name = "Studio Monitor";
  device.edid = EdidData {"ABC", "1A2B", 12345};
  // The scale 125/100 is 1.25 and the rate 143998/1000 is 143.998 Hz. The negative origin shows
  // that coordinates are signed.
  device.info = EnumeratedDevice::Info {{2560, 1440}, Rational {125, 100}, Rational {143998, 1000}, true, {-1920, 0}, HdrState::Disabled};
  const EnumeratedDeviceList devices {device, EnumeratedDevice {}};
  const auto text {toJson(devices, 2u, nullptr)};
  // In a raw literal the backslashes are the actual characters: the two that start the name become
  // four in JSON, and the one before DISPLAY1 becomes two.
  EXPECT_NE(text.find(R"("display_name": "\\\\.\\DISPLAY1")"), std::string::npos);
  EnumeratedDeviceList read_back;
  ASSERT_TRUE(fromJson(text, read_back, nullptr));
  EXPECT_EQ(read_back, devices);
  EXPECT_EQ(toJson(EnumeratedDeviceList {}, std::nullopt, nullptr), "[]");
  EdidData edid;
  ASSERT_TRUE(fromJson(toJson(*device.edid, std::nullopt, nullptr), edid, nullptr));
  EXPECT_EQ(edid, *device.edid);
}

struct ConfigReadCase {
  std::string members;  // replaces the configuration's default members
  std::string error;  // empty: reads
};

class ConfigurationRead: public testing::TestWithParam<ConfigReadCase> {};

TEST_P(ConfigurationRead, FollowsTheReaderRules) {
  const auto text {"{" + GetParam().members + "}"};
  SingleDisplayConfiguration config;
  std::string error;
  const bool read {fromJson(text, config, &error)};
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(read, GetParam().error.empty());
}

const std::string config_head {R"("device_id":"d","device_prep":"VerifyOnly",)"};

// An optional member may be null but not absent, as the first two cases show. Enum names and the
// variant's type are matched with their case, so verifyonly and Double fail. A rational needs an
// object as its value, so the plain 5 fails when a key is looked up in it.
INSTANTIATE_TEST_SUITE_P(
  Table,
  ConfigurationRead,
  testing::Values(
    ConfigReadCase {config_head + R"("resolution":null,"refresh_rate":null)", "[json.exception.out_of_range.403] key 'hdr_state' not found"},
    ConfigReadCase {config_head + R"("resolution":null,"refresh_rate":null,"hdr_state":null)", ""},
    ConfigReadCase {config_head + R"("resolution":null,"refresh_rate":null,"hdr_state":1)", "HdrState is missing enum mapping!"},
    ConfigReadCase {config_head + R"("resolution":null,"refresh_rate":{"type":"Double","value":1},"hdr_state":null)", "Could not parse variant from type Double!"},
    ConfigReadCase {config_head + R"("resolution":null,"refresh_rate":{"type":"double","value":true},"hdr_state":null)", "[json.exception.type_error.302] type must be number, but is boolean"},
    ConfigReadCase {config_head + R"("resolution":null,"refresh_rate":{"type":"rational","value":5},"hdr_state":null)", "[json.exception.type_error.304] cannot use at() with number"},
    ConfigReadCase {config_head + R"("resolution":{"width":"1","height":1},"refresh_rate":null,"hdr_state":null)", "[json.exception.type_error.302] type must be number, but is string"},
    ConfigReadCase {config_head + R"("resolution":{"width":1},"refresh_rate":null,"hdr_state":null)", "[json.exception.out_of_range.403] key 'height' not found"},
    ConfigReadCase {R"("device_id":"d","device_prep":"verifyonly","resolution":null,"refresh_rate":null,"hdr_state":null)", "SingleDisplayConfiguration::DevicePreparation is missing enum mapping!"}
  ));

TEST(DisplayTypesJson, IntegersKeepTheirFieldTypes) {
  SingleDisplayConfiguration config;
  // Whatever its numbers, a document whose HDR word is spelt in lower case is refused with the reader's own text.
  EXPECT_EQ(readError<SingleDisplayConfiguration>("{" + config_head + R"("resolution":{"width":1920.9,"height":-1},"refresh_rate":{"type":"double","value":60},"hdr_state":"enabled"})"), "HdrState is missing enum mapping!");
  ASSERT_TRUE(fromJson("{" + config_head + R"("resolution":{"width":1920.9,"height":-1},"refresh_rate":{"type":"double","value":60},"hdr_state":null})", config, nullptr));
  // The width loses its fraction, and the height of -1 wraps round in the unsigned 32-bit field to
  // 4294967295; neither is reported as an error.
  EXPECT_EQ(config.resolution, (Resolution {1920, std::numeric_limits<std::uint32_t>::max()}));
  EXPECT_EQ(config.refresh_rate, FloatingPoint {60.0});

  EnumeratedDevice device;
  // Stops inside info after a comma, so the two uses below have to add the last members and both
  // closing braces.
  const std::string info_head {R"({"device_id":"","display_name":"","friendly_name":"","edid":null,"info":{"resolution":{"width":true,"height":1},"resolution_scale":{"type":"double","value":1},"refresh_rate":{"type":"double","value":1},)"};
  ASSERT_TRUE(fromJson(info_head + R"("primary":false,"origin_point":{"x":-5,"y":3},"hdr_state":null}})", device, nullptr));
  // An integer field takes true as 1, unlike the delay and the double value, which refuse
  // booleans.
  EXPECT_EQ(device.info->resolution.width, 1u);
  EXPECT_EQ(device.info->origin_point, (Point {-5, 3}));
  EXPECT_EQ(readError<EnumeratedDevice>(info_head + R"("primary":1,"origin_point":{"x":0,"y":0},"hdr_state":null}})"), "[json.exception.type_error.302] type must be boolean, but is number");
}
