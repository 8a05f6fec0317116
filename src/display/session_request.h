/**
 * @file src/display/session_request.h
 * @brief What a launching client's session asks of the host display, from
 *        the video settings and the launch request, with the user's
 *        display-mode remapping rules applied.
 */
#pragma once

#include "display_library/types.h"

#include <optional>
#include <string>
#include <variant>

namespace config {
  struct video_t;
  struct mode_remapping_entry_t;
}  // namespace config

namespace display_device {
  /**
   * @brief What a client's launch asks of the display: its mode (0 where the
   *        client sent none), whether it lets the host change the display's
   *        mode ("Optimize game settings") and whether it streams HDR.
   */
  struct launch_display_t {
    int width = 0;
    int height = 0;
    int fps = 0;
    bool sops = false;
    bool hdr_mode = false;
  };

  /** @brief Which remapping list applies. */
  enum class remapping_type_e {
    mixed,
    resolution_only,
    refresh_rate_only
  };

  /** @brief A setting or the launch request is invalid; the reason was logged. */
  struct failed_to_parse_tag_t {
    friend bool operator==(const failed_to_parse_tag_t &, const failed_to_parse_tag_t &) = default;
  };

  /** @brief Display configuration is switched off. */
  struct configuration_disabled_tag_t {
    friend bool operator==(const configuration_disabled_tag_t &, const configuration_disabled_tag_t &) = default;
  };

  using parsed_config_t = std::variant<failed_to_parse_tag_t, configuration_disabled_tag_t, SingleDisplayConfiguration>;

  /**
   * @brief The request for the settings manager, or why there is none.
   *
   * A client mode of 0 (no mode sent) asks for no resolution or refresh rate.
   */
  parsed_config_t config_from_session(const config::video_t &video_config, const launch_display_t &session);

  /**
   * @brief "1920x1080" (surrounding white space allowed) into a resolution;
   *        empty text empties the output. False, logged, output unchanged,
   *        for anything else.
   */
  bool parse_resolution_string(const std::string &text, std::optional<Resolution> &output);

  /**
   * @brief "60" or, with `allow_decimal`, "59.94" into an unreduced fraction
   *        (5994/100); empty text empties the output. False, logged, output
   *        unchanged, for anything else or a number that does not fit 32 bits.
   */
  bool parse_refresh_rate_string(const std::string &text, std::optional<FloatingPoint> &output, bool allow_decimal);

  /** @brief The rule's configured texts that the list kind uses, one per line. */
  std::string remapping_entry_to_string(remapping_type_e type, const config::mode_remapping_entry_t &entry);
}  // namespace display_device
