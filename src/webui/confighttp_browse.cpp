/**
 * @file src/webui/confighttp_browse.cpp
 * @brief Directory browsing for the web interface's file pickers: the
 *        logical drives, or one directory with its parent.
 */
#include "src/webui/confighttp.h"

#include <algorithm>

#include "src/core/file_util.h"
#include "src/core/logging.h"
#include "src/platform/drives.h"

namespace fs = std::filesystem;

namespace confighttp {
  namespace {
    // Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
    // intact.
    char ascii_lower(char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }

    std::string ascii_lowered(std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
      return text;
    }

    /** The final component's extension: from its last dot, unless that dot begins a name of one or two characters or is its only leading dot. */
    std::string extension_of(const std::string &component) {
      const auto dot = component.rfind('.');
      if (dot == std::string::npos || dot == 0 || component == "..") {
        return {};
      }
      return component.substr(dot);
    }

    /** A file-system error for a log line: its text names a path the client chose, so it is cut and escaped. */
    std::string failure_text(const fs::filesystem_error &error) {
      return logging::client_text_in_brackets(error.what());
    }

    nlohmann::json entry(const std::string &name, const std::string &path, bool directory) {
      return {{"name", name}, {"path", path}, {"type", directory ? "directory" : "file"}};
    }

    /** The entry for one directory item, or none when the filter passes it over. */
    std::optional<nlohmann::json> browse_entry(const fs::directory_entry &item, const std::string &type) {
      // Follows links, so a link to a directory is listed as a directory and a broken one is
      // passed over. Other failures throw, and browse_directory then skips just this item.
      const auto status = fs::status(item.path());
      const bool directory = fs::is_directory(status);
      if (!directory && !fs::is_regular_file(status)) {
        return std::nullopt;
      }
      if (type == "directory" && !directory) {
        return std::nullopt;
      }
      // Directories stay in the list even when only executables are wanted, so that the user can
      // walk down to one. A type other than "directory" and "executable" filters nothing.
      if (type == "executable" && !directory && !is_executable_file(item.path())) {
        return std::nullopt;
      }
      return entry(file_util::path_to_utf8(item.path().filename()), file_util::path_to_utf8(item.path()), directory);
    }

    nlohmann::json listing(const std::string &path, const std::string &parent, nlohmann::json entries) {
      return {{"path", path}, {"parent", parent}, {"entries", std::move(entries)}};
    }
  }  // namespace

  bool is_executable_file(const fs::path &path) {
    static const std::string extensions[] {".exe", ".bat", ".cmd", ".com", ".ps1"};
    // Judges by the name alone: "Setup.EXE" gives ".EXE", then ".exe", and is found, while a file
    // named just ".bat" has no extension and is not.
    const auto extension = ascii_lowered(extension_of(path.filename().string()));
    return std::find(std::begin(extensions), std::end(extensions), extension) != std::end(extensions);
  }

  // Puts directories before files, then orders by name without regard to ASCII letter case.
  // std::sort needs a strict order, so equal names must give false both ways.
  bool browse_entry_less(const nlohmann::json &a, const nlohmann::json &b) {
    const bool a_directory = a.at("type") == "directory";
    const bool b_directory = b.at("type") == "directory";
    if (a_directory != b_directory) {
      return a_directory;
    }
    const auto a_name = ascii_lowered(a.at("name").get<std::string>());
    const auto b_name = ascii_lowered(b.at("name").get<std::string>());
    // The bytes are compared as unsigned because char may be signed, which would put non-ASCII
    // UTF-8 names before the ASCII ones.
    return std::lexicographical_compare(a_name.begin(), a_name.end(), b_name.begin(), b_name.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  }

  nlohmann::json list_drives() {
    auto drives = nlohmann::json::array();
    for (const auto &root : platf::logical_drives()) {
      drives.push_back(entry(root, root, true));
    }
    return drives;
  }

  nlohmann::json browse_directory(const fs::path &directory, const std::string &type) {
    auto entries = nlohmann::json::array();
    std::error_code error;
    // With an error code the iterator does not throw: a directory that cannot be opened gives an
    // empty list, and a failure midway keeps the entries read so far.
    fs::directory_iterator items {directory, fs::directory_options::skip_permission_denied, error};
    for (; !error && items != fs::directory_iterator {}; items.increment(error)) {
      // The try block is inside the loop so that one unreadable item costs only its own entry and
      // not the whole listing.
      try {
        if (auto item = browse_entry(*items, type)) {
          entries.push_back(std::move(*item));
        }
      } catch (const fs::filesystem_error &e) {
        BOOST_LOG(debug) << "BrowseDirectory: skipping entry due to error: " << failure_text(e);
      }
    }
    if (error) {
      BOOST_LOG(debug) << "BrowseDirectory: directory iteration error: " << error.message();
    }
    std::sort(entries.begin(), entries.end(), browse_entry_less);
    return entries;
  }

  void browse(resp_https_t response, req_https_t request) {
    if (!check_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto query = request->parse_query_string();
    try {
      const auto path_found = query.find("path");
      const auto type_found = query.find("type");
      const std::string path = path_found == query.end() ? std::string {} : path_found->second;
      std::string type = type_found == query.end() ? std::string {} : type_found->second;
      if (type.empty()) {
        type = "any";
      }
      // No path or a lone slash stands for the level above all drives; its own path and parent are
      // empty.
      if (path.empty() || path == "/" || path == "\\") {
        reply(response, listing({}, {}, list_drives()));
        return;
      }
      // Resolves links and ".." as far as the path exists and keeps the rest, so a name not yet
      // created is accepted. Failures throw to the handler below.
      auto directory = fs::weakly_canonical(file_util::path_from_utf8(path));
      std::error_code error;
      // A picker may send the file chosen earlier; its directory is listed instead.
      if (fs::is_regular_file(fs::status(directory, error))) {
        directory = directory.parent_path();
      }
      // Goes up one level only: for a missing "C:\games\new.exe" it lists "C:\games", but if that
      // is missing too, the request is refused below.
      if (!fs::exists(fs::status(directory, error))) {
        directory = directory.parent_path();
      }
      if (!fs::is_directory(fs::status(directory, error))) {
        reply_bad_request(response, request, "Path is not a directory");
        return;
      }
      const auto parent = directory.parent_path();
      // A root is its own parent. It is sent with an empty parent, and asking for that empty path
      // brings the client back to the drives.
      reply(response, listing(file_util::path_to_utf8(directory), parent == directory ? std::string {} : file_util::path_to_utf8(parent), browse_directory(directory, type)));
    } catch (const fs::filesystem_error &e) {
      BOOST_LOG(warning) << "BrowseDirectory: " << failure_text(e);
      reply_bad_request(response, request, e.what());
    }
  }
}  // namespace confighttp
