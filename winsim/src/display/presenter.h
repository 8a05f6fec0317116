/**
 * @file winsim/src/display/presenter.h
 * @brief What an output presents: refresh times on the substitute's clock and
 *        the desktop picture of each refresh.
 */
#pragma once

#include <chrono>
#include <cstdint>

#include "display/model.h"

namespace winsim::display {

  /// The clock's time of refresh `index` of an output presenting at
  /// numerator/denominator Hz since `epoch` (truncated to whole nanoseconds).
  std::chrono::nanoseconds refresh_time(std::chrono::nanoseconds epoch, std::uint64_t index, const mode_t &mode);

  /// The latest refresh index at `now` (0 at the epoch).
  std::uint64_t refresh_index_at(std::chrono::nanoseconds epoch, std::chrono::nanoseconds now, const mode_t &mode);

  /// The output's presentation, started at `now` when it has none yet.
  /// Hold the world's mutex.
  presentation_t &presentation_of(world_t &world, const output_t &output, std::chrono::nanoseconds now);

  /// Brings the picture up to refresh `index` (the test picture of that
  /// refresh, redrawing only what moved) in the output's current mode.
  /// Hold the world's mutex.
  void present(presentation_t &presentation, const output_t &output, std::uint64_t index);

  /// Width and height of the output's pictures: the mode's size, with the
  /// two swapped for a 90 or 270 degree rotation.
  std::uint32_t scanout_width(const mode_t &mode);
  std::uint32_t scanout_height(const mode_t &mode);

  /// Bytes per pixel of a picture format (8 for 16-bit float RGBA, else 4).
  std::uint32_t bytes_per_pixel(std::uint32_t format);

  /// Where the pointer is at refresh `index` of an output whose pointer moves.
  std::int32_t pointer_x_at(const output_t &output, std::uint64_t index);
  std::int32_t pointer_y_at(const output_t &output, std::uint64_t index);

}  // namespace winsim::display
