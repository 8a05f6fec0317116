/**
 * @file src/startup/commands.cpp
 * @brief The command table and its commands.
 */
#include "src/startup/commands.h"

#include "src/config/config.h"
#include "src/gamestream/httpshared.h"
#include "src/core/logging.h"
#include "src/platform/windows/host_services/nvprefs_interface.h"

// Maps a command name to its handler and runs it with the arguments that followed the name. The
// handlers here all return 0, so a non-zero result from run means the name was not in the table.
const std::map<std::string_view, cmd::handler_t> cmd_to_func {
  {"creds", cmd::creds},
  {"help", cmd::help},
  {"restore-nvprefs-undo", cmd::restore_nvprefs_undo},
  {"version", cmd::version},
};

namespace cmd {
  namespace {
    bool asks_for_help(const char *argument) {
      return std::string_view {argument} == "help";
    }
  }  // namespace

  int creds(const char *program_name, int argc, char **argv) {
    // The count is tested first, so neither argument is read unless both exist. A username or
    // password of exactly "help" prints the usage text and saves nothing.
    if (argc < 2 || asks_for_help(argv[0]) || asks_for_help(argv[1])) {
      logging::print_usage(program_name);
      return 0;
    }
    // The saver logs its own success or failure; the command's result is
    // always 0, which scripts calling it may rely on.
    httpshared::save_credentials(config::general.credentials_file, argv[0], argv[1]);
    return 0;
  }

  int help(const char *program_name, int, char **) {
    logging::print_usage(program_name);
    return 0;
  }

  int version(const char *, int, char **) {
    return 0;
  }

  int restore_nvprefs_undo(const char *, int, char **) {
    auto &profiles = nvprefs::host_profile_manager();
    // Restoring and unloading depend on a successful load; when it fails, nothing is changed and
    // the result is still 0.
    if (profiles.load()) {
      profiles.restore_and_remove_undo_file();
      profiles.unload();
    }
    return 0;
  }

  int run(const char *program_name, const config::command_t &command) {
    auto entry = cmd_to_func.find(command.name);
    if (entry != cmd_to_func.end()) {
      return entry->second(program_name, command.argc, command.argv);
    }
    BOOST_LOG(fatal) << "Unknown command: " << command.name;
    BOOST_LOG(info) << "Possible commands:";
    // Walks the table itself, so a newly added command is listed without further changes.
    for (const auto &[name, handler] : cmd_to_func) {
      BOOST_LOG(info) << '\t' << name;
    }
    return unknown_command_exit_code;
  }
}  // namespace cmd
