/**
 * @file winsim/src/display/model.cpp
 * @brief The display world and its test control (winsim/display.h).
 */
#include "display/model.h"

#include "core/failures.h"

namespace winsim::display {
  namespace {
    // The scene that both the first use of the world and each reset start from, so the two cannot
    // drift apart.
    std::vector<adapter_t> default_scene() {
      return {default_adapter()};
    }

    // The generation is raised rather than set back to 0, so a view that remembers an older number
    // still notices the change.
    void reset_world() {
      auto &state = world();
      std::lock_guard lock {state.mutex};
      state.adapters = default_scene();
      state.presentations.clear();
      topology_changed(state);
    }

    // Finds and changes an output under one lock, so no other thread sees a half-made change. The
    // callback runs with the mutex held and must not call the public functions here, which would
    // lock it a second time. Returns false, without calling it, for an unknown name.
    template <class Change>
    bool change_output(const std::u16string &device_name, Change change) {
      auto &state = world();
      std::lock_guard lock {state.mutex};
      auto *output = find_output_locked(state, device_name);
      if (!output) {
        return false;
      }
      change(state, *output);
      return true;
    }
  }  // namespace

  std::size_t monitor_number_locked(const world_t &world, const std::u16string &device_name) {
    std::size_t number = 0;
    for (const auto &adapter : world.adapters) {
      for (const auto &output : adapter.outputs) {
        if (!output.attached) {
          continue;
        }
        // Detached outputs take no number, so numbers shift as outputs come and go: with the
        // second of three detached, the third is number 2.
        ++number;
        if (output.device_name == device_name) {
          return number;
        }
      }
    }
    return 0;
  }

  output_t *output_of_monitor_locked(world_t &world, std::size_t number) {
    std::size_t counted = 0;
    for (auto &adapter : world.adapters) {
      for (auto &output : adapter.outputs) {
        // The inverse of monitor_number_locked and bound to the same walking order. The short
        // circuit keeps detached outputs from being counted, and number 0 finds nothing because
        // the count is at least 1 when compared.
        if (output.attached && ++counted == number) {
          return &output;
        }
      }
    }
    return nullptr;
  }

  world_t &world() {
    // The initialiser runs once even when threads race for the first call. The world is never
    // deleted, so it can still be used while static objects are being destroyed.
    static world_t *state = [] {
      auto *made = new world_t;
      made->adapters = default_scene();
      core::register_reset(&reset_world);
      return made;
    }();
    return *state;
  }

  output_t *find_output_locked(world_t &state, const std::u16string &device_name, adapter_t **adapter) {
    for (auto &candidate : state.adapters) {
      for (auto &output : candidate.outputs) {
        if (output.device_name == device_name) {
          if (adapter) {
            *adapter = &candidate;
          }
          // This points into the adapter's vector, so it is good only until the mutex is released
          // or outputs are added or removed.
          return &output;
        }
      }
    }
    return nullptr;
  }

  void topology_changed(world_t &state) {
    ++state.generation;
  }

  adapter_t default_adapter() {
    adapter_t adapter;
    adapter.outputs.push_back(output_t {});
    return adapter;
  }

  void set_scene(std::vector<adapter_t> adapters) {
    auto &state = world();
    std::lock_guard lock {state.mutex};
    state.adapters = std::move(adapters);
    // Presentations are kept by device name; without this, a new output with a reused name would
    // carry on with the old picture and frame count.
    state.presentations.clear();
    topology_changed(state);
  }

  std::vector<adapter_t> scene() {
    auto &state = world();
    std::lock_guard lock {state.mutex};
    return state.adapters;
  }

  bool set_mode(const std::u16string &device_name, const mode_t &mode) {
    // The generation stays as it is, since the set of outputs is the same. The presenter notices a
    // new size or format itself at the next present and allocates a new picture.
    return change_output(device_name, [&](world_t &, output_t &output) {
      output.mode = mode;
    });
  }

  bool unplug(const std::u16string &device_name) {
    auto &state = world();
    std::lock_guard lock {state.mutex};
    for (auto &adapter : state.adapters) {
      for (auto output = adapter.outputs.begin(); output != adapter.outputs.end(); ++output) {
        if (output->device_name == device_name) {
          // Erasing invalidates the loop's iterator, so the function has to return without another
          // step. The adapter stays in the scene even when this was its last output.
          adapter.outputs.erase(output);
          state.presentations.erase(device_name);
          topology_changed(state);
          return true;
        }
      }
    }
    return false;
  }

  bool set_attached(const std::u16string &device_name, bool attached) {
    // Unlike unplug this keeps the output and its presentation, so the frame count survives a
    // detach. The generation rises even if the state was already the requested one.
    return change_output(device_name, [&](world_t &state, output_t &output) {
      output.attached = attached;
      topology_changed(state);
    });
  }

  bool set_content(const std::u16string &device_name, content_e content) {
    return change_output(device_name, [&](world_t &, output_t &output) {
      output.content = content;
    });
  }

  bool set_pointer(const std::u16string &device_name, bool visible, std::int32_t x, std::int32_t y, bool moves) {
    // x and y are the base position; pointer_x_at and pointer_y_at add the movement for a given
    // refresh.
    return change_output(device_name, [&](world_t &, output_t &output) {
      output.pointer_visible = visible;
      output.pointer_x = x;
      output.pointer_y = y;
      output.pointer_moves = moves;
    });
  }

  std::uint64_t topology_generation() {
    auto &state = world();
    std::lock_guard lock {state.mutex};
    return state.generation;
  }

  std::uint64_t presented_frames(const std::u16string &device_name) {
    auto &state = world();
    std::lock_guard lock {state.mutex};
    auto found = state.presentations.find(device_name);
    return found == state.presentations.end() ? 0 : found->second.presented;
  }

  // Returns a copy, so the caller can use it without the lock, but it does not follow later
  // changes.
  std::optional<output_t> find_output(const std::u16string &device_name) {
    auto &state = world();
    std::lock_guard lock {state.mutex};
    auto *output = find_output_locked(state, device_name);
    if (!output) {
      return std::nullopt;
    }
    return *output;
  }
}  // namespace winsim::display
