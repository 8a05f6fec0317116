/**
 * @file tests/display/session_request_test.cpp
 * @brief The session's display request from the video settings and the
 *        launch, the two parsers and the remapping rules, as tables.
 */
#include "src/display/session_request.h"

#include "src/config/config_video.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {
  using namespace display_device;
  using Prep = SingleDisplayConfiguration::DevicePreparation;

  // The sops flag decides whether the client's resolution counts. Without it the resolution is
  // neither applied nor validated, so a width of -1 is an error with sops and goes unnoticed
  // without.
  launch_display_t launch(int width, int height, int fps, bool sops, bool hdr = false) {
    return {width, height, fps, sops, hdr};
  }

  // The options are raw numbers. In the table, configuration 2 gives EnsureActive and 4
  // EnsureOnlyDisplay, while 0 and the unknown 7 disable. For resolution and refresh rate, 1 takes
  // the client's value, 2 the manual one, and 0 leaves it alone. HDR option 1 follows the client
  // and 0 requests no state.
  config::video_t settings(int configuration, int resolution_option, int refresh_option, int hdr_option = 1) {
    config::video_t video;
    video.output_name = "dev";
    video.dd_configuration_option = configuration;
    video.dd_resolution_option = resolution_option;
    video.dd_refresh_rate_option = refresh_option;
    video.dd_hdr_option = hdr_option;
    return video;
  }

  // The defaults are what settings with configuration 2 and a launch without HDR lead to, so most
  // rows name only the resolution and the rate.
  SingleDisplayConfiguration request(std::optional<Resolution> resolution, std::optional<FloatingPoint> rate, std::optional<HdrState> hdr = HdrState::Disabled, Prep prep = Prep::EnsureActive) {
    return {"dev", prep, resolution, rate, hdr};
  }

  // All four fields are set, so it can match on resolution and rate and replace both; the last
  // test also prints it by kind.
  const config::mode_remapping_entry_t rule_720p60 {"1280x720", "60", "1920x1080", "119.88"};
}  // namespace

struct SessionCase {
  std::string name;
  config::video_t video;
  launch_display_t client;
  // Holds either a full request or one of two tags, which keeps "disabled" apart from "could not
  // be parsed".
  parsed_config_t expected;
  std::string log_text;  // a text the log must hold; empty: none checked
};

class SessionRequest: public testing::TestWithParam<SessionCase> {};

TEST_P(SessionRequest, FollowsTheSettingsAndTheLaunch) {
  // Capturing starts before the call, since the messages are written while the request is being
  // built.
  test_support::log_capture_t log;
  const auto &c {GetParam()};
  EXPECT_EQ(config_from_session(c.video, c.client), c.expected);
  if (!c.log_text.empty()) {
    EXPECT_TRUE(log.contains(c.log_text)) << log.text();
  }
}

namespace {
  // Takes the settings by value and returns the changed copy, so it can wrap a settings call
  // inside a table row.
  config::video_t with_manual(config::video_t video, std::string resolution, std::string rate) {
    video.dd_manual_resolution = std::move(resolution);
    video.dd_manual_refresh_rate = std::move(rate);
    return video;
  }

  // The two lists serve different options: the mixed rules apply when resolution and rate both
  // come from the client, the refresh-rate rules when only the rate does, as with options 2 and 1
  // in RemapRefreshOnly.
  config::video_t with_rules(config::video_t video, std::vector<config::mode_remapping_entry_t> mixed, std::vector<config::mode_remapping_entry_t> refresh_only = {}) {
    video.dd_mode_remapping.mixed = std::move(mixed);
    video.dd_mode_remapping.refresh_rate_only = std::move(refresh_only);
    return video;
  }
}  // namespace

