#include "src/core/file_util.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/core/logging.h"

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

    /** Write every byte to an open descriptor, retrying short writes. */
    bool write_all(int fd, std::string_view content) {
      while (!content.empty()) {
        auto written = ::write(fd, content.data(), content.size());
        if (written < 0) {
          if (errno == EINTR) {
            continue;
          }
          return false;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
      }
      return true;
    }

    /**
     * Keep the target's permissions, so a rewrite never widens access. A new
     * file keeps the temporary file's owner-only mode.
     */
    void copy_mode(int fd, const fs::path &target) {
      std::error_code ec;
      auto status = fs::status(target, ec);
      if (!ec && fs::exists(status)) {
        ::fchmod(fd, static_cast<mode_t>(status.permissions()));
      }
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
    const fs::path target(path);
    auto temp_path = target;
    temp_path += ".tmp-XXXXXX";
    std::string temp_name = temp_path.string();

    int fd = ::mkstemp(temp_name.data());
    if (fd < 0) {
      return -1;
    }
    copy_mode(fd, target);

    bool written = write_all(fd, content) && ::fsync(fd) == 0;
    written = (::close(fd) == 0) && written;
    if (!written || std::rename(temp_name.c_str(), path) != 0) {
      ::unlink(temp_name.c_str());
      return -1;
    }
    return 0;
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
