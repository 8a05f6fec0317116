/**
 * @file winsim/src/dxgi/state.cpp
 * @brief Settings and recordings of the DXGI model and their reset.
 */
#include "dxgi/state.h"

#include "d3d11/resources.h"

#include "core/failures.h"

namespace winsim::dxgi {
  namespace {
    // Keeps the process-wide settings and counters of the model behind one mutex, which the
    // getters and setters lock for each access. The first call of state() creates them and
    // registers reset_state with the core, which can then restore the defaults. Getters return
    // copies, so a result stays usable after the lock is dropped.
    void reset_state();

    state_t &make_state() {
      static state_t made;
      core::register_reset(&reset_state);
      return made;
    }

    void reset_state() {
      auto &current = state();
      std::lock_guard lock {current.mutex};
      current.pointer_shapes.clear();
      current.staging_row_padding = 0;
      current.kernel_thunks = {};
      current.amf_version = 0;
      current.amf_status = 0;
      // Open duplications outlive a reset and count themselves down when destroyed. Clearing the
      // count with 2 open would leave it 2 too low afterwards.
      auto open = current.recorded.duplications_open;
      current.recorded = {};
      current.recorded.duplications_open = open;
    }

    // Pixel of the default arrow: 'X' rim, 'o' body, '.' transparent.
    constexpr const char *arrow_rows[] = {
      "X...............", "XX..............", "XoX.............", "XooX............", "XoooX...........", "XooooX..........",
      "XoooooX.........", "XooooooX........", "XoooooooX.......", "XooooooooX......", "XoooooooooX.....", "XooooooooooX....",
      "XoooooooooooX...", "XooooooXXXXXX...", "XoooXooX........", "XooXXooX........", "XoX..XooX.......", "XX...XooX.......",
      "X.....XooX......", "......XooX......", ".......XooX.....", ".......XooX.....", "........XX......", "................",
    };
  }  // namespace

  state_t &state() {
    // Initialising this static reference runs make_state once, even with several threads, so the
    // reset is registered a single time.
    static state_t &current = make_state();
    return current;
  }

  pointer_shape_t default_pointer_shape() {
    pointer_shape_t shape;
    shape.type = 2;
    // Width and height must match arrow_rows, which the loops index directly.
    shape.width = 16;
    shape.height = 24;
    shape.pitch = shape.width * 4;
    shape.bytes.resize(static_cast<std::size_t>(shape.pitch) * shape.height);
    for (std::uint32_t y = 0; y < shape.height; ++y) {
      for (std::uint32_t x = 0; x < shape.width; ++x) {
        std::uint32_t pixel = arrow_rows[y][x] == 'X' ? 0xFF000000u : arrow_rows[y][x] == 'o' ? 0xFFFFFFFFu : 0u;
        auto *target = &shape.bytes[y * shape.pitch + x * 4];
        for (int byte = 0; byte < 4; ++byte) {
          // Writes the lowest byte first, so the rim's 0xFF000000 is stored as 00 00 00 FF. The
          // pixel at x 1, y 2 starts at byte 2 * 64 + 4 = 132.
          target[byte] = static_cast<std::uint8_t>(pixel >> (8 * byte));
        }
      }
    }
    return shape;
  }

  pointer_shape_t pointer_shape_of(const std::u16string &device_name) {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    auto found = current.pointer_shapes.find(device_name);
    return found == current.pointer_shapes.end() ? default_pointer_shape() : found->second;
  }

  // A running duplication notices the new shape at its next acquire, by comparing bytes.
  void set_pointer_shape(const std::u16string &device_name, pointer_shape_t shape) {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    current.pointer_shapes[device_name] = std::move(shape);
  }

  void set_staging_row_padding(std::uint32_t bytes) {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    current.staging_row_padding = bytes;
  }

  recorded_t recorded() {
    auto &current = state();
    std::lock_guard lock {current.mutex};
    return current.recorded;
  }

  std::vector<std::uint8_t> texture_bytes(IUnknown *texture) {
    // Null or an object of another class gives an empty result.
    auto *model = dynamic_cast<d3d11::texture_t *>(texture);
    return model ? model->bytes() : std::vector<std::uint8_t> {};
  }

  // The caller must hold a reference: with a count of 1 this goes to 2 and back to 1, and without
  // one the Release could destroy the object. Other threads can make the number outdated at once.
  unsigned long reference_count(IUnknown *object) {
    object->AddRef();
    return object->Release();
  }
}  // namespace winsim::dxgi
