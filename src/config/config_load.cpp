/**
 * @file src/config/config_load.cpp
 * @brief The command-line scan, the configuration loading and the shortcut
 *        modes.
 */
#include "src/config/config_load.h"

#include <filesystem>
#include <fstream>

#include "src/config/config.h"
#include "src/core/file_util.h"
#include "src/core/logging.h"
#include "src/platform/common.h"

namespace fs = std::filesystem;

namespace {
  /** The web interface listens on the port after the base port. */
  std::uint16_t web_ui_port() {
    return static_cast<std::uint16_t>(config::general.port + 1);
  }
}  // namespace

namespace config {
  namespace {
    struct command_line_t {
      vars_t settings;
      bool shortcut = false;
      bool shortcut_admin = false;
    };

    /** What the scan decided: go on loading, or return this result. */
    struct scan_result_t {
      bool proceed;
      int result;
    };

    /** Read the arguments after the program name; a command ends the scan. */
    scan_result_t scan_arguments(int argc, char **argv, command_line_t &line) {
      for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];

        if (arg == "--help") {
          logging::print_usage(argv[0]);
          return {false, 1};
        }
        if (arg == "--shortcut") {
          line.shortcut = true;
          continue;
        }
        if (arg == "--shortcut-admin") {
          line.shortcut_admin = true;
          continue;
        }
        if (arg.starts_with("--")) {
          general.command = {std::string(arg.substr(2)), argc - i - 1, argv + i + 1};
          break;
        }
        if (arg.starts_with('-')) {
          if (apply_flag_chars(arg.substr(1)) != 0) {
            logging::print_usage(argv[0]);
            return {false, -1};
          }
          continue;
        }
        if (arg.find('=') == std::string_view::npos) {
          general.config_file = arg;
          continue;
        }

        auto entry = parse_config_line(arg.data(), arg.data() + arg.size());
        if (!entry.var) {
          logging::print_usage(argv[0]);
          return {false, -1};
        }
        line.settings.insert_or_assign(std::move(entry.var->first), std::move(entry.var->second));
      }
      return {true, 0};
    }

    /** The file's text; a file that exists but cannot be read is reported and reads as empty. */
    std::string read_config_text(const std::string &path) {
      auto text = file_util::read_file(path.c_str());
      if (!text.empty()) {
        return text;
      }

      std::error_code ec;
      bool exists = fs::exists(path, ec);
      if (exists && (fs::is_directory(path, ec) || !std::ifstream(path).is_open())) {
        BOOST_LOG(warning) << "Couldn't read the configuration file [" << path << "]; the host runs on its defaults and the command-line settings";
      }
      return text;
    }

    /** May throw std::filesystem::filesystem_error (and, rarely, other errors). */
    void load_settings(vars_t &&command_line_settings) {
      auto folder = platf::config_dir().u8string();
      file_util::make_directories(std::string(folder.begin(), folder.end()));

      // An empty file, so that the administrator finds where the settings go.
      std::error_code ec;
      if (!general.config_file.empty() && !fs::exists(general.config_file, ec)) {
        file_util::write_file(general.config_file.c_str(), "");
      }

      auto vars = parse_config_text(read_config_text(general.config_file));
      for (auto &[name, value] : command_line_settings) {
        vars.insert_or_assign(name, std::move(value));
      }
      apply_vars(vars);
    }

    /** Ask for an elevated copy to start the service unless it runs, then open the web interface. */
    int run_shortcut(const platf::pause_t &pause) {
      if (!platf::service_running()) {
        if (!platf::run_elevated_service_start()) {
          return 1;
        }
        platf::wait_for_web_ui(web_ui_port(), pause);
      }
      open_web_ui_in_browser();
      return 1;
    }
  }  // namespace

  int load(int argc, char **argv, const platf::pause_t &pause) {
    command_line_t line;
    auto scan = scan_arguments(argc, argv, line);
    if (!scan.proceed) {
      return scan.result;
    }

    try {
      load_settings(std::move(line.settings));
    }
    catch (const std::exception &e) {
      BOOST_LOG(fatal) << "Failed to apply config: " << e.what();
      if (!line.shortcut) {
        BOOST_LOG(fatal) << "To relaunch Lumivane successfully, use the shortcut in the Start Menu. Do not run Lumivane.exe manually.";
        pause(std::chrono::seconds(10));
        return -1;
      }
    }

    if (line.shortcut_admin) {
      platf::start_host_service(pause);
      return 1;
    }
    if (!line.shortcut) {
      return 0;
    }
    return run_shortcut(pause);
  }
}  // namespace config

void open_web_ui_in_browser(const std::string &path) {
  platf::open_url("https://localhost:" + std::to_string(web_ui_port()) + path);
}
