/**
 * @file src/platform/drives.h
 * @brief The drives the file system offers, for browsing from the top.
 */
#pragma once

#include <string>
#include <vector>

namespace platf {
  /** The root of each drive present ("C:\\"), in letter order; empty when none can be read. */
  std::vector<std::string> logical_drives();
}  // namespace platf
