/**
 * @file src/display/session_request.cpp
 * @brief The session's display request and the display-mode remapping.
 */
#include "src/display/session_request.h"

#include "src/config/config_video.h"
#include "src/core/logging.h"

#include <charconv>
#include <regex>

namespace display_device {
  namespace {
    // The resolution, refresh rate and HDR settings are compared with these values. Any other
    // number leaves that part of the request unset; HDR has no manual case, so 2 leaves it unset
    // too.
    constexpr int option_auto {1};
    constexpr int option_manual {2};
    constexpr std::size_t max_fraction_digits {9};  ///< 10^9 is the largest power of ten a 32-bit denominator holds

    // One remapping rule after parsing. An empty requested value matches any request, and an empty
    // final value leaves that part of the request as it is.
    struct parsed_entry_t {
      std::optional<Resolution> requested_resolution;
      std::optional<Resolution> final_resolution;
      std::optional<FloatingPoint> requested_fps;
      std::optional<FloatingPoint> final_refresh_rate;
    };

    std::string trim(const std::string &text) {
      constexpr auto white_space {" \t\n\v\f\r"};
      const auto first {text.find_first_not_of(white_space)};
      if (first == std::string::npos) {
        // Text of white space alone must stop here: `substr` throws when its start is `npos`.
        return {};
      }
      return text.substr(first, text.find_last_not_of(white_space) - first + 1);
    }

    /** Decimal digits into 32 bits; false when the value does not fit. */
    bool to_uint32(const std::string &digits, std::uint32_t &value) {
      const auto [end, error] {std::from_chars(digits.data(), digits.data() + digits.size(), value)};
      // `from_chars` reports overflow through the error code and stops at the first character that
      // is not a digit, so both checks are needed to accept the whole text.
      return error == std::errc {} && end == digits.data() + digits.size();
    }

    std::optional<SingleDisplayConfiguration::DevicePreparation> device_prep_from(int option) {
      using enum SingleDisplayConfiguration::DevicePreparation;
      switch (option) {
        case 1:
          return VerifyOnly;
        case 2:
          return EnsureActive;
        case 3:
          return EnsurePrimary;
        case 4:
          return EnsureOnlyDisplay;
        default:
          // Any other option number counts as switched off, which `config_from_session` turns into
          // the disabled tag rather than an error.
          return std::nullopt;
      }
    }

    // False makes the whole request fail. True with the resolution left empty means the display
    // keeps its mode, which is how a client without `sops` is handled.
    bool session_resolution(const config::video_t &video_config, const launch_display_t &session, SingleDisplayConfiguration &request) {
      if (video_config.dd_resolution_option == option_auto) {
        // `sops` is tested before the size, so a negative size from a client that does not allow
        // changes only gives the warning and the request goes on.
        if (!session.sops) {
          BOOST_LOG(warning) << "Lumivane is configured to change resolution automatically, but the \"Optimize game settings\" is not set in the client! Resolution will not be changed.";
        } else if (session.width < 0 || session.height < 0) {
          BOOST_LOG(error) << "Resolution provided by client session config is invalid: " << session.width << "x" << session.height;
          return false;
        } else if (session.width == 0 || session.height == 0) {
          BOOST_LOG(debug) << "The client sent no resolution; the resolution will not be changed.";
        } else {
          // Both values are above zero here, so the casts to unsigned cannot wrap.
          request.resolution = Resolution {static_cast<std::uint32_t>(session.width), static_cast<std::uint32_t>(session.height)};
        }
      } else if (video_config.dd_resolution_option == option_manual) {
        if (!session.sops) {
          BOOST_LOG(warning) << "Lumivane is configured to change resolution manually, but the \"Optimize game settings\" is not set in the client! Resolution will not be changed.";
        } else if (!parse_resolution_string(video_config.dd_manual_resolution, request.resolution)) {
          BOOST_LOG(error) << "Failed to parse manual resolution string!";
          return false;
        } else if (!request.resolution) {
          // Empty text parses successfully into an empty optional, so a blank manual setting has
          // to be caught separately from a malformed one.
          BOOST_LOG(error) << "Manual resolution must be specified!";
          return false;
        }
      }
      return true;
    }

