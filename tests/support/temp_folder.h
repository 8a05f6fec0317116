/**
 * @file tests/support/temp_folder.h
 * @brief A fresh folder under the system's temporary folder (or another
 *        given one), removed with everything in it when the object goes, and
 *        small file helpers.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {
  class temp_folder_t {
  public:
    temp_folder_t():
        temp_folder_t(std::filesystem::temp_directory_path()) {}

    /** A fresh folder below `parent`, an existing folder. */
    explicit temp_folder_t(const std::filesystem::path &parent) {
      auto pattern = (parent / "lumivane-process-XXXXXX").string();
      _path = mkdtemp(pattern.data());
    }

    ~temp_folder_t() {
      std::error_code ignored;
      std::filesystem::remove_all(_path, ignored);
    }

    temp_folder_t(const temp_folder_t &) = delete;
    temp_folder_t &operator=(const temp_folder_t &) = delete;

    const std::filesystem::path &path() const {
      return _path;
    }

    /** Writes a file (and its folders) below the folder; returns its path. */
    std::filesystem::path write(const std::string &relative, const std::string &content) const {
      const auto file = _path / relative;
      std::filesystem::create_directories(file.parent_path());
      std::ofstream {file, std::ios::binary} << content;
      return file;
    }

  private:
    std::filesystem::path _path;
  };

  /** A file's whole content; empty when it cannot be read. */
  inline std::string read_text(const std::filesystem::path &file) {
    std::ifstream in {file, std::ios::binary};
    return {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
  }

  /** Replaces a file's content with `text`, byte for byte. */
  inline void write_text(const std::filesystem::path &file, const std::string &text) {
    std::ofstream {file, std::ios::binary} << text;
  }

  /** The eight bytes every PNG file starts with, and a little more. */
  inline std::string png_bytes(const std::string &tail = "IHDR") {
    return std::string {"\x89PNG\r\n\x1a\n", 8} + tail;
  }
}  // namespace test_support
