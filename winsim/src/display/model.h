/**
 * @file winsim/src/display/model.h
 * @brief The one display world behind every display-facing view of the
 *        substitute (DXGI, desktop duplication, display configuration, GDI).
 *
 * A view locks `world().mutex` while it reads or changes the world and
 * calls `topology_changed` when it adds, removes, attaches or detaches an
 * output or adapter, so views that remember the generation notice.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winsim/display.h"

namespace winsim::display {

  /// What an output has presented so far: its desktop picture (in scan-out
  /// orientation, tightly packed 4 bytes per pixel) and the pointer.
  struct presentation_t {
    std::chrono::nanoseconds epoch {};  ///< the clock's time of refresh 0
    std::uint64_t presented = 0;  ///< refreshes presented since `epoch`
    std::chrono::nanoseconds last_present {};  ///< the clock's time of the latest presented frame
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;
    std::shared_ptr<std::vector<std::uint8_t>> picture = std::make_shared<std::vector<std::uint8_t>>();
    /// Where the moving square was last drawn (x, y), for redrawing only what moves.
    std::int32_t square_x = -1;
    std::int32_t square_y = -1;
  };

  struct world_t {
    std::mutex mutex;
    std::vector<adapter_t> adapters;
    std::uint64_t generation = 0;
    /// By output device name; made on the first presentation.
    std::map<std::u16string, presentation_t> presentations;
  };

  /// The world, holding the default scene before its first change.
  world_t &world();

  /// The named output and its adapter; nullptr when absent. Hold the mutex.
  output_t *find_output_locked(world_t &world, const std::u16string &device_name, adapter_t **adapter = nullptr);

  /// The number GDI gives the named output's monitor handle: its place among
  /// the attached outputs in world order, from 1; 0 when it is not attached.
  /// Hold the mutex.
  std::size_t monitor_number_locked(const world_t &world, const std::u16string &device_name);

  /// The attached output whose monitor handle has `number`; nullptr when
  /// none. Hold the mutex.
  output_t *output_of_monitor_locked(world_t &world, std::size_t number);

  /// Records a change of the set of adapters and outputs. Hold the mutex.
  void topology_changed(world_t &world);

}  // namespace winsim::display