    // Unlike the resolution, the refresh rate does not depend on `sops`: a client that has it off
    // still gets its frame rate applied.
    bool session_refresh_rate(const config::video_t &video_config, const launch_display_t &session, SingleDisplayConfiguration &request) {
      if (video_config.dd_refresh_rate_option == option_auto) {
        if (session.fps < 0) {
          BOOST_LOG(error) << "FPS value provided by client session config is invalid: " << session.fps;
          return false;
        }
        if (session.fps == 0) {
          BOOST_LOG(debug) << "The client sent no frame rate; the refresh rate will not be changed.";
        } else {
          // A whole frame rate becomes a fraction over 1, so 60 is 60/1. `remap` compares this
          // with the rule's requested FPS, which is parsed into the same form.
          request.refresh_rate = Rational {static_cast<std::uint32_t>(session.fps), 1};
        }
      } else if (video_config.dd_refresh_rate_option == option_manual) {
        if (!parse_refresh_rate_string(video_config.dd_manual_refresh_rate, request.refresh_rate, true)) {
          BOOST_LOG(error) << "Failed to parse manual refresh rate string!";
          return false;
        }
        if (!request.refresh_rate) {
          BOOST_LOG(error) << "Manual refresh rate must be specified!";
          return false;
        }
      }
      return true;
    }

    // Only values taken from the client are remapped. With a manual resolution and an automatic
    // refresh rate, for example, the refresh-rate list applies; with neither automatic, there is
    // no list and `remap` changes nothing.
    std::optional<remapping_type_e> remapping_type_of(const config::video_t &video_config) {
      const bool resolution_auto {video_config.dd_resolution_option == option_auto};
      const bool refresh_rate_auto {video_config.dd_refresh_rate_option == option_auto};
      if (resolution_auto && refresh_rate_auto) {
        return remapping_type_e::mixed;
      }
      if (resolution_auto) {
        return remapping_type_e::resolution_only;
      }
      if (refresh_rate_auto) {
        return remapping_type_e::refresh_rate_only;
      }
      return std::nullopt;
    }

    // The result refers into the caller's settings, so it is valid only as long as they are.
    const std::vector<config::mode_remapping_entry_t> &remapping_list(const config::mode_remapping_t &remapping, remapping_type_e type) {
      switch (type) {
        case remapping_type_e::resolution_only:
          return remapping.resolution_only;
        case remapping_type_e::refresh_rate_only:
          return remapping.refresh_rate_only;
        case remapping_type_e::mixed:
          break;
      }
      return remapping.mixed;
    }

    // Texts the list kind does not use are not parsed, so a malformed one there does no harm and
    // its field stays empty. The requested FPS must be whole, while the final refresh rate may
    // have decimals.
    std::optional<parsed_entry_t> parse_entry(remapping_type_e type, const config::mode_remapping_entry_t &entry) {
      parsed_entry_t parsed;
      if (type != remapping_type_e::refresh_rate_only) {
        if (!parse_resolution_string(entry.requested_resolution, parsed.requested_resolution) || !parse_resolution_string(entry.final_resolution, parsed.final_resolution)) {
          return std::nullopt;
        }
      }
      if (type != remapping_type_e::resolution_only) {
        if (!parse_refresh_rate_string(entry.requested_fps, parsed.requested_fps, false) || !parse_refresh_rate_string(entry.final_refresh_rate, parsed.final_refresh_rate, true)) {
          return std::nullopt;
        }
      }
      return parsed;
    }