// Several rows sit on a limit. 4294967296 is one more than 32 unsigned bits can hold, and
// 1.0000000001 has ten decimals, so its denominator of 10000000000 does not fit either. A launch
// of 0x0 at 0 fps means that no mode was sent, which is no error. In RemapFirstMatchOnly the
// second rule would give 3840x2160 and the third, without a final value, would fail; the expected
// 1920x1080 shows that the search stops at the first match.
INSTANTIATE_TEST_SUITE_P(
  Table,
  SessionRequest,
  testing::Values(
    SessionCase {"Disabled", settings(0, 1, 1), launch(1920, 1080, 60, true), configuration_disabled_tag_t {}, ""},
    SessionCase {"UnknownWordIsDisabled", settings(7, 1, 1), launch(1920, 1080, 60, true), configuration_disabled_tag_t {}, ""},
    SessionCase {"Auto", settings(2, 1, 1), launch(1920, 1080, 60, true, true), request(Resolution {1920, 1080}, Rational {60, 1}, HdrState::Enabled), ""},
    SessionCase {"AutoWithoutSops", settings(2, 1, 1), launch(1920, 1080, 60, false), request(std::nullopt, Rational {60, 1}), "\"Optimize game settings\" is not set in the client! Resolution will not be changed."},
    SessionCase {"NegativeWidth", settings(2, 1, 1), launch(-1, 1080, 60, true), failed_to_parse_tag_t {}, "Resolution provided by client session config is invalid: -1x1080"},
    SessionCase {"NegativeWidthWithoutSops", settings(2, 1, 1), launch(-1, 1080, 60, false), request(std::nullopt, Rational {60, 1}), ""},
    SessionCase {"NegativeFps", settings(2, 1, 1), launch(1920, 1080, -3, true), failed_to_parse_tag_t {}, "FPS value provided by client session config is invalid: -3"},
    SessionCase {"NoModeSentAsksForNone", settings(2, 1, 1), launch(0, 0, 0, true), request(std::nullopt, std::nullopt), ""},
    SessionCase {"ManualTrimmed", with_manual(settings(4, 2, 2, 0), " 2560x1440 ", "59.940"), launch(0, 0, 0, true), request(Resolution {2560, 1440}, Rational {5994, 100}, std::nullopt, Prep::EnsureOnlyDisplay), ""},
    SessionCase {"ManualUpperX", with_manual(settings(4, 2, 2), "2560X1440", "60"), launch(0, 0, 0, true), failed_to_parse_tag_t {}, "Failed to parse resolution string 2560X1440. It must match a \"1920x1080\" pattern!"},
    SessionCase {"ManualEmpty", with_manual(settings(4, 2, 2), "", "60"), launch(0, 0, 0, true), failed_to_parse_tag_t {}, "Manual resolution must be specified!"},
    SessionCase {"ManualRateNoDigits", with_manual(settings(4, 0, 2), "", "59."), launch(0, 0, 0, true), failed_to_parse_tag_t {}, "Failed to parse refresh rate string 59.. Must have a pattern of \"123\" or \"123.456\"!"},
    SessionCase {"ManualRateOutOfRange", with_manual(settings(4, 0, 2), "", "4294967296"), launch(0, 0, 0, true), failed_to_parse_tag_t {}, "Failed to parse refresh rate string 4294967296 (number out of range)."},
    SessionCase {"ManualRateDenominatorOutOfRange", with_manual(settings(4, 0, 2), "", "1.0000000001"), launch(0, 0, 0, true), failed_to_parse_tag_t {}, "Failed to parse refresh rate string 1.0000000001 (number out of range)."},
    SessionCase {"ManualRateEmpty", with_manual(settings(4, 0, 2), "", " "), launch(0, 0, 0, true), failed_to_parse_tag_t {}, "Manual refresh rate must be specified!"},
    SessionCase {"RemapMatches", with_rules(settings(2, 1, 1), {rule_720p60}), launch(1280, 720, 60, true), request(Resolution {1920, 1080}, Rational {11988, 100}), "Remapping requested display mode. Entry:\n  - requested resolution: 1280x720\n  - requested FPS: 60\n  - final resolution: 1920x1080\n  - final refresh rate: 119.88"},
    SessionCase {"RemapOtherFps", with_rules(settings(2, 1, 1), {rule_720p60}), launch(1280, 720, 120, true), request(Resolution {1280, 720}, Rational {120, 1}), ""},
    SessionCase {"RemapWithoutSops", with_rules(settings(2, 1, 1), {rule_720p60}), launch(1280, 720, 60, false), request(std::nullopt, Rational {60, 1}), "Skipping remapping entry, because the \"Optimize game settings\" is not set in the client! Entry:\n"},
    SessionCase {"RemapRefreshOnly", with_rules(settings(2, 2, 1), {}, {{"", "60", "", "59.94"}}), launch(1280, 720, 60, false), request(std::nullopt, Rational {5994, 100}), ""},
    SessionCase {"RemapDecimalRequestedFps", with_rules(settings(2, 1, 1), {{"", "59.94", "1920x1080", ""}}), launch(1280, 720, 60, true), failed_to_parse_tag_t {}, "Failed to parse remapping entry from:\n"},
    SessionCase {"RemapNoFinal", with_rules(settings(2, 1, 1), {{"1280x720", "60", "", ""}}), launch(1280, 720, 60, true), failed_to_parse_tag_t {}, "At least one final value must be set for remapping display modes! Entry:\n"},
    SessionCase {"RemapFirstMatchOnly", with_rules(settings(2, 1, 1), {rule_720p60, {"", "", "3840x2160", ""}, {"", "", "", ""}}), launch(1280, 720, 60, true), request(Resolution {1920, 1080}, Rational {11988, 100}), ""}
  ),
  [](const auto &info) { return info.param.name; });

