/**
 * @file src/config/config.cpp
 * @brief The configuration records, their defaults and the pass that fills
 *        them.
 */
#include "src/config/config.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <iostream>
#include <limits>

#include <fmt/core.h>

#include "src/core/logging.h"
#include "src/platform/common.h"

namespace fs = std::filesystem;

namespace config {
  // Holds the process-wide settings and fills them from name and value pairs. The records get
  // their machine-dependent defaults before `main` and again in restore_defaults; apply_vars then
  // drops malformed text, logs what is left and passes one map through a reader per area. Readers
  // take their names out of the map, so what remains at the end is reported as unrecognized. Some
  // readers depend on earlier ones, so their order matters. Nothing here locks the records.
  video_t video;
  general_t general;
  nvhttp_t nvhttp;
  stream_t stream;
  audio_t audio;
  input_t input;
  vars_t file_vars;

  namespace {
    /**
     * True when the text is well-formed UTF-8 (no overlong forms, surrogates
     * or values past U+10FFFF) without NUL characters, which no path or name
     * can hold.
     */
    bool is_clean_text(std::string_view text) {
      for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length; a continuation byte in first place,
        // or 0xF8 and above, gives 0 and is refused.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 :
                                             (lead >> 4) == 0xE ? 3 :
                                             (lead >> 3) == 0x1E ? 4 :
                                                                   0;
        // The length check comes before the inner loop, which would otherwise read past the end of
        // a cut-off sequence.
        if (lead == 0 || length == 0 || i + length > text.size()) {
          return false;
        }

        // The shift leaves just the payload bits of a longer lead byte: 0x1F, 0x0F or 0x07. For
        // the bytes C3 A9 that is 0x03, and then (0x03 << 6) | 0x29 = 0xE9.
        char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
          auto next = static_cast<unsigned char>(text[i + k]);
          if ((next & 0xC0) != 0x80) {
            return false;
          }
          code_point = (code_point << 6) | (next & 0x3F);
        }

        // Indexed by sequence length; a smaller code point would have fitted a shorter form. C0 80
        // decodes to 0, below 0x80, and is refused as overlong.
        static constexpr char32_t smallest[] {0, 0, 0x80, 0x800, 0x10000};
        if (code_point < smallest[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
          return false;
        }
        i += length;
      }
      return true;
    }

    /** Settings that are not valid UTF-8 cannot become names, paths or texts sent to clients. */
    void drop_unclean_text(vars_t &vars) {
      std::erase_if(vars, [](const auto &var) {
        if (!is_clean_text(var.first)) {
          BOOST_LOG(warning) << "config: A setting whose name is not valid UTF-8 text is ignored";
          return true;
        }
        // The name was checked first, so it can be printed here, while the bad value itself is
        // kept out of the log.
        if (!is_clean_text(var.second)) {
          BOOST_LOG(warning) << "config: The value of '" << var.first << "' is not valid UTF-8 text; the setting is ignored";
          return true;
        }
        return false;
      });
    }

    // Copies the UTF-8 bytes of the path unchanged, so the text does not depend on the system's
    // narrow code page.
    std::string config_folder_text() {
      auto folder = platf::config_dir().u8string();
      return std::string(folder.begin(), folder.end());
    }