    /** Applies the first matching rule; false when an examined rule is faulty. */
    bool remap(const config::video_t &video_config, const launch_display_t &session, SingleDisplayConfiguration &request) {
      const auto type {remapping_type_of(video_config)};
      if (!type) {
        return true;
      }
      const auto &entries {remapping_list(video_config.dd_mode_remapping, *type)};
      if (entries.empty()) {
        BOOST_LOG(debug) << "No values are available for display mode remapping.";
        return true;
      }

      BOOST_LOG(debug) << "Trying to remap display modes...";
      for (const auto &entry : entries) {
        // Rules are parsed as they are reached, so a faulty rule fails the request only if no
        // earlier rule matched.
        const auto parsed {parse_entry(*type, entry)};
        if (!parsed) {
          BOOST_LOG(error) << "Failed to parse remapping entry from:\n" << remapping_entry_to_string(*type, entry);
          return false;
        }
        // This comes before the matching, so a rule without any final value fails the request even
        // if it would not have applied to it.
        if (!parsed->final_resolution && !parsed->final_refresh_rate) {
          BOOST_LOG(error) << "At least one final value must be set for remapping display modes! Entry:\n" << remapping_entry_to_string(*type, entry);
          return false;
        }
        // Without `sops` the resolution must not change, so a rule that names one is passed over.
        // In the mixed list, a rule with only FPS and refresh rate can still apply.
        if (!session.sops && (parsed->final_resolution || parsed->requested_resolution)) {
          BOOST_LOG(warning) << "Skipping remapping entry, because the \"Optimize game settings\" is not set in the client! Entry:\n" << remapping_entry_to_string(*type, entry);
          continue;
        }
        // An empty request never equals a set value: if the client sent no resolution, a rule
        // asking for 1920x1080 is skipped, while one with no requested resolution still goes on to
        // the FPS test.
        if (parsed->requested_resolution && request.resolution != parsed->requested_resolution) {
          BOOST_LOG(verbose) << "Skipping remapping because requested resolutions do not match! Entry:\n" << remapping_entry_to_string(*type, entry);
          continue;
        }
        if (parsed->requested_fps && request.refresh_rate != parsed->requested_fps) {
          BOOST_LOG(verbose) << "Skipping remapping because requested FPS do not match! Entry:\n" << remapping_entry_to_string(*type, entry);
          continue;
        }

        BOOST_LOG(info) << "Remapping requested display mode. Entry:\n" << remapping_entry_to_string(*type, entry);
        // Each final value replaces its own part only. A mixed rule from 1920x1080 at 60 with just
        // a final rate of 120 keeps 1920x1080 and asks for 120/1.
        if (parsed->final_resolution) {
          request.resolution = parsed->final_resolution;
        }
        if (parsed->final_refresh_rate) {
          request.refresh_rate = parsed->final_refresh_rate;
        }
        break;
      }
      return true;
    }
  }  // namespace

  parsed_config_t config_from_session(const config::video_t &video_config, const launch_display_t &session) {
    // Decided first, so invalid client values or faulty rules cannot turn a switched-off
    // configuration into a failure.
    const auto device_prep {device_prep_from(video_config.dd_configuration_option)};
    if (!device_prep) {
      return configuration_disabled_tag_t {};
    }

    SingleDisplayConfiguration request;
    request.device_id = video_config.output_name;
    request.device_prep = *device_prep;
    if (video_config.dd_hdr_option == option_auto) {
      request.hdr_state = session.hdr_mode ? HdrState::Enabled : HdrState::Disabled;
    }
    // The order matters: `remap` matches against the resolution and rate that the two calls before
    // it filled in. The first failure ends the chain, and the partly filled request is dropped.
    if (!session_resolution(video_config, session, request) || !session_refresh_rate(video_config, session, request) || !remap(video_config, session, request)) {
      return failed_to_parse_tag_t {};
    }
    return request;
  }

