/**
 * @file fuzz/fuzz_support.h
 * @brief What the fuzz targets share: quiet logging, a check that fails
 *        loudly, and the input as text.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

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
}  // namespace fuzz_support
