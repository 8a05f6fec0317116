/*
 * Runs whole configuration passes and checks what ends up in the global settings. A table pairs a
 * key with a function that reads its fields back as text, the default text, and sample values with
 * their results; the text overloads bring the different field types into one form, so a single
 * loop can compare them. The fixture restores the defaults, applies a map and returns the warnings
 * about unknown names. The settings are globals shared by the tests, so a pass has to start from
 * restored defaults unless a test is about the values before it. The remaining tests cover what a
 * table row cannot show, such as kept values, flag toggling, the seeded applications file and the
 * settings dump.
 */
#include "src/config/config.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/config/config_test_support.h"
#include "tests/support/log_capture.h"

namespace {
  using field_text_t = std::function<std::string()>;

  // The field's static type picks the overload. An unsigned int would convert equally well to int,
  // bool or double and so be ambiguous; the table casts port and flags to int before they get
  // here.
  std::string text(int value) {
    return std::to_string(value);
  }

  // Without this overload a bool would promote to int and print as 1 or 0, while the table expects
  // words. A row that expects "0" or "1" for a switch, such as amd_vbaq, is therefore not reading
  // a bool.
  std::string text(bool value) {
    return value ? "true" : "false";
  }

  // The plain fmt format gives the shortest text that reads back as the same number, so 20.5
  // prints as "20.5"; std::to_string would give "20.500000" and no longer match the table.
  std::string text(double value) {
    return fmt::format("{}", value);
  }

  std::string text(const std::string &value) {
    return value;
  }

  // An optional without a value needs a text of its own, because 0 is a real setting: qsv_coder
  // gives "0" for "cabac" but "empty" for an unknown word.
  std::string text(const std::optional<int> &value) {
    return value ? std::to_string(*value) : "empty";
  }

  // Milliseconds would also convert to the floating-point seconds of the next overload; the exact
  // match here keeps them whole, so a delay of three seconds reads "3000" and not "3".
  std::string text(std::chrono::milliseconds value) {
    return std::to_string(value.count());
  }

  // Counts in seconds, which is how a frequency of 50 comes back as a period of 1 / 50 = "0.02".
  std::string text(std::chrono::duration<double> value) {
    return fmt::format("{}", value.count());
  }

  std::string text(const std::vector<std::string> &values) {
    std::string joined;
    for (const auto &value : values) {
      joined += (joined.empty() ? "" : " ") + value;
    }
    return joined;
  }

  std::string text(const std::unordered_map<int, int> &map) {
    // An unordered map has no fixed iteration order, so the pairs are sorted by key first;
    // otherwise the same bindings could give different texts. Keys and values print in upper-case
    // hexadecimal without a prefix, so 0x10 mapped to 0xA0 reads "10:A0".
    std::map<int, int> sorted(map.begin(), map.end());
    std::string joined;
    for (auto [from, to] : sorted) {
      joined += fmt::format("{}{:X}:{:X}", joined.empty() ? "" : " ", from, to);
    }
    return joined;
  }

  std::string text(const std::vector<config::prep_cmd_t> &commands) {
    std::string joined;
    for (const auto &command : commands) {
      joined += fmt::format("{}{}|{}|{}", joined.empty() ? "" : " ", command.do_cmd, command.undo_cmd, command.elevated);
    }
    return joined;
  }

  // Shows only how many entries each list has, in the order mixed, resolution only, refresh rate
  // only. What the entries contain is checked in the tests of the readers.
  std::string text(const config::mode_remapping_t &remapping) {
    return fmt::format("{}/{}/{}", remapping.mixed.size(), remapping.resolution_only.size(), remapping.refresh_rate_only.size());
  }

  /** Several fields as one text, "a/b/c". */
  template <class... Fields>
  std::string texts(const Fields &...fields) {
    // The fold below handles the fields from left to right and puts a slash before a field only
    // when the text so far is not empty. An empty first field therefore leaves no leading slash.
    std::string joined;
    ((joined += (joined.empty() ? "" : "/") + text(fields)), ...);
    return joined;
  }