TEST(SessionRequestParsers, RefreshRatesAreNotReduced) {
  // The decimals set the denominator: 59.94 becomes 5994/100 and is not reduced to 2997/50.
  // Trailing zeros are dropped first, so 60.000 is 60/1 and 119.880 is 11988/100.
  const std::vector<std::pair<std::string, Rational>> cases {{"59.94", {5994, 100}}, {"60.000", {60, 1}}, {"0.5", {5, 10}}, {"119.880", {11988, 100}}, {"00", {0, 1}}};
  for (const auto &[text, expected] : cases) {
    std::optional<FloatingPoint> rate;
    ASSERT_TRUE(parse_refresh_rate_string(text, rate, true)) << text;
    EXPECT_EQ(rate, FloatingPoint {expected}) << text;
  }
  // Starts with a value so that a failed parse can be seen to leave it alone. The last argument,
  // false, forbids decimals, which is why 59.94 is refused here although it parsed above.
  std::optional<FloatingPoint> unchanged {FloatingPoint {1.0}};
  test_support::log_capture_t log;
  EXPECT_FALSE(parse_refresh_rate_string("59.94", unchanged, false));
  EXPECT_TRUE(log.contains("Failed to parse refresh rate string 59.94. Must have a pattern of \"123\"!"));
  EXPECT_EQ(unchanged, FloatingPoint {1.0});
  // Text of only whitespace counts as "no resolution": the parse succeeds and clears the value set
  // here. A number too large for the field fails instead.
  std::optional<Resolution> resolution {Resolution {1, 1}};
  EXPECT_TRUE(parse_resolution_string("\t\n", resolution));
  EXPECT_EQ(resolution, std::nullopt);
  EXPECT_FALSE(parse_resolution_string("99999999999x1", resolution));
  EXPECT_TRUE(log.contains("Failed to parse resolution string 99999999999x1 (number out of range)."));
}

TEST(SessionRequestParsers, RulesPrintTheLinesOfTheirKind) {
  // The rule's rates are left out although they are set. This kind ends with a line break, whereas
  // the refresh-rate kind below does not.
  EXPECT_EQ(remapping_entry_to_string(remapping_type_e::resolution_only, rule_720p60), "  - requested resolution: 1280x720\n  - final resolution: 1920x1080\n");
  EXPECT_EQ(remapping_entry_to_string(remapping_type_e::refresh_rate_only, rule_720p60), "  - requested FPS: 60\n  - final refresh rate: 119.88");
}
