/**
 * @file src/config/config.h
 * @brief The process-wide configuration records and the pass that fills
 *        them from the configuration file and the command line.
 *
 * The records hold their defaults from program start. `config::load`
 * (src/config/config_load.h) fills them once on the main thread before any other
 * thread exists; afterwards every module reads them directly, without locks.
 * Only the three credential fields of `general` are written again later, by
 * the host identity's start-up and the web configuration service.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/config/config_readers.h"
#include "src/config/config_text.h"
#include "src/config/config_video.h"

namespace config {
  /** Start-up switches: bits of `general_t::flags`. */
  namespace flag {
    enum flag_e : std::uint32_t {
      pin_stdin = 1,  ///< read the pairing PIN from standard input
      fresh_state = 2,  ///< load and write no saved state
      force_video_header_replace = 4,  ///< rewrite the headers of every H.264 and HEVC stream
      upnp = 8,  ///< map the host's ports by UPnP
    };
  }  // namespace flag

  /** A command named on the command line ("--name") and the arguments after it. */
  struct command_t {
    std::string name;  ///< empty when no command was named
    int argc = 0;
    char **argv = nullptr;  ///< owned by the process's argument vector
  };

  struct general_t {
    std::string locale = "en";  ///< language of the web interface
    int min_log_level = 2;  ///< 0 verbose ... 5 fatal, 6 none
    std::uint32_t flags = 0;  ///< `flag::flag_e` bits
    std::string credentials_file;  ///< web-interface credentials; the state file unless set
    std::string username;
    std::string password;  ///< password hash
    std::string salt;
    std::string config_file;  ///< as given: not made absolute
    command_t command;
    std::uint16_t port = 47989;  ///< base port of every listening port
    std::string address_family = "ipv4";  ///< "ipv4" or "both"
    std::string bind_address;  ///< empty for all addresses
    std::string log_path;
    bool notify_pre_releases = false;  ///< stored only
    bool system_tray = true;
    std::vector<prep_cmd_t> global_prep_cmd;
    std::vector<std::string> csrf_allowed_origins;  ///< origins the web interface's CSRF check accepts
  };

  struct nvhttp_t {
    std::string origin_web_ui_allowed = "lan";  ///< "pc", "lan" or "wan"
    std::string pkey;  ///< the host's private key file
    std::string cert;  ///< the host's certificate file
    std::string lumivane_name;  ///< name shown to clients
    std::string file_state;  ///< the client state file
    std::string external_ip;  ///< reported as the external address when set
  };

  struct stream_t {
    std::chrono::milliseconds ping_timeout {10000};
    std::string file_apps;  ///< the applications file
    int fec_percentage = 20;
    int lan_encryption_mode = 0;  ///< 0 not offered, 1 offered, 2 required
    int wan_encryption_mode = 1;
  };

  struct audio_t {
    std::string audio_sink;  ///< made the default while streaming; empty for none
    std::string virtual_sink;  ///< used when the client does not play audio on the host
    bool stream_audio = true;
    bool install_steam_audio_drivers = true;
  };

  struct input_t {
    std::unordered_map<int, int> keybindings;  ///< virtual-key replacements
    std::chrono::milliseconds back_button_timeout {-1};  ///< negative: off
    std::chrono::milliseconds key_repeat_delay {500};
    std::chrono::duration<double> key_repeat_period {1 / 24.9};
    std::string gamepad;  ///< virtual gamepad type; "auto" unless set
    bool ds4_back_as_touchpad_click = true;
    bool motion_as_ds4 = true;
    bool touchpad_as_ds4 = true;
    bool ds5_inputtino_randomize_mac = true;
    bool keyboard = true;
    bool mouse = true;
    bool controller = true;
    bool always_send_scancodes = true;
    bool high_resolution_scrolling = true;
    bool native_pen_touch = true;
  };

  extern general_t general;
  extern nvhttp_t nvhttp;
  extern stream_t stream;
  extern audio_t audio;
  extern input_t input;

  /**
   * The settings exactly as read (file merged with the command line), kept
   * for `main` to log once logging runs; `main` then empties it.
   */
  extern vars_t file_vars;

  /**
   * @brief Fill the records from the settings; recognised entries leave the
   *        map, so it ends holding the unknown names.
   *
   * Video keys first, then the others in a fixed order. At log level 3 or
   * lower each unknown name is written to standard output as
   * "Warning: Unrecognized configurable option [name]". Settings whose name
   * or value is not valid UTF-8 (or holds a NUL) are dropped with a warning.
   *
   * @throws std::filesystem::filesystem_error from a path setting or from
   *         seeding the applications file; the keys before it stay applied.
   */
  void apply_vars(vars_t &vars);

  /** Log each setting at info level (the CSRF origins redacted); with `save`, keep them in `file_vars`. */
  void log_vars(const vars_t &vars, bool save);

  /**
   * @brief Toggle the start-up flags named by the characters '0', '1', '2' and 'p'.
   * @return 0, or -1 when a character was unknown (each one logged; the others still apply).
   */
  int apply_flag_chars(std::string_view chars);

  /** The allowed words of the "gamepad" setting, in the platform's order. */
  const std::vector<std::string> &gamepad_option_names();

  /**
   * @brief Put every record back to its program-start defaults, including
   *        those built from the configuration folder and the host name.
   *
   * Runs once before `main`; tests call it to start over.
   */
  void restore_defaults();
}  // namespace config
