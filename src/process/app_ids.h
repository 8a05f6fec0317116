/**
 * @file src/process/app_ids.h
 * @brief Application ids and cover images: the decimal ids clients launch
 *        applications by, and the PNG file served as an application's cover.
 *
 * An id is derived from the application's name and the content of its cover
 * image, so replacing the image changes the id at the next catalogue load.
 * Every function here may be called from any thread.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace proc {
  /** The cover served when an application has none, or its image is unusable. */
  inline constexpr std::string_view default_cover_image = "assets/box.png";

  /** The two candidate ids of one application. */
  struct app_ids_t {
    std::string indexed_id;  ///< from name, image and position: used when the plain id is taken
    std::string plain_id;  ///< from name and image only
  };

  /** CRC-32 (reflected polynomial 0xEDB88320, as zlib and PNG) of the bytes of `text`. */
  std::uint32_t crc32(std::string_view text);

  /**
   * @brief SHA-256 of a file's content as 64 lower-case hex digits.
   * @return Empty when the digest engine fails. A file that cannot be opened
   *         digests as empty input.
   */
  std::optional<std::string> file_sha256(const std::string &path);

  /** True when the file opens and starts with the 8-byte PNG signature. */
  bool is_png_file(const std::filesystem::path &path);

  /**
   * @brief The image file to serve for a configured (already expanded) image path.
   *
   * Relative paths are tried under "assets" first. Anything that is not an
   * existing PNG file gives `default_cover_image`, with a warning for a
   * missing or invalid ".png" file.
   *
   * @return Never empty.
   * @throws std::filesystem::filesystem_error ("status") when the existence of
   *         the candidate under "assets" cannot be determined for a reason
   *         other than its absence.
   */
  std::string resolve_app_image(const std::string &image_path);

  /**
   * @brief Ids of the application at 0-based `position` of the applications file.
   * @throws std::filesystem::filesystem_error as `resolve_app_image`.
   */
  app_ids_t make_app_ids(const std::string &name, const std::string &image_path, int position);
}  // namespace proc
