/**
 * @file display_library/settings_persistence.cpp
 * @brief The record's byte block in a file, replaced by rename.
 */
#include "display_library/settings_persistence.h"

#include "display_library/logging.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace display_device {
  namespace {
    // Keeps one byte block in a file and tells "nothing stored" apart from "could not be read".
    // store writes the block to a temporary sibling and renames it over the real file only when
    // the write is complete, so a failure before that leaves the old block in place. load gives an
    // empty block for a missing file and no value for an error. Failures are logged and returned
    // as results; only the constructor throws on purpose, for an empty path.
    std::filesystem::path temporary_path_for(const std::filesystem::path &filepath) {
      auto temporary = filepath;
      // Appends to the whole name instead of replacing the extension: "state.bin" becomes
      // "state.bin.tmp". The file stays in the same directory, so the rename does not have to
      // cross file systems.
      temporary += ".tmp";
      return temporary;
    }

    /** Writes the whole block and closes the file; false on any failure, open, write or close. */
    bool write_file(const std::filesystem::path &path, const std::vector<std::uint8_t> &data) {
      std::ofstream stream {path, std::ios::binary | std::ios::trunc};
      if (!stream.is_open()) {
        DD_LOG(error) << "Failed to open " << path << " for writing!";
        return false;
      }
      stream.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
      // Closing explicitly flushes the buffered bytes, so an error that shows only at that point
      // is still seen by the fail() check below. The destructor would close the file without
      // reporting it.
      stream.close();
      if (stream.fail()) {
        DD_LOG(error) << "Failed to write to " << path << "! Error:\nthe data could not be written completely";
        return false;
      }
      return true;
    }

    void remove_quietly(const std::filesystem::path &path) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }  // namespace

  FileSettingsPersistence::FileSettingsPersistence(std::filesystem::path filepath):
      filepath_ {std::move(filepath)} {
    // Checks the member, because the parameter has already been moved from.
    if (filepath_.empty()) {
      throw std::runtime_error {"Empty filename provided for FileSettingsPersistence!"};
    }
  }

  bool FileSettingsPersistence::store(const std::vector<std::uint8_t> &data) {
    const auto temporary = temporary_path_for(filepath_);
    try {
      if (!write_file(temporary, data)) {
        remove_quietly(temporary);
        return false;
      }
      std::error_code error;
      // Renaming replaces an existing file at the target, so the old block need not be removed
      // first, which would leave a gap with no block at all.
      std::filesystem::rename(temporary, filepath_, error);
      if (error) {
        DD_LOG(error) << "Failed to write to " << filepath_ << "! Error:\n[" << error.value() << "] " << error.message();
        remove_quietly(temporary);
        return false;
      }
      return true;
    } catch (const std::exception &error) {
      DD_LOG(error) << "Failed to write to " << filepath_ << "! Error:\n" << error.what();
      remove_quietly(temporary);
      return false;
    }
  }

  std::optional<std::vector<std::uint8_t>> FileSettingsPersistence::load() const {
    std::error_code error;
    // A missing file gives false without an error code, so the code separates a first run from a
    // failed lookup.
    if (!std::filesystem::exists(filepath_, error)) {
      if (error) {
        DD_LOG(error) << "Failed to load " << filepath_ << "! Error:\n[" << error.value() << "] " << error.message();
        return std::nullopt;
      }
      return std::vector<std::uint8_t> {};
    }

    try {
      std::ifstream stream {filepath_, std::ios::binary};
      if (!stream.is_open()) {
        DD_LOG(error) << "Failed to open " << filepath_ << " for reading!";
        return std::nullopt;
      }
      return std::vector<std::uint8_t> {std::istreambuf_iterator<char> {stream}, std::istreambuf_iterator<char> {}};
    } catch (const std::exception &failure) {
      DD_LOG(error) << "Failed to read " << filepath_ << "! Error:\n" << failure.what();
      return std::nullopt;
    }
  }

  bool FileSettingsPersistence::clear() {
    std::error_code error;
    // Removing a file that does not exist sets no error, so clearing twice succeeds.
    std::filesystem::remove(filepath_, error);
    if (error) {
      DD_LOG(error) << "Failed to remove " << filepath_ << "! Error:\n[" << error.value() << "] " << error.message();
      return false;
    }
    return true;
  }

  bool NoopSettingsPersistence::store(const std::vector<std::uint8_t> &) {
    return true;
  }

  // An empty block rather than no value, so the caller sees "nothing stored" and not a read
  // failure.
  std::optional<std::vector<std::uint8_t>> NoopSettingsPersistence::load() const {
    return std::vector<std::uint8_t> {};
  }

  bool NoopSettingsPersistence::clear() {
    return true;
  }
}  // namespace display_device