    void add_default_keybindings() {
      static constexpr std::pair<int, int> defaults[] {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
      for (auto [from, to] : defaults) {
        // try_emplace adds a pair only for a key that has none, so existing bindings win.
        input.keybindings.try_emplace(from, to);
      }
    }

    /** The defaults that depend on the machine: the configuration folder and the host name. */
    void build_start_defaults() {
      nvhttp.pkey = "credentials/cakey.pem";
      nvhttp.cert = "credentials/cacert.pem";

      auto folder = config_folder_text();
      stream.file_apps = folder + "/apps.json";

      nvhttp.lumivane_name = platf::get_host_name();
      nvhttp.file_state = "lumivane_state.json";

      add_default_keybindings();
      input.gamepad = gamepad_option_names().front();

      general.config_file = folder + "/lumivane.conf";
      general.log_path = folder + "/lumivane.log";
    }

    /** Built before `main` runs, so every record holds its defaults from the start. */
    struct static_init_t {
      // The records stand earlier in this file and are therefore constructed before this object;
      // moving it above them would write to objects whose construction has yet to run.
      static_init_t() {
        build_start_defaults();
      }
    } config_static_init;

    /** Keep the base origins, then the configured "https://" origins; report the rest. */
    void read_csrf_origins(vars_t &vars) {
      // Assigning starts the list afresh, so origins from an earlier pass do not pile up;
      // add_port_origins must come later or its entries would be lost.
      general.csrf_allowed_origins = {"https://localhost", "https://127.0.0.1", "https://[::1]"};

      std::vector<std::string> configured;
      read_string_list(vars, "csrf_allowed_origins", configured);
      bool rejected = false;
      for (auto &origin : configured) {
        if (origin.size() > 8 && origin.starts_with("https://")) {
          general.csrf_allowed_origins.push_back(std::move(origin));
          continue;
        }
        BOOST_LOG(warning) << "Invalid 'csrf_allowed_origins' entry rejected: " << origin;
        rejected = true;
      }
      if (rejected) {
        BOOST_LOG(warning) << "Each 'csrf_allowed_origins' entry must be a full origin beginning with \"https://\"; see the documentation of csrf_allowed_origins";
      }
    }

    /** The web interface's own origins on the port after the base port. */
    void add_port_origins() {
      // The accepted port range ends at 65514, so the sum, at most 65515, still fits 16 bits.
      auto web_port = static_cast<std::uint16_t>(general.port + 1);
      // The format is a loop variable rather than a compile-time constant, so fmt has to check it
      // at run time.
      for (auto format : {"https://localhost:{}", "https://127.0.0.1:{}", "https://[::1]:{}"}) {
        general.csrf_allowed_origins.push_back(fmt::format(fmt::runtime(format), web_port));
      }
    }

    /** Copy the shipped catalogue when no applications file exists yet. */
    void seed_apps_file() {
      // Going through a UTF-8 string keeps non-ASCII folder names intact where narrow text would
      // be read in another code page.
      const fs::path apps_file = fs::path(std::u8string(stream.file_apps.begin(), stream.file_apps.end()));
      if (fs::exists(apps_file)) {
        return;
      }
      // The source is relative to the working directory. A failed copy throws, and the exception
      // leaves apply_vars.
      fs::copy_file("assets/apps.json", apps_file);
      // The copy can inherit a read-only mode from the shipped file; adding owner read and write
      // keeps it editable without touching the other bits.
      fs::permissions(apps_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }

    void read_nvhttp_and_paths(vars_t &vars) {
      read_path_string(vars, "pkey", nvhttp.pkey);
      read_path_string(vars, "cert", nvhttp.cert);
      read_string(vars, "lumivane_name", nvhttp.lumivane_name);
      read_path_string(vars, "log_path", general.log_path);
      read_path_string(vars, "file_state", nvhttp.file_state);
      // Credentials share the state file unless set separately, so this default is taken after
      // `file_state` has its final value.
      general.credentials_file = nvhttp.file_state;
      read_path_string(vars, "credentials_file", general.credentials_file);
      read_string(vars, "external_ip", nvhttp.external_ip);
      read_prep_cmds(vars, "global_prep_cmd", general.global_prep_cmd);
    }

    void read_audio(vars_t &vars) {
      read_string(vars, "audio_sink", audio.audio_sink);
      read_string(vars, "virtual_sink", audio.virtual_sink);
      read_bool(vars, "stream_audio", audio.stream_audio);
      read_bool(vars, "install_steam_audio_drivers", audio.install_steam_audio_drivers);
    }

    void read_stream(vars_t &vars) {
      read_string_allowed(vars, "origin_web_ui_allowed", nvhttp.origin_web_ui_allowed, {"pc", "lan", "wan"});
      read_csrf_origins(vars);

      // -1 stands for "not set": a missing or negative timeout leaves the default in place.
      int ping_timeout_ms = -1;
      read_int(vars, "ping_timeout", ping_timeout_ms);
      if (ping_timeout_ms >= 0) {
        stream.ping_timeout = std::chrono::milliseconds(ping_timeout_ms);
      }

      read_int_in_range(vars, "lan_encryption_mode", stream.lan_encryption_mode, {0, 2});
      read_int_in_range(vars, "wan_encryption_mode", stream.wan_encryption_mode, {0, 2});
      read_path_string(vars, "file_apps", stream.file_apps);
      // Must follow the read of `file_apps`, or the catalogue would be placed at the default path.
      seed_apps_file();
      read_int_in_range(vars, "fec_percentage", stream.fec_percentage, {1, 255});
    }

    void read_input(vars_t &vars) {
      read_int_pairs(vars, "keybindings", input.keybindings);

      bool rightalt_to_win = false;
      read_bool(vars, "key_rightalt_to_key_win", rightalt_to_win);
      if (rightalt_to_win) {
        // Runs after the configured pairs are read, so an explicit binding for 0xA5 takes
        // precedence over this switch.
        input.keybindings.try_emplace(0xA5, 0x5B);
      }

      // Negative timeouts are passed on as real values here, so INT_MIN rather than -1 marks a
      // missing setting.
      int back_button_timeout_ms = INT_MIN;
      read_int(vars, "back_button_timeout", back_button_timeout_ms);
      if (back_button_timeout_ms != INT_MIN) {
        input.back_button_timeout = std::chrono::milliseconds(back_button_timeout_ms);
      }

      double repeats_per_second = 0;
      read_double_in_range(vars, "key_repeat_frequency", repeats_per_second, {0, std::numeric_limits<double>::max()});
      if (repeats_per_second > 0) {
        // A rate becomes a period: 25 repeats per second give 1 / 25 = 0.04 seconds. The check for
        // zero avoids the division and keeps the default period.
        input.key_repeat_period = std::chrono::duration<double>(1 / repeats_per_second);
      }

      int repeat_delay_ms = -1;
      read_int(vars, "key_repeat_delay", repeat_delay_ms);
      if (repeat_delay_ms >= 0) {
        input.key_repeat_delay = std::chrono::milliseconds(repeat_delay_ms);
      }

      read_string_allowed(vars, "gamepad", input.gamepad, gamepad_option_names());
      read_bool(vars, "ds4_back_as_touchpad_click", input.ds4_back_as_touchpad_click);
      read_bool(vars, "motion_as_ds4", input.motion_as_ds4);
      read_bool(vars, "touchpad_as_ds4", input.touchpad_as_ds4);
      read_bool(vars, "ds5_inputtino_randomize_mac", input.ds5_inputtino_randomize_mac);
      read_bool(vars, "mouse", input.mouse);
      read_bool(vars, "keyboard", input.keyboard);
      read_bool(vars, "controller", input.controller);
      read_bool(vars, "always_send_scancodes", input.always_send_scancodes);
      read_bool(vars, "high_resolution_scrolling", input.high_resolution_scrolling);
      read_bool(vars, "native_pen_touch", input.native_pen_touch);
    }

    /** A level word, or text starting with a digit 0 to 6; anything else keeps the level. */
    void read_log_level(vars_t &vars) {
      static constexpr std::string_view level_words[] {"verbose", "debug", "info", "warning", "error", "fatal", "none"};

      std::string level;
      read_string(vars, "min_log_level", level);
      if (level.empty()) {
        return;
      }
      auto word = std::find(std::begin(level_words), std::end(level_words), level);
      if (word != std::end(level_words)) {
        // The position in `level_words` is the level, so the words must stay in this order;
        // "warning" gives 3, the same as the text "3".
        general.min_log_level = static_cast<int>(word - std::begin(level_words));
      }
      else if (level.front() >= '0' && level.front() <= '6') {
        general.min_log_level = level.front() - '0';
      }
    }

    void read_general(vars_t &vars) {
      read_bool(vars, "notify_pre_releases", general.notify_pre_releases);
      read_bool(vars, "system_tray", general.system_tray);

      // The port is read as an int so the range can be checked before narrowing; when the setting
      // is absent, the current port goes through unchanged.
      int port = general.port;
      read_int_in_range(vars, "port", port, {1019, 65514});
      general.port = static_cast<std::uint16_t>(port);
      add_port_origins();

      read_string_allowed(vars, "address_family", general.address_family, {"ipv4", "both"});
      read_string(vars, "bind_address", general.bind_address);

      bool upnp = false;
      read_bool(vars, "upnp", upnp);
      if (upnp) {
        general.flags ^= flag::upnp;
      }

      static const std::vector<std::string> locales {
        "bg", "cs", "de", "en", "en_GB", "en_US", "es", "fr", "hu", "it", "ja",
        "ko", "pl", "pt", "pt_BR", "ru", "sv", "tr", "uk", "vi", "zh", "zh_TW",
      };
      read_string_allowed(vars, "locale", general.locale, locales);

      read_log_level(vars);
      // Extracting removes the entry, which keeps "flags" out of the unrecognized names; the node
      // keeps the text alive while the characters are applied.
      auto flags = vars.extract("flags");
      if (!flags.empty()) {
        apply_flag_chars(flags.mapped());
      }
    }

    /** Names nothing took, on standard output: logging may not run yet. */
    void report_unrecognized(const vars_t &vars) {
      // 3 is the "warning" level; a higher threshold silences these lines too, so the level must
      // have been read before this runs.
      if (general.min_log_level > 3) {
        return;
      }
      for (const auto &[name, value] : vars) {
        std::cout << "Warning: Unrecognized configurable option [" << name << ']' << std::endl;
      }
    }
  }  // namespace

  // Text is cleaned before anything is logged or saved, and logging comes before the readers
  // because they empty the map. read_stream has to precede read_general, which appends to the
  // origin list that read_stream rebuilds. Since flag bits are toggled, a repeated pass starts
  // from restore_defaults if it is to give the same result.
  void apply_vars(vars_t &vars) {
    drop_unclean_text(vars);
    log_vars(vars, true);

    apply_video_vars(vars);
    read_nvhttp_and_paths(vars);
    read_audio(vars);
    read_stream(vars);
    read_input(vars);
    read_general(vars);

    report_unrecognized(vars);
  }

  void log_vars(const vars_t &vars, bool save) {
    for (const auto &[name, value] : vars) {
      BOOST_LOG(info) << "config: '" << name << "' = " << (name == "csrf_allowed_origins" ? "[redacted]" : value);
      if (save) {
        // Keeps the full value, including the one redacted in the log. A repeated name takes the
        // newer value, and names from earlier calls stay until restore_defaults clears them.
        file_vars.insert_or_assign(name, value);
      }
    }
  }

  // Each known character flips its bit, so "11" leaves the flags as they were. An unknown one is
  // logged and makes the result -1, but the rest still apply: "0x2" flips two bits and returns -1.
  int apply_flag_chars(std::string_view chars) {
    int result = 0;
    for (char c : chars) {
      switch (c) {
        case '0':
          general.flags ^= flag::pin_stdin;
          break;
        case '1':
          general.flags ^= flag::fresh_state;
          break;
        case '2':
          general.flags ^= flag::force_video_header_replace;
          break;
        case 'p':
          general.flags ^= flag::upnp;
          break;
        default:
          BOOST_LOG(warning) << "config: Unrecognized flag: [" << c << "]\n";
          result = -1;
      }
    }
    return result;
  }

  // The local static is ready on first call, which matters because the defaults are built before
  // `main`. The first name is the default gamepad, so reordering the list changes that default.
  const std::vector<std::string> &gamepad_option_names() {
    // The virtual gamepad types the platform offers, in its order; whether
    // one is available right now does not matter to the setting.
    static const std::vector<std::string> names {"auto", "x360", "ds4"};
    return names;
  }

  void restore_defaults() {
    video = video_t {};
    general_t fresh_general;  // a named object: g++ 12 warns falsely on `general = general_t {}`
    general = std::move(fresh_general);
    nvhttp = nvhttp_t {};
    stream = stream_t {};
    audio = audio_t {};
    input = input_t {};
    file_vars.clear();
    // Comes last, since resetting the records above would wipe the paths, host name and key
    // bindings it fills in.
    build_start_defaults();
  }
}  // namespace config
