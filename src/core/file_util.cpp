#include "src/core/file_util.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/core/logging.h"
#include "src/platform/file.h"

namespace fs = std::filesystem;

namespace file_util {
  namespace {
    /** Status of a path; absence is not an error, anything else throws. */
    fs::file_status status_of(const fs::path &path) {
      std::error_code ec;
      auto status = fs::status(path, ec);
      if (ec && status.type() != fs::file_type::not_found) {
        throw fs::filesystem_error("status", path, ec);
      }
      return status;
    }
  }  // namespace

  std::string read_file(const char *path) {
    auto status = status_of(path);
    if (!fs::exists(status)) {
      BOOST_LOG(debug) << "Missing file: " << path;
      return {};
    }
    if (fs::is_directory(status)) {
      return {};  // opens on Linux, but cannot be read as a file
    }

    std::ifstream in(path);
    if (!in.is_open()) {
      return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  int write_file(const char *path, std::string_view content) {
    return platf::write_file_atomically(path, content) ? 0 : -1;
  }

  bool make_directories(const std::string &path) {
    if (fs::exists(status_of(path))) {
      return true;
    }
    return fs::create_directories(path);
  }

  std::string parent_directory(const std::string &path) {
    auto trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') {
      trimmed.pop_back();
    }

    // Both separators count, as they do on the host's own platform.
    auto last_separator = trimmed.find_last_of("/\\");
    if (last_separator == std::string::npos) {
      return {};
    }
    if (last_separator == 0) {
      return trimmed.substr(0, 1);  // a folder at the root: the root itself
    }
    auto parent = trimmed.substr(0, last_separator);
    while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) {
      parent.pop_back();
    }
    return parent;
  }
}  // namespace file_util
