/**
 * @file fuzz/fuzz_support.h
 * @brief What the fuzz targets share: quiet logging, a check that fails
 *        loudly, the input as text, and a folder in memory for the targets
 *        that read and write files.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <boost/log/core/core.hpp>

namespace fuzz_support {
  /**
   * Turns logging off for the whole process: the readers log every rejected
   * input, which would slow fuzzing down and bury libFuzzer's own output.
   * Call once, e.g. from a function-local static.
   */
  inline bool silence_logging() {
    boost::log::core::get()->set_logging_enabled(false);
    return true;
  }

  /** Aborts, so that libFuzzer and the replay driver report the input, when `holds` is false. */
  inline void check(bool holds, const char *what) {
    if (!holds) {
      std::fprintf(stderr, "fuzz check failed: %s\n", what);
      std::abort();
    }
  }

  inline std::string_view as_text(const std::uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
  }

  /**
   * The folder below which a target keeps its files: the memory file system
   * /dev/shm where the machine has one, else the system's temporary folder.
   * The file code under test syncs each file it replaces, and its folder,
   * to the disk; in memory a sync costs next to nothing, so the real reader
   * and writer run at fuzzing speed.
   */
  inline std::filesystem::path memory_folder() {
    const std::filesystem::path shared_memory {"/dev/shm"};
    std::error_code ignored;
    return std::filesystem::is_directory(shared_memory, ignored) ? shared_memory : std::filesystem::temp_directory_path();
  }
}  // namespace fuzz_support