  /** The field (or fields) a key sets, read back as text. */
#define FIELD(...) [] { return texts(__VA_ARGS__); }

  // One row of the table. The field function captures nothing and names the globals directly, so
  // it has to be called after the pass and then sees the state of that moment, not the state when
  // the table was built. The sample values are independent of one another, because each is applied
  // after a fresh restore of the defaults.
  struct key_case_t {
    const char *key;
    field_text_t field;
    /** After a pass without the key; "<cfg>" stands for the configuration folder. */
    std::string default_text;
    /** Values and what the field holds after a pass with only that value. */
    std::vector<std::pair<std::string, std::string>> values;
  };

  const std::string origins = "https://localhost https://127.0.0.1 https://[::1]";
  // The port in these is one above the default general port: 47989 + 1 = 47990.
  const std::string port_origins = "https://localhost:47990 https://127.0.0.1:47990 https://[::1]:47990";
  // The two empty objects still count as entries, so the expected text is "1/0/2".
  const char *remapping = R"({"mixed": [{"requested_resolution": "1920x1080", "final_resolution": "2560x1440"}],
                              "resolution_only": [], "refresh_rate_only": [{}, {}]})";
  /** A JSON value nested 20,000 deep, which a recursive reader cannot survive. */
  const std::string nested_deep = std::string(20'000, '[') + std::string(20'000, ']');

  // Every key of the pass, in its order. Each row checks the default, a value
  // taken, and values that are out of range, not in the word list or not a
  // number (kept, or mapped to the fallback the key defines).
  std::vector<key_case_t> key_cases() {
    using namespace config;
    // An unknown word has no single outcome. For dd_resolution_option it gives 0 although the
    // default is 1, for qsv_preset it empties the field, and for gamepad it keeps the default.
    // sw_preset stores "placebo" but leaves the second field at 11. min_log_level takes "5x" as 5,
    // looser than the integer rule. For port both 1019 and 65514 are accepted, and 1018 and 65515
    // refused. Flag characters toggle bits: p stands for 8, so "1p" gives 2 + 8 = 10, and "00"
    // flips one bit twice and ends at 0.
    return {
      {"qp", FIELD(video.qp), "28", {{"20", "20"}, {"28 ", "28"}, {"x", "28"}}},
      {"hevc_mode", FIELD(video.hevc_mode), "0", {{"3", "3"}, {"4", "0"}, {"-1", "0"}}},
      {"av1_mode", FIELD(video.av1_mode), "0", {{"2", "2"}, {"4", "0"}}},
      {"min_threads", FIELD(video.min_threads), "2", {{"8", "8"}, {"eight", "2"}}},
      {"sw_preset", FIELD(video.sw_preset, video.svtav1_preset), "superfast/11", {{"ultrafast", "ultrafast/12"}, {"placebo", "placebo/11"}, {"veryslow", "veryslow/1"}}},
      {"sw_tune", FIELD(video.sw_tune), "zerolatency", {{"film", "film"}}},
      {"nvenc_preset", FIELD(video.nvenc_preset), "1", {{"7", "7"}, {"0", "1"}, {"8", "1"}}},
      {"nvenc_vbv_increase", FIELD(video.nvenc_vbv_increase), "0", {{"400", "400"}, {"401", "0"}, {"-1", "0"}}},
      {"nvenc_spatial_aq", FIELD(video.nvenc_spatial_aq), "false", {{"on", "true"}, {"", "false"}}},
      {"nvenc_twopass", FIELD(video.nvenc_twopass), "1", {{"disabled", "0"}, {"full_res", "2"}, {"bogus", "1"}}},
      {"nvenc_h264_cavlc", FIELD(video.nvenc_h264_cavlc), "false", {{"yes", "true"}}},
      {"nvenc_split_encode", FIELD(video.nvenc_split_encode), "1", {{"enabled", "2"}, {"disabled", "0"}, {"bogus", "1"}}},
      {"nvenc_realtime_hags", FIELD(video.nvenc_realtime_hags), "true", {{"false", "false"}}},
      {"nvenc_opengl_vulkan_on_dxgi", FIELD(video.nvenc_opengl_vulkan_on_dxgi), "true", {{"0", "false"}}},
      {"nvenc_latency_over_power", FIELD(video.nvenc_latency_over_power), "true", {{"off", "false"}}},
      {"qsv_preset", FIELD(video.qsv_preset), "4", {{"veryslow", "1"}, {"veryfast", "7"}, {"ultrafast", "empty"}}},
      {"qsv_coder", FIELD(video.qsv_coder), "0", {{"vlc", "1"}, {"cabac", "0"}, {"x", "empty"}}},
      {"qsv_slow_hevc", FIELD(video.qsv_slow_hevc), "false", {{"1", "true"}}},
      {"amd_quality", FIELD(video.amd_quality_h264, video.amd_quality_hevc, video.amd_quality_av1), "0/5/70", {{"quality", "2/0/30"}, {"speed", "1/10/100"}, {"Quality", "0/5/70"}}},
      {"amd_rc", FIELD(video.amd_rc_h264, video.amd_rc_hevc, video.amd_rc_av1), "3/1/1", {{"cbr", "1/3/3"}, {"cqp", "0/0/0"}, {"vbr_peak", "2/2/2"}, {"CBR", "3/1/1"}}},
      {"amd_coder", FIELD(video.amd_coder), "0", {{"cavlc", "2"}, {"ac", "1"}, {"x", "0"}}},
      {"amd_usage", FIELD(video.amd_usage_h264, video.amd_usage_hevc, video.amd_usage_av1), "1/1/2", {{"lowlatency", "2/2/1"}, {"transcoding", "0/0/0"}, {"webcam", "3/3/3"}, {"lowlatency_high_quality", "5/5/5"}, {"x", "1/1/2"}}},
      {"amd_preanalysis", FIELD(video.amd_preanalysis), "0", {{"on", "1"}}},
      {"amd_vbaq", FIELD(video.amd_vbaq), "1", {{"off", "0"}}},
      {"amd_enforce_hrd", FIELD(video.amd_enforce_hrd), "0", {{"true", "1"}}},
      {"vt_coder", FIELD(video.vt_coder), "-1", {{"cabac", "1"}, {"auto", "0"}, {"x", "-1"}}},
      {"vt_software", FIELD(video.vt_allow_sw, video.vt_require_sw), "0/0", {{"forced", "1/1"}, {"allowed", "1/0"}, {"x", "0/0"}}},
      {"vt_realtime", FIELD(video.vt_realtime), "1", {{"off", "0"}, {"0", "0"}, {"x", "1"}}},
      {"vaapi_strict_rc_buffer", FIELD(video.vaapi_strict_rc_buffer), "false", {{"true", "true"}}},
      {"vk_tune", FIELD(video.vk_tune), "2", {{"4", "4"}, {"x", "2"}}},
      {"vk_rc_mode", FIELD(video.vk_rc_mode), "2", {{"1", "1"}}},
      {"capture", FIELD(video.capture), "", {{"wgc", "wgc"}}},
      {"encoder", FIELD(video.encoder), "", {{"nvenc", "nvenc"}}},
      {"adapter_name", FIELD(video.adapter_name), "", {{"NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 4090"}}},
      {"output_name", FIELD(video.output_name), "", {{"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY1"}}},
      {"dd_configuration_option", FIELD(video.dd_configuration_option), "0", {{"ensure_primary", "3"}, {"ensure_only_display", "4"}, {"Ensure_primary", "0"}}},
      {"dd_resolution_option", FIELD(video.dd_resolution_option), "1", {{"manual", "2"}, {"disabled", "0"}, {"x", "0"}}},
      {"dd_manual_resolution", FIELD(video.dd_manual_resolution), "", {{"1920x1080", "1920x1080"}}},
      {"dd_refresh_rate_option", FIELD(video.dd_refresh_rate_option), "1", {{"manual", "2"}, {"auto", "1"}, {"x", "0"}}},
      {"dd_manual_refresh_rate", FIELD(video.dd_manual_refresh_rate), "", {{"59.95", "59.95"}}},
      {"dd_hdr_option", FIELD(video.dd_hdr_option), "1", {{"disabled", "0"}, {"auto", "1"}}},
      {"dd_config_revert_delay", FIELD(video.dd_config_revert_delay), "3000", {{"0", "0"}, {"-1", "3000"}}},
      {"dd_config_revert_on_disconnect", FIELD(video.dd_config_revert_on_disconnect), "false", {{"true", "true"}}},
      {"dd_mode_remapping", FIELD(video.dd_mode_remapping), "0/0/0", {{remapping, "1/0/2"}, {"{\"mixed\": []}", "0/0/0"}, {"[", "0/0/0"}, {nested_deep, "0/0/0"}}},
      {"dd_wa_hdr_toggle_delay", FIELD(video.dd_wa_hdr_toggle_delay), "0", {{"3000", "3000"}, {"3001", "0"}, {"-1", "0"}}},
      {"max_bitrate", FIELD(video.max_bitrate), "0", {{"50000", "50000"}, {"x", "0"}}},
      {"minimum_fps_target", FIELD(video.minimum_fps_target), "0", {{"20.5", "20.5"}, {"1000.5", "0"}}},

      {"pkey", FIELD(nvhttp.pkey), "<cfg>/credentials/cakey.pem", {{"keys/host.pem", "<cfg>/keys/host.pem"}}},
      {"cert", FIELD(nvhttp.cert), "<cfg>/credentials/cacert.pem", {{"keys/host.crt", "<cfg>/keys/host.crt"}}},
      {"lumivane_name", FIELD(nvhttp.lumivane_name), "test-host", {{"Living room", "Living room"}}},
      {"log_path", FIELD(general.log_path), "<cfg>/lumivane.log", {{"logs/host.log", "<cfg>/logs/host.log"}}},
      {"file_state", FIELD(nvhttp.file_state, general.credentials_file), "<cfg>/lumivane_state.json/<cfg>/lumivane_state.json", {{"state/s.json", "<cfg>/state/s.json/<cfg>/state/s.json"}}},
      {"credentials_file", FIELD(general.credentials_file), "<cfg>/lumivane_state.json", {{"creds.json", "<cfg>/creds.json"}}},
      {"external_ip", FIELD(nvhttp.external_ip), "", {{"203.0.113.7", "203.0.113.7"}}},
      {"global_prep_cmd", FIELD(general.global_prep_cmd), "", {{R"([{"do": "a", "undo": "b", "elevated": true}])", "a|b|true"}, {"[{", ""}, {nested_deep, ""}}},
      {"audio_sink", FIELD(audio.audio_sink), "", {{"Speakers", "Speakers"}}},
      {"virtual_sink", FIELD(audio.virtual_sink), "", {{"Steam Streaming Speakers", "Steam Streaming Speakers"}}},
      {"stream_audio", FIELD(audio.stream_audio), "true", {{"false", "false"}}},
      {"install_steam_audio_drivers", FIELD(audio.install_steam_audio_drivers), "true", {{"disabled", "false"}}},
      {"origin_web_ui_allowed", FIELD(nvhttp.origin_web_ui_allowed), "lan", {{"wan", "wan"}, {"pc", "pc"}, {"WAN", "lan"}}},
      {"csrf_allowed_origins", FIELD(general.csrf_allowed_origins), origins + " " + port_origins, {{"https://example.com, https://[fd00::1]:8443", origins + " https://example.com https://[fd00::1]:8443 " + port_origins}, {"https://, http://example.com, HTTPS://EXAMPLE.COM", origins + " " + port_origins}}},
      {"ping_timeout", FIELD(stream.ping_timeout), "10000", {{"0", "0"}, {"-1", "10000"}, {"-7", "10000"}}},
      {"lan_encryption_mode", FIELD(stream.lan_encryption_mode), "0", {{"2", "2"}, {"3", "0"}}},
      {"wan_encryption_mode", FIELD(stream.wan_encryption_mode), "1", {{"0", "0"}, {"-1", "1"}}},
      {"file_apps", FIELD(stream.file_apps), "<cfg>/apps.json", {{"apps/mine.json", "<cfg>/apps/mine.json"}}},
      {"fec_percentage", FIELD(stream.fec_percentage), "20", {{"255", "255"}, {"1", "1"}, {"0", "20"}, {"256", "20"}}},
      {"keybindings", FIELD(input.keybindings), "10:A0 11:A2 12:A4", {{"[0x41, 0x42, 0x10, 0x11]", "10:A0 11:A2 12:A4 41:42"}, {"[0x10, 0xA0, 0x11]", "10:A0 11:A2 12:A4"}}},
      {"key_rightalt_to_key_win", FIELD(input.keybindings), "10:A0 11:A2 12:A4", {{"true", "10:A0 11:A2 12:A4 A5:5B"}, {"false", "10:A0 11:A2 12:A4"}}},
      {"back_button_timeout", FIELD(input.back_button_timeout), "-1", {{"-5", "-5"}, {"2000", "2000"}, {"x", "-1"}}},
      {"key_repeat_frequency", FIELD(input.key_repeat_period), text(1 / 24.9), {{"50", "0.02"}, {"0", text(1 / 24.9)}, {"-3", text(1 / 24.9)}, {"x", text(1 / 24.9)}}},
      {"key_repeat_delay", FIELD(input.key_repeat_delay), "500", {{"0", "0"}, {"-1", "500"}}},
      {"gamepad", FIELD(input.gamepad), "auto", {{"ds4", "ds4"}, {"x360", "x360"}, {"ds5", "auto"}}},
      {"ds4_back_as_touchpad_click", FIELD(input.ds4_back_as_touchpad_click), "true", {{"false", "false"}}},
      {"motion_as_ds4", FIELD(input.motion_as_ds4), "true", {{"false", "false"}}},
      {"touchpad_as_ds4", FIELD(input.touchpad_as_ds4), "true", {{"false", "false"}}},
      {"ds5_inputtino_randomize_mac", FIELD(input.ds5_inputtino_randomize_mac), "true", {{"false", "false"}}},
      {"mouse", FIELD(input.mouse, input.keyboard), "true/true", {{"false", "false/true"}}},
      {"keyboard", FIELD(input.keyboard, input.mouse), "true/true", {{"false", "false/true"}}},
      {"controller", FIELD(input.controller), "true", {{"false", "false"}}},
      {"always_send_scancodes", FIELD(input.always_send_scancodes), "true", {{"false", "false"}}},
      {"high_resolution_scrolling", FIELD(input.high_resolution_scrolling), "true", {{"false", "false"}}},
      {"native_pen_touch", FIELD(input.native_pen_touch), "true", {{"false", "false"}}},
      {"notify_pre_releases", FIELD(general.notify_pre_releases), "false", {{"true", "true"}}},
      {"system_tray", FIELD(general.system_tray), "true", {{"false", "false"}}},
      {"port", FIELD(static_cast<int>(general.port)), "47989", {{"1019", "1019"}, {"65514", "65514"}, {"1018", "47989"}, {"65515", "47989"}, {"x", "47989"}}},
      {"address_family", FIELD(general.address_family), "ipv4", {{"both", "both"}, {"ipv6", "ipv4"}}},
      {"bind_address", FIELD(general.bind_address), "", {{"127.0.0.1", "127.0.0.1"}}},
      {"upnp", FIELD(static_cast<int>(general.flags)), "0", {{"true", "8"}, {"false", "0"}}},
      {"locale", FIELD(general.locale), "en", {{"pt_BR", "pt_BR"}, {"zh_TW", "zh_TW"}, {"EN", "en"}}},
      {"min_log_level", FIELD(general.min_log_level), "2", {{"warning", "3"}, {"3", "3"}, {"none", "6"}, {"verbose", "0"}, {"5x", "5"}, {"Info", "2"}, {"7", "2"}}},
      {"flags", FIELD(static_cast<int>(general.flags)), "0", {{"1p", "10"}, {"02", "5"}, {"00", "0"}, {"3", "0"}}},
    };
  }
#undef FIELD

  // Adds the pass and its report to the shared folder fixture, whose temporary root also holds the
  // shipped applications file that a pass needs.
  class ConfigKeys: public test_support::config_folder_test_t {
  protected:
    std::string expand(std::string expected) const {
      const std::string placeholder = "<cfg>";
      // Replaces every occurrence, since the file_state row has two. The search begins at the
      // front again after each replacement, so the loop ends only because the folder's own path
      // does not contain the placeholder.
      for (auto pos = expected.find(placeholder); pos != std::string::npos; pos = expected.find(placeholder)) {
        expected.replace(pos, placeholder.size(), config_folder().string());
      }
      return expected;
    }

    /**
     * A pass over the settings, from fresh defaults; returns the report of
     * unrecognised names it printed (log lines reach standard output too
     * while no log sink runs).
     */
    std::string apply(config::vars_t vars) {
      // The settings are globals and a refused value keeps what was there, so without this a value
      // from an earlier pass could look like the result of this one.
      config::restore_defaults();
      // GoogleTest allows one capture of standard output at a time, so it must be closed before
      // the next pass. A throw from apply_vars would skip the closing call below; the test that
      // expects a throw therefore runs the pass itself.
      testing::internal::CaptureStdout();
      // The pass removes the names it recognises from the map, which here is this method's own
      // copy, so a caller cannot see what was left over.
      config::apply_vars(vars);
      return unrecognized_report(testing::internal::GetCapturedStdout());
    }

    static std::string unrecognized_report(const std::string &output) {
      std::istringstream lines(output);
      std::string report;
      for (std::string line; std::getline(lines, line);) {
        // Keeps only the warnings, so that ordinary log lines cannot make a clean pass look like
        // one with unknown names. The newline that getline removed is put back, which is why
        // expected reports end with one.
        if (line.starts_with("Warning: Unrecognized configurable option")) {
          report += line + '\n';
        }
      }
      return report;
    }
  };
}  // namespace

