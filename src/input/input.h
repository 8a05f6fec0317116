/**
 * @file src/input/input.h
 * @brief Client input of a streaming session: packets are checked and
 *        queued on the control-stream thread, then merged, dumped and
 *        dispatched one at a time on the task-pool worker.
 *
 * Everything but the queue append runs on the single task-pool worker,
 * which alone touches the per-session fields below the queue and the
 * process-wide input state.
 */
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/core/task_pool.h"
#include "src/core/thread_safe.h"
#include "src/input/input_packets.h"
#include "src/platform/deinit.h"
#include "src/platform/input.h"
#include "src/video/video_input.h"

namespace input {
  using task_id_t = task_pool_util::TaskPool::task_id_t;

  /** Task ids 0 and 1 name no task. */
  constexpr task_id_t no_task = 0;

  /** Packets queued per session before further ones are dropped. */
  constexpr std::size_t max_pending_packets = 1024;
  /** Longest packet accepted; every kind but text is far shorter. */
  constexpr std::size_t max_packet_length = 4096;

  /** `left_release` values that are not task ids. */
  constexpr task_id_t left_release_enabled = 0;
  constexpr task_id_t left_release_disabled = 1;

  /** Modifier keys held on the host because of client key packets. */
  enum modifier_flag_e : std::uint32_t {
    MODIFIER_CTRL = 0x1,
    MODIFIER_ALT = 0x2,
    MODIFIER_SHIFT = 0x4,
  };

  /** Client gamepads per session, and virtual gamepads per host. */
  constexpr int gamepad_count = 16;

  enum class button_state_e {
    NONE,  ///< the back button passes normally
    UP,  ///< after guide emulation, while the client still holds back
  };

  /** One client gamepad of a session. Worker thread only. */
  struct gamepad_t {
    platf::pad_state_t last_state {};  ///< the state last sent to the virtual gamepad
    task_id_t guide_timer = no_task;  ///< pending guide emulation
    task_id_t guide_release = no_task;  ///< pending end of the emulated guide press
    std::int32_t global_id = -1;  ///< -1 while the slot is free
    button_state_e back_state = button_state_e::NONE;
  };

  /**
   * @brief The input state of one session; shared by the session and every
   *        task working on it. Its destruction hands the client context and
   *        the release of every used gamepad slot to the task-pool worker.
   */
  struct input_t {
    input_t() = default;
    input_t(const input_t &) = delete;
    input_t &operator=(const input_t &) = delete;
    ~input_t();

    std::uint32_t modifier_flags = 0;
    std::array<gamepad_t, gamepad_count> pad_slots {};
    platf::client_input_t client_context;
    safe::event_post_t<touch_port_t> touch_port_event;
    safe::queue_post_t<platf::gamepad_feedback_msg_t> feedback_queue;

    std::list<packet_t> pending_packets;  ///< guarded by pending_lock
    std::mutex pending_lock;
    bool drops_announced = false;  ///< guarded by pending_lock: a run of dropped packets was logged

    task_id_t left_release = left_release_enabled;
    touch_port_t touch_port {};
    std::int32_t vscroll_remainder = 0;
    std::int32_t hscroll_remainder = 0;
  };

  /** Destroying it destroys the platform input object. */
  class deinit_t: public platf::deinit_t {
  public:
    ~deinit_t() override;
  };

  /** Creates the platform input object and installs it for every session. Main thread, at start-up. */
  std::unique_ptr<deinit_t> init();

  /** True when no virtual gamepad can be made (only "auto" is enabled). */
  bool check_gamepads();

  /**
   * @brief A new session's input state, with the session's "gamepad_feedback"
   *        queue and "touch_port" event from its mail hub; the pointer nudge
   *        runs 100 ms later.
   */
  std::shared_ptr<input_t> alloc(const safe::mail_t &mail);

  /**
   * @brief Queues one packet and pushes a task to process it; never waits
   *        for processing. Malformed packets are dropped silently; packets
   *        beyond the queue bound or the length bound are dropped with one
   *        warning per run of drops.
   */
  void passthrough(const std::shared_ptr<input_t> &input, packet_t &&packet);

  /**
   * @brief At the end of a session, on the worker: cancels the key repeat
   *        and the delayed left release, then releases held mouse buttons
   *        1-4 and every held key.
   */
  void reset(const std::shared_ptr<input_t> &input);

  /** The task body: takes the oldest queued packet, merges later ones into it, dumps and handles it. */
  void process_next_packet(const std::shared_ptr<input_t> &input);

  /** Result of `merge_packets`. */
  enum merge_result_e {
    MERGED = 0,  ///< the earlier packet now holds both
    SKIP = 1,  ///< not merged; keep looking at later packets
    STOP = 2,  ///< not merged; stop looking
  };

  /** Merges the later of two queued packets into the earlier where nothing a user notices is lost. */
  merge_result_e merge_packets(packet_t &earlier, const packet_t &later);

  /** The debug dump of one packet; nothing when its log level is off. */
  void print_packet(const packet_t &packet);

  /** The acceptance checks on a packet as delivered. */
  bool packet_acceptable(const packet_t &packet);

  /** Sends a neutral state to a virtual gamepad, unplugs it and frees its global id. Worker thread. */
  void release_gamepad(int global_id);

  /** The virtual key to inject for a client's key, after the configured keybindings. */
  std::uint16_t translate_keycode(std::uint16_t virtual_key);

  /** Maps a point in a space of the given size onto the desktop through the session's touch port; none before the first geometry. */
  std::optional<std::pair<float, float>> to_touch_port(input_t &input, std::pair<float, float> point, std::pair<float, float> space);

  /** The logical port around a desktop point, which becomes relative to it (0.0 to 1.0). */
  std::optional<platf::touch_port_t> logical_touch_port(const touch_port_t &port, std::pair<float, float> &point);

  float scale_polar_length(float length, float angle, std::pair<float, float> scales);

  /** (major, minor) scaled along the rotation; a minor of 0 counts as the major. */
  std::pair<float, float> scale_contact_area(std::pair<float, float> area, std::uint16_t rotation, std::pair<float, float> scales);
}  // namespace input
