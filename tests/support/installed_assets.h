#pragma once

#include <filesystem>

namespace test_support {
  /**
   * Gives a host installed in `root` the repository's assets folder (shaders,
   * web pages), as an installation ships it beside the program: the host reads
   * them relative to its working directory, which the tests set to `root`.
   */
  inline void link_assets(const std::filesystem::path &root) {
    std::filesystem::create_directory_symlink(LUMIVANE_ASSETS_DIR, root / "assets");
  }
}  // namespace test_support
