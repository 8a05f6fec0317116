/**
 * @file src/core/stat_trackers.cpp
 * @brief Number formats of statistics lines.
 */
#include "src/core/stat_trackers.h"

namespace stat_format {
  boost::format two_decimals() {
    return boost::format("%1$.2f");
  }

  boost::format one_decimal() {
    return boost::format("%1$.1f");
  }
}  // namespace stat_format