  bool parse_resolution_string(const std::string &text, std::optional<Resolution> &output) {
    const auto trimmed {trim(text)};
    static const std::regex pattern {R"(^(\d+)x(\d+)$)"};
    std::smatch match;
    if (std::regex_match(trimmed, match, pattern)) {
      // Parsed into a local first, so that a width that fits followed by a height that does not,
      // as in 1920x4294967296, leaves the output untouched.
      Resolution resolution;
      if (!to_uint32(match[1].str(), resolution.width) || !to_uint32(match[2].str(), resolution.height)) {
        BOOST_LOG(error) << "Failed to parse resolution string " << trimmed << " (number out of range).";
        return false;
      }
      output = resolution;
      return true;
    }
    if (!trimmed.empty()) {
      BOOST_LOG(error) << "Failed to parse resolution string " << trimmed << ". It must match a \"1920x1080\" pattern!";
      return false;
    }
    output.reset();
    return true;
  }

  bool parse_refresh_rate_string(const std::string &text, std::optional<FloatingPoint> &output, bool allow_decimal) {
    const auto trimmed {trim(text)};
    static const std::regex decimal_pattern {R"(^(\d+)(?:\.(\d+))?$)"};
    static const std::regex whole_pattern {R"(^(\d+)$)"};
    std::smatch match;
    if (std::regex_match(trimmed, match, allow_decimal ? decimal_pattern : whole_pattern)) {
      auto integer_digits {match[1].str()};
      // For all zeros `find_first_not_of` gives `npos` and everything is erased; the single zero
      // put back keeps a digit for the conversion. "0.5" thus becomes "0" and "5", giving 5/10.
      integer_digits.erase(0, integer_digits.find_first_not_of('0'));
      if (integer_digits.empty()) {
        integer_digits = "0";
      }
      std::string fraction_digits;
      if (allow_decimal && match[2].matched) {
        fraction_digits = match[2].str();
        // Trailing zeros would only enlarge the fraction: "59.940" gives 5994/100. For "60.000"
        // the search returns `npos`, adding 1 wraps to 0, and the whole fraction goes, leaving
        // 60/1.
        fraction_digits.erase(fraction_digits.find_last_not_of('0') + 1);
      }

      Rational rate {0, 1};
      // The digits without the point form the numerator, which must fit as well: "60.123456789"
      // has nine decimals but is refused, since 60123456789 exceeds 32 bits. The length test keeps
      // the denominator below from overflowing.
      const bool fits {fraction_digits.size() <= max_fraction_digits && to_uint32(integer_digits + fraction_digits, rate.numerator)};
      if (!fits) {
        BOOST_LOG(error) << "Failed to parse refresh rate string " << trimmed << " (number out of range).";
        return false;
      }
      // One factor of ten for each decimal kept: two decimals give 100.
      for (std::size_t digit = 0; digit < fraction_digits.size(); ++digit) {
        rate.denominator *= 10;
      }
      output = rate;
      return true;
    }
    if (!trimmed.empty()) {
      BOOST_LOG(error) << "Failed to parse refresh rate string " << trimmed << ". Must have a pattern of " << (allow_decimal ? R"("123" or "123.456")" : R"("123")") << "!";
      return false;
    }
    output.reset();
    return true;
  }

  std::string remapping_entry_to_string(remapping_type_e type, const config::mode_remapping_entry_t &entry) {
    const bool shows_resolution {type != remapping_type_e::refresh_rate_only};
    const bool shows_fps {type != remapping_type_e::resolution_only};
    std::string text;
    if (shows_resolution) {
      text += "  - requested resolution: " + entry.requested_resolution + "\n";
    }
    if (shows_fps) {
      text += "  - requested FPS: " + entry.requested_fps + "\n";
    }
    if (shows_resolution) {
      text += "  - final resolution: " + entry.final_resolution + "\n";
    }
    if (shows_fps) {
      // No line break follows the refresh rate, but text for the resolution-only list ends with
      // one, from the line before.
      text += "  - final refresh rate: " + entry.final_refresh_rate;
    }
    return text;
  }
}  // namespace display_device