TEST_F(ConfigKeys, EveryKeyReachesItsFieldWithItsDefaultRangeAndWords) {
  auto cases = key_cases();
  std::set<std::string> keys;
  for (const auto &c : cases) {
    keys.insert(c.key);
  }
  // A set counts a repeated key once, so a copied row cannot stand in for a missing one. Whoever
  // adds a key to the pass has to add a row and raise this number.
  EXPECT_EQ(keys.size(), 91u) << "the table covers every key once";

  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    // Even an empty map makes the pass do work: relative paths become absolute and the origins are
    // built. The default texts describe the state after that, not the one right after
    // restore_defaults.
    EXPECT_EQ(apply({}), "");
    EXPECT_EQ(c.field(), expand(c.default_text)) << "default";

    for (const auto &[value, expected] : c.values) {
      SCOPED_TRACE("value [" + value + "]");
      // The map holds this key alone, so a change in the field can only come from it.
      EXPECT_EQ(apply({{c.key, value}}), "") << "a recognised key is never reported";
      EXPECT_EQ(c.field(), expand(expected));
    }
  }
}

TEST_F(ConfigKeys, OutOfRangeValuesKeepThePreviousValueNotTheDefault) {
  config::restore_defaults();
  // Both values are valid and differ from the defaults 0 and 47989, so keeping them can be told
  // apart from falling back.
  config::video.hevc_mode = 2;
  config::general.port = 50000;
  config::vars_t vars {{"hevc_mode", "4"}, {"port", "70000"}};
  config::apply_vars(vars);
  EXPECT_EQ(config::video.hevc_mode, 2);
  EXPECT_EQ(config::general.port, 50000);
  // The origin's port is one above the general port, 50000 + 1 = 50001. It is thus built from the
  // port that was kept, not from the refused 70000 or the default.
  EXPECT_EQ(config::general.csrf_allowed_origins.back(), "https://[::1]:50001");
}

