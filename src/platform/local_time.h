/**
 * @file src/platform/local_time.h
 * @brief The local calendar time of a moment, in the system's time zone.
 */
#pragma once

#include <ctime>
#include <optional>

namespace platf {
  /** The local calendar time of `seconds` since the epoch; none when the calendar cannot hold it. Safe on any thread. */
  std::optional<std::tm> local_time(std::time_t seconds);
}  // namespace platf
