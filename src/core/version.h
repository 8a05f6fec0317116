/**
 * @file src/core/version.h
 * @brief The product's name and this build's version and commit texts.
 */
#pragma once

#include <string_view>

namespace version {
  inline constexpr std::string_view product_name = "Lumivane";
  inline constexpr std::string_view version_text = "2026.921.1";
  /** Empty: builds carry no commit. */
  inline constexpr std::string_view commit_text = "";
}  // namespace version