TEST_F(ConfigKeys, UnrecognisedNamesAreReportedOnStandardOutputUnlessTheLevelIsAboveWarning) {
  EXPECT_EQ(apply({{"no_such_key", "1"}, {"qp", "20"}}), "Warning: Unrecognized configurable option [no_such_key]\n");
  // A level equal to warning still lets the report through and only a higher one silences it. The
  // level comes from the same map, so the report depends on settings applied in this pass.
  EXPECT_EQ(apply({{"no_such_key", "1"}, {"min_log_level", "warning"}}), "Warning: Unrecognized configurable option [no_such_key]\n");
  EXPECT_EQ(apply({{"no_such_key", "1"}, {"min_log_level", "error"}}), "");

  config::vars_t vars {{"no_such_key", "1"}, {"qp", "20"}};
  // The output is captured only to keep it out of the test log and is then thrown away; what
  // counts here is the map left behind, which needs a direct call because apply works on a copy.
  testing::internal::CaptureStdout();
  config::apply_vars(vars);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(vars, (config::vars_t {{"no_such_key", "1"}})) << "the map keeps only what nothing took";
}

TEST_F(ConfigKeys, SettingsThatAreNotUtf8AreDroppedAndTheDefaultKept) {
  // The byte C3 opens a two-byte sequence, but 28 cannot continue one, so the value is invalid. In
  // the second setting the name itself is invalid; it is dropped before the check for unknown
  // names, hence the empty report.
  EXPECT_EQ(apply({{"lumivane_name", "Bad \xC3\x28 name"}, {"\xFF\xFEqp", "20"}, {"sw_tune", "film"}}), "");
  EXPECT_EQ(config::nvhttp.lumivane_name, "test-host");
  EXPECT_EQ(config::video.qp, 28);
  EXPECT_EQ(config::video.sw_tune, "film") << "the valid settings still apply";

  for (auto bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {  // overlong, surrogate, past U+10FFFF, cut short
    apply({{"lumivane_name", bad}});
    EXPECT_EQ(config::nvhttp.lumivane_name, "test-host");
  }
  // The length has to be given, since a string built from the bare literal would end at the NUL
  // and hold just "a".
  apply({{"log_path", std::string("a\0b.log", 7)}});
  EXPECT_EQ(config::general.log_path, config_path("lumivane.log")) << "a NUL cannot be part of a path";

  // The counterpart to the cases above: complete two-byte and four-byte sequences are valid and
  // must arrive byte for byte.
  apply({{"lumivane_name", "Wohnzimmer \xC3\xA4\xF0\x9F\x8E\xAE"}});
  EXPECT_EQ(config::nvhttp.lumivane_name, "Wohnzimmer \xC3\xA4\xF0\x9F\x8E\xAE");
}

TEST_F(ConfigKeys, UpnpAndFlagsToggleTheSameBit) {
  config::restore_defaults();
  // Both ways of asking for this bit flip it rather than set it: 0 becomes 8 here, and the true
  // upnp in the pass turns 8 back into 0.
  config::apply_flag_chars("p");  // as "-p" on the command line
  config::vars_t vars {{"upnp", "true"}};
  config::apply_vars(vars);
  EXPECT_EQ(config::general.flags, 0u) << "-p and a true upnp cancel out";

  // The same cancelling inside one pass, where both keys meet the bit one after the other.
  EXPECT_EQ(apply({{"upnp", "on"}, {"flags", "p"}}), "");
  EXPECT_EQ(config::general.flags, 0u);
}

TEST_F(ConfigKeys, FlagCharacters) {
  config::restore_defaults();
  EXPECT_EQ(config::apply_flag_chars("0x"), -1) << "an unknown character is reported";
  EXPECT_EQ(config::general.flags, config::flag::pin_stdin) << "the known ones still apply";
  // The flags carry over from step to step in this test. The bit is already set, and flipping it
  // twice leaves it set.
  EXPECT_EQ(config::apply_flag_chars("00"), 0);
  EXPECT_EQ(config::general.flags, config::flag::pin_stdin);
  EXPECT_EQ(config::apply_flag_chars("12p"), 0);
  // The three new characters add their bits to the one still set from the first step, which
  // together make 15.
  EXPECT_EQ(config::general.flags, 15u);
}

TEST_F(ConfigKeys, TheApplicationsFileIsSeededOnceFromTheShippedCatalogue) {
  apply({});
  auto apps = config_path("apps.json");
  std::ifstream seeded(apps);
  // Stream buffer iterators read every character, blanks and newlines included, so the comparison
  // is exact.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seeded), {}), shipped_apps);
  // A plain file copy can carry over a read-only mode from the shipped file, and the user's copy
  // has to stay editable.
  EXPECT_NE(std::filesystem::status(apps).permissions() & std::filesystem::perms::owner_write, std::filesystem::perms::none);

  // The temporary stream is closed at the end of the statement, so the new content is on disk
  // before the second pass looks at the file.
  std::ofstream(apps) << "{\"apps\": []}";
  apply({});
  std::ifstream kept(apps);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"apps\": []}") << "an existing file is never replaced";
}

