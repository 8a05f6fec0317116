/**
 * @file src/process/command_working_dir.cpp
 * @brief Finding the folder of the program a command starts.
 */
#include "src/process/command_working_dir.h"

#include <iomanip>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/process/environment.hpp>

#include "src/core/command_line.h"
#include "src/core/logging.h"
#include "src/platform/process.h"

namespace proc {
  namespace fs = std::filesystem;

  namespace {
    std::vector<std::string> executable_extensions() {
      std::vector<std::string> extensions;
      const auto host = platf::host_environment();
      const auto *pathext = host.find("PATHEXT");
      if (!pathext) {
        return extensions;
      }
      std::istringstream list {*pathext};
      for (std::string extension; std::getline(list, extension, ';');) {
        if (!extension.empty()) {
          extensions.push_back(extension);
        }
      }
      return extensions;
    }

    bool is_file(const fs::path &path) {
      std::error_code ignored;
      return fs::is_regular_file(path, ignored);
    }

    /** The first match of the name, or the name with one of PATHEXT's extensions, in the host's PATH folders. */
    std::optional<fs::path> search_host_path(const std::string &name) {
      const auto extensions = executable_extensions();
      for (const auto &folder : boost::this_process::path()) {
        const auto candidate = fs::path {folder.string()} / name;
        if (is_file(candidate)) {
          return candidate;
        }
        for (const auto &extension : extensions) {
          auto with_extension = candidate;
          with_extension += extension;
          if (is_file(with_extension)) {
            return with_extension;
          }
        }
      }
      return std::nullopt;
    }
  }  // namespace

  std::string quoted_path(const fs::path &path) {
    std::ostringstream out;
    out << std::quoted(path.string(), '"', '&');
    return out.str();
  }

  fs::path command_working_dir(const std::string &command) {
    const auto arguments = util::split_winmain(command);
    if (arguments.empty()) {
      BOOST_LOG(error) << "Unable to parse command: " << command;
      return {};
    }

    const auto &target = arguments.front();
    BOOST_LOG(debug) << "Parsed target [" << target << "] from command [" << command << ']';

    if (target.find("://") != std::string::npos) {
      return {};
    }

    // A path with a root (on Windows both a drive or share and a root folder) is taken as it is.
    fs::path program {target};
    if (!program.is_absolute()) {
      auto found = search_host_path(target);
      if (!found) {
        BOOST_LOG(error) << "Unable to find executable [" << target << "]. Is it in your PATH?";
        return {};
      }
      program = std::move(*found);
    }

    BOOST_LOG(debug) << "Resolved target [" << target << "] to path [" << quoted_path(program) << ']';
    return program.parent_path();
  }
}  // namespace proc
