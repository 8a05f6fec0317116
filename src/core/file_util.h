/**
 * @file src/core/file_util.h
 * @brief Whole-file text reads and writes, and folder preparation.
 */
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace file_util {
  /**
   * @brief Read a whole file.
   * @return The content, zero bytes included; empty when the path does not
   *         exist (logged at debug level) or cannot be opened.
   * @throws std::filesystem::filesystem_error when the path's status cannot
   *         be read for a reason other than its absence.
   */
  std::string read_file(const char *path);

  /**
   * @brief Replace a file's content.
   *
   * The content goes to a temporary file in the same folder, which is then
   * renamed over the target, so a reader never sees a half-written file and a
   * failed write leaves the old content intact.
   *
   * @return 0 when the whole content reached the file, -1 otherwise (folder
   *         missing, no rights, disk full). The caller logs the failure.
   */
  int write_file(const char *path, std::string_view content);

  /**
   * @brief Create a folder with every missing parent.
   * @return true when the path already exists or was created.
   * @throws std::filesystem::filesystem_error when creation fails.
   */
  bool make_directories(const std::string &path);

  /**
   * @brief The parent folder of a path, ignoring trailing '/' characters.
   * @return Empty for a bare name or an empty path.
   */
  std::string parent_directory(const std::string &path);

  /**
   * @brief A path's text as UTF-8; empty for an empty path.
   * @throws std::filesystem::filesystem_error "Cannot convert character
   *         sequence" when the path's characters have no UTF-8 form (an
   *         unpaired surrogate on Windows, bytes that are not UTF-8 elsewhere).
   */
  std::string path_to_utf8(const std::filesystem::path &path);

  /**
   * @brief The path that UTF-8 text names.
   * @throws std::filesystem::filesystem_error "Cannot convert character
   *         sequence" when the text is not valid UTF-8.
   */
  std::filesystem::path path_from_utf8(std::string_view text);
}  // namespace file_util