TEST_F(ConfigKeys, AMissingShippedCatalogueStopsThePassAtTheApplicationsFile) {
  std::filesystem::remove(root / "assets" / "apps.json");
  config::restore_defaults();
  // The order of the pass decides what is applied, not the order in this map: lan_encryption_mode
  // comes before the applications file and fec_percentage after it. The 50 is within range, so a
  // field still at 20 shows that the pass never got that far.
  config::vars_t vars {{"qp", "20"}, {"fec_percentage", "50"}, {"lan_encryption_mode", "2"}};
  EXPECT_THROW(config::apply_vars(vars), std::filesystem::filesystem_error);
  EXPECT_EQ(config::video.qp, 20) << "keys before the applications file stay applied";
  EXPECT_EQ(config::stream.lan_encryption_mode, 2);
  EXPECT_EQ(config::stream.fec_percentage, 20) << "keys after it are not applied";
}

TEST_F(ConfigKeys, LoggingTheSettingsRedactsTheOriginsButKeepsThem) {
  config::restore_defaults();
  // Redaction must touch only the logged text. The stored settings are read back afterwards, and a
  // placeholder there would replace the user's real origins.
  config::log_vars({{"csrf_allowed_origins", "https://example.com"}}, true);
  EXPECT_EQ(config::file_vars.at("csrf_allowed_origins"), "https://example.com");
}

TEST_F(ConfigKeys, TheSettingsDumpRedactsTheOriginsAndShowsEveryOtherValue) {
  struct case_t {
    const char *name;
    const char *value;
    const char *logged;  ///< the value text the dump shows
  };

  const case_t cases[] = {
    {"csrf_allowed_origins", "[https://secret-origin.example]", "[redacted]"},
    {"port", "48010", "48010"},
    {"qp", "28", "28"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, set up before the dump, so the checks below see the lines of
    // this row only.
    test_support::log_capture_t log;
    config::log_vars({{c.name, c.value}}, false);
    // The match covers level, name, value and line end, so a value with extra text after it would
    // not pass.
    EXPECT_TRUE(log.contains(fmt::format("Info: config: '{}' = {}\n", c.name, c.logged))) << log.text();
    // The string view makes this compare characters; two plain char pointers would compare
    // addresses. Only the redacted row differs, and for it the real value must not appear anywhere
    // in the log. For the others that check would contradict the one above.
    if (std::string_view {c.logged} != c.value) {
      EXPECT_FALSE(log.contains(c.value)) << log.text();
    }
  }
}
