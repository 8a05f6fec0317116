/**
 * @file src/input/input.cpp
 * @brief Per-session queues, merging, the debug dump and dispatch of
 *        client input packets.
 */
#include "src/input/input.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/input/input_handlers.h"

namespace input {
  // Carries client packets from arrival to the handlers that inject them. passthrough checks a
  // packet, appends it to the session's list under pending_lock and pushes one task for it. Each
  // task takes the front packet, folds later ones into it through merge_packets, dumps the result
  // and dispatches it. Merging uses up packets whose own tasks are still to run, so a task may
  // find the list empty. Fields are read and rewritten in place at fixed byte offsets, which
  // relies on packet_acceptable having passed first. The platform object below is shared by all
  // sessions, so init has to run before alloc.
  platf::input_t platform_input;

  namespace {
    constexpr auto nudge_delay = std::chrono::milliseconds {100};
    // The size field counts the bytes after itself, and the 4-byte magic is among them. A size of
    // 4 therefore means an empty text, and the text length is the size minus 4.
    constexpr std::uint32_t text_size_minimum = 4;

    // `digits` is a minimum width: a byte of 10 with 2 digits gives "0A", and a longer value is
    // not cut. Pass unsigned values only, because a negative one would be sign-extended to 16
    // digits by the cast.
    template <class Number>
    std::string hex(Number value, int digits) {
      return fmt::format("{:0{}X}", static_cast<std::uint64_t>(value), digits);
    }

    // Takes an int so that a sum can be judged before it is narrowed; the accepted range is -32768
    // to 32767.
    bool fits_i16(int value) {
      return value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max();
    }

    /** Adds the big-endian values at `offset` when the sum fits; false otherwise. */
    bool add_i16_be(packet_t &earlier, const packet_t &later, std::size_t offset, std::int16_t &sum) {
      // Both operands are promoted to int, so the sum itself cannot overflow. For 30000 + 5000 the
      // total is 35000, which does not fit, and `sum` is left unset.
      const int total = read_i16_be(earlier, offset) + read_i16_be(later, offset);
      if (!fits_i16(total)) {
        return false;
      }
      sum = static_cast<std::int16_t>(total);
      return true;
    }

    // Deltas add up: (5, -3) followed by (2, 4) becomes (7, 1). Both sums are computed before
    // either is written, so when only one axis overflows the earlier packet stays as it was and
    // the later one remains queued.
    merge_result_e merge_relative_moves(packet_t &earlier, const packet_t &later) {
      std::int16_t delta_x;
      std::int16_t delta_y;
      if (!add_i16_be(earlier, later, 8, delta_x) || !add_i16_be(earlier, later, 10, delta_y)) {
        return STOP;
      }
      write_i16_be(earlier, 8, delta_x);
      write_i16_be(earlier, 10, delta_y);
      return MERGED;
    }

    merge_result_e merge_scrolls(packet_t &earlier, const packet_t &later) {
      std::int16_t amount;
      if (!add_i16_be(earlier, later, 8, amount)) {
        return STOP;
      }
      write_i16_be(earlier, 8, amount);
      // The wheel packet carries its amount twice. Only the value at offset 8 is summed, and the
      // copy at 10 is overwritten to agree with it: 120 and 120 leave 240 in both places.
      write_i16_be(earlier, 10, amount);
      return MERGED;
    }

    // Unlike merge_scrolls this writes offset 8 alone. The kind is only guaranteed to be 10 bytes
    // long, so a second value at offset 10 could land past the end of the packet.
    merge_result_e merge_hscrolls(packet_t &earlier, const packet_t &later) {
      std::int16_t amount;
      if (!add_i16_be(earlier, later, 8, amount)) {
        return STOP;
      }
      write_i16_be(earlier, 8, amount);
      return MERGED;
    }

    // For packets that carry a complete state rather than a delta, where the newest one replaces
    // the older. It copies because `later` still belongs to the queue; take_merged_packet erases
    // it after seeing MERGED.
    merge_result_e become(packet_t &earlier, const packet_t &later) {
      earlier = later;
      return MERGED;
    }

    // Only these two event types may be collapsed into a newer packet of the same type. Other
    // types are treated as changes of state that have to reach the handler one by one.
    bool hover_or_move(std::uint8_t event_type) {
      return event_type == 0 || event_type == 3;
    }

    // Sticks and triggers take the later values, but only while the gamepad mask and all buttons
    // are unchanged. A mask change ends the search whichever gamepad sent it, so that check comes
    // before the controller number. A packet for another gamepad is merely passed over: with pad
    // 0, pad 1, pad 0 queued, the first and third can merge and pad 1 stays in the list.
    merge_result_e merge_gamepad_states(packet_t &earlier, const packet_t &later) {
      if (read_u16_le(earlier, 12) != read_u16_le(later, 12)) {
        return STOP;
      }
      if (read_i16_le(earlier, 10) != read_i16_le(later, 10)) {
        return SKIP;
      }
      if (read_u16_le(earlier, 16) == read_u16_le(later, 16) && read_u16_le(earlier, 30) == read_u16_le(later, 30)) {
        return become(earlier, later);
      }
      // Has to be STOP, not SKIP. With button states released, pressed, released, skipping the
      // second packet would fold the third into the first and leave the pressed state as the last
      // one delivered.
      return STOP;
    }

    merge_result_e merge_touches(packet_t &earlier, const packet_t &later) {
      const auto earlier_event = read_u8(earlier, 8);
      const auto later_event = read_u8(later, 8);
      // The later event type is tested before the pointer id, so a state change of any pointer
      // ends the search, even one of a different finger.
      if (!hover_or_move(earlier_event) || !hover_or_move(later_event)) {
        return STOP;
      }
      // Another pointer's hover or move does not affect this one, so the search goes on past it
      // and interleaved fingers each collapse to their latest position.
      if (read_u32_le(earlier, 12) != read_u32_le(later, 12)) {
        return SKIP;
      }
      // The same pointer changing between the two types is itself a state change, so nothing
      // beyond it may be merged.
      return earlier_event == later_event ? become(earlier, later) : STOP;
    }

    // There is no pointer id to tell pens apart, so no mismatch is skipped: a different event type
    // (offset 8), tool (9) or button set (10) ends the search. Comparing the later event type with
    // the earlier one also proves that it is a hover or a move.
    merge_result_e merge_pens(packet_t &earlier, const packet_t &later) {
      const auto earlier_event = read_u8(earlier, 8);
      if (hover_or_move(earlier_event) && earlier_event == read_u8(later, 8) && read_u8(earlier, 10) == read_u8(later, 10) && read_u8(earlier, 9) == read_u8(later, 9)) {
        return become(earlier, later);
      }
      return STOP;
    }

    merge_result_e merge_gamepad_touches(packet_t &earlier, const packet_t &later) {
      if (!hover_or_move(read_u8(earlier, 9))) {
        return STOP;
      }
      // Tested before the later event type, unlike the pointer id in merge_touches. A touch-down
      // on another gamepad is therefore passed over, while one on the same gamepad ends the search
      // below.
      if (read_u8(earlier, 8) != read_u8(later, 8)) {
        return SKIP;
      }
      if (!hover_or_move(read_u8(later, 9))) {
        return STOP;
      }
      if (read_u32_le(earlier, 12) != read_u32_le(later, 12)) {
        return SKIP;
      }
      return read_u8(earlier, 9) == read_u8(later, 9) ? become(earlier, later) : STOP;
    }

    // Samples of different controllers or motion types are independent, so a mismatch never ends
    // the search. With A1 B1 A2 B2 queued, the first task delivers A2 and leaves B1 B2, which the
    // next task merges into B2. Intermediate samples are discarded, not added up.
    merge_result_e merge_motions(packet_t &earlier, const packet_t &later) {
      if (read_u8(earlier, 8) == read_u8(later, 8) && read_u8(earlier, 9) == read_u8(later, 9)) {
        return become(earlier, later);
      }
      return SKIP;
    }

    /** The oldest packet with every later one that merges into it; none when the queue is empty. */
    std::optional<packet_t> take_merged_packet(input_t &input) {
      // Held for the whole scan, as passthrough appends to the same list from another thread.
      // Merging only edits bytes, and the slower dump and dispatch run after the lock is released.
      std::lock_guard lock {input.pending_lock};
      auto &pending = input.pending_packets;
      if (pending.empty()) {
        return std::nullopt;
      }
      packet_t packet = std::move(pending.front());
      pending.pop_front();
      // The loop header has no increment because the step depends on the result: erase already
      // returns the following element, while a skipped packet is stepped over and keeps its place
      // in the queue.
      for (auto candidate = pending.begin(); candidate != pending.end();) {
        const auto result = merge_packets(packet, *candidate);
        // This packet and all after it stay queued in their order, to be taken by the tasks that
        // were pushed for them.
        if (result == STOP) {
          break;
        }
        candidate = result == MERGED ? pending.erase(candidate) : std::next(candidate);
      }
      return packet;
    }

    // The device switches are tested here and not on arrival, so packets for a disabled device are
    // still queued, merged and dumped, then dropped. Handlers given the shared_ptr can pass
    // ownership on to a later task; those given a reference may use the session only during the
    // call. Unlisted kinds are ignored.
    void dispatch(const std::shared_ptr<input_t> &input, const packet_t &packet) {
      const auto &settings = config::input;
      switch (packet_magic(packet)) {
        case KEY_DOWN_EVENT_MAGIC:
        case KEY_UP_EVENT_MAGIC:
          if (settings.keyboard) {
            handle_key(*input, packet);
          }
          return;
        case UTF8_TEXT_EVENT_MAGIC:
          if (settings.keyboard) {
            handle_text(packet);
          }
          return;
        case MOUSE_MOVE_ABS_MAGIC:
          if (settings.mouse) {
            handle_mouse_move_abs(*input, packet);
          }
          return;
        case MOUSE_MOVE_REL_MAGIC_GEN5:
          if (settings.mouse) {
            handle_mouse_move_rel(*input, packet);
          }
          return;
        case MOUSE_BUTTON_DOWN_EVENT_MAGIC_GEN5:
        case MOUSE_BUTTON_UP_EVENT_MAGIC_GEN5:
          if (settings.mouse) {
            handle_mouse_button(input, packet);
          }
          return;
        case SCROLL_MAGIC_GEN5:
          if (settings.mouse) {
            handle_scroll(*input, packet);
          }
          return;
        case SS_HSCROLL_MAGIC:
          if (settings.mouse) {
            handle_hscroll(*input, packet);
          }
          return;
        case SS_TOUCH_MAGIC:
          // Touch and pen have no switch of their own and follow the mouse setting.
          if (settings.mouse) {
            handle_touch(*input, packet);
          }
          return;
        case SS_PEN_MAGIC:
          if (settings.mouse) {
            handle_pen(*input, packet);
          }
          return;
        case MULTI_CONTROLLER_MAGIC_GEN5:
          if (settings.controller) {
            handle_gamepad_state(input, packet);
          }
          return;
        case SS_CONTROLLER_ARRIVAL_MAGIC:
          if (settings.controller) {
            handle_gamepad_arrival(*input, packet);
          }
          return;
        case SS_CONTROLLER_TOUCH_MAGIC:
          if (settings.controller) {
            handle_gamepad_touch(*input, packet);
          }
          return;
        case SS_CONTROLLER_MOTION_MAGIC:
          if (settings.controller) {
            handle_gamepad_motion(*input, packet);
          }
          return;
        case SS_CONTROLLER_BATTERY_MAGIC:
          if (settings.controller) {
            handle_gamepad_battery(*input, packet);
          }
          return;
        default:
          return;
      }
    }

    /** The dump's lines between its first and last line, one per field. */
    std::string dump_fields(const packet_t &packet) {
      std::ostringstream out;
      auto field = [&](const char *label, const auto &value) {
        // Each label ends with an opening bracket that is closed here, giving lines such as
        // "deltaX [7]". The newline comes first so that the text can follow the dump's title line
        // directly.
        out << '\n'
            << label << value << ']';
      };
      const auto magic = packet_magic(packet);
      switch (magic) {
        case KEY_DOWN_EVENT_MAGIC:
        case KEY_UP_EVENT_MAGIC:
          field("keyAction [", hex(magic, 8));
          field("keyCode [", hex(read_u16_le(packet, 9), 4));
          field("modifiers [", hex(read_u8(packet, 11), 2));
          field("flags [", hex(read_u8(packet, 8), 2));
          break;
        case MOUSE_MOVE_ABS_MAGIC:
          field("x      [", read_i16_be(packet, 8));
          field("y      [", read_i16_be(packet, 10));
          field("width  [", read_i16_be(packet, 14));
          field("height [", read_i16_be(packet, 16));
          break;
        case MOUSE_MOVE_REL_MAGIC_GEN5:
          field("deltaX [", read_i16_be(packet, 8));
          field("deltaY [", read_i16_be(packet, 10));
          break;
        case MOUSE_BUTTON_DOWN_EVENT_MAGIC_GEN5:
        case MOUSE_BUTTON_UP_EVENT_MAGIC_GEN5:
          field("action [", hex(magic, 8));
          field("button [", hex(read_u8(packet, 8), 2));
          break;
        case SCROLL_MAGIC_GEN5:
          field("scrollAmt1 [", read_i16_be(packet, 8));
          break;
        case SS_HSCROLL_MAGIC:
          field("scrollAmount [", read_i16_be(packet, 8));
          break;
        case MULTI_CONTROLLER_MAGIC_GEN5:
          field("controllerNumber [", read_i16_le(packet, 10));
          field("activeGamepadMask [", hex(read_u16_le(packet, 12), 4));
          // The button flags are split over two fields: 0x0001 at offset 30 and 0x1000 at offset
          // 16 print as 00011000. The cast comes before the shift because a 16-bit value would
          // otherwise be promoted to signed int, which a set top bit would overflow.
          field("buttonFlags [", hex((static_cast<std::uint32_t>(read_u16_le(packet, 30)) << 16) | read_u16_le(packet, 16), 8));
          field("leftTrigger [", hex(read_u8(packet, 18), 2));
          field("rightTrigger [", hex(read_u8(packet, 19), 2));
          field("leftStickX [", read_i16_le(packet, 20));
          field("leftStickY [", read_i16_le(packet, 22));
          field("rightStickX [", read_i16_le(packet, 24));
          field("rightStickY [", read_i16_le(packet, 26));
          break;
        // Acceptance guarantees a size field of at least 4, so the unsigned subtraction cannot
        // wrap; a size of 9 prints "5 bytes".
        case UTF8_TEXT_EVENT_MAGIC:
          // The text itself may be a password, or forge log lines: only its length.
          field("text [", fmt::format("{} bytes", packet_size_field(packet) - text_size_minimum));
          break;
        case SS_TOUCH_MAGIC:
          field("eventType [", hex(read_u8(packet, 8), 2));
          field("pointerId [", hex(read_u32_le(packet, 12), 8));
          field("x [", read_f32_le(packet, 16));
          field("y [", read_f32_le(packet, 20));
          field("pressureOrDistance [", read_f32_le(packet, 24));
          field("contactAreaMajor [", read_f32_le(packet, 28));
          field("contactAreaMinor [", read_f32_le(packet, 32));
          field("rotation [", read_u16_le(packet, 10));
          break;
        case SS_PEN_MAGIC:
          field("eventType [", hex(read_u8(packet, 8), 2));
          field("toolType [", hex(read_u8(packet, 9), 2));
          field("penButtons [", hex(read_u8(packet, 10), 2));
          field("x [", read_f32_le(packet, 12));
          field("y [", read_f32_le(packet, 16));
          field("pressureOrDistance [", read_f32_le(packet, 20));
          field("contactAreaMajor [", read_f32_le(packet, 28));
          field("contactAreaMinor [", read_f32_le(packet, 32));
          field("rotation [", read_u16_le(packet, 24));
          field("tilt [", static_cast<int>(read_u8(packet, 26)));
          break;
        case SS_CONTROLLER_ARRIVAL_MAGIC:
          // A stream prints an 8-bit integer as a character, hence the cast to int for values
          // shown in decimal.
          field("controllerNumber [", static_cast<int>(read_u8(packet, 8)));
          field("type [", hex(read_u8(packet, 9), 2));
          field("capabilities [", hex(read_u16_le(packet, 10), 4));
          field("supportedButtonFlags [", hex(read_u32_le(packet, 12), 8));
          break;
        case SS_CONTROLLER_TOUCH_MAGIC:
          field("controllerNumber [", static_cast<int>(read_u8(packet, 8)));
          field("eventType [", hex(read_u8(packet, 9), 2));
          field("pointerId [", hex(read_u32_le(packet, 12), 8));
          field("x [", read_f32_le(packet, 16));
          field("y [", read_f32_le(packet, 20));
          field("pressure [", read_f32_le(packet, 24));
          break;
        case SS_CONTROLLER_MOTION_MAGIC:
          field("controllerNumber [", hex(read_u8(packet, 8), 2));
          field("motionType [", hex(read_u8(packet, 9), 2));
          field("x [", read_f32_le(packet, 12));
          field("y [", read_f32_le(packet, 16));
          field("z [", read_f32_le(packet, 20));
          break;
        case SS_CONTROLLER_BATTERY_MAGIC:
          field("controllerNumber [", hex(read_u8(packet, 8), 2));
          field("batteryState [", hex(read_u8(packet, 9), 2));
          field("batteryPercentage [", hex(read_u8(packet, 10), 2));
          break;
        default:
          break;
      }
      return out.str();
    }

    // Returns null for an unlisted kind, which print_packet takes as the sign to print nothing. A
    // new packet kind needs an entry here as well as in dump_fields to show up in the log.
    const char *dump_title(std::uint32_t magic) {
      switch (magic) {
        case KEY_DOWN_EVENT_MAGIC:
        case KEY_UP_EVENT_MAGIC:
          return "keyboard packet";
        case MOUSE_MOVE_ABS_MAGIC:
          return "absolute mouse move packet";
        case MOUSE_MOVE_REL_MAGIC_GEN5:
          return "relative mouse move packet";
        case MOUSE_BUTTON_DOWN_EVENT_MAGIC_GEN5:
        case MOUSE_BUTTON_UP_EVENT_MAGIC_GEN5:
          return "mouse button packet";
        case SCROLL_MAGIC_GEN5:
          return "mouse scroll packet";
        case SS_HSCROLL_MAGIC:
          return "mouse hscroll packet";
        case MULTI_CONTROLLER_MAGIC_GEN5:
          return "controller packet";
        case UTF8_TEXT_EVENT_MAGIC:
          return "unicode packet";
        case SS_TOUCH_MAGIC:
          return "touch packet";
        case SS_PEN_MAGIC:
          return "pen packet";
        case SS_CONTROLLER_ARRIVAL_MAGIC:
          return "controller arrival packet";
        case SS_CONTROLLER_TOUCH_MAGIC:
          return "controller touch packet";
        case SS_CONTROLLER_MOTION_MAGIC:
          return "controller motion packet";
        case SS_CONTROLLER_BATTERY_MAGIC:
          return "controller battery packet";
        default:
          return nullptr;
      }
    }

    // Gamepad state, motion and battery packets go to the verbose logger, which keeps them out of
    // an ordinary debug log. The result refers to a shared logger object, not a copy.
    severity_logger_t &dump_logger(std::uint32_t magic) {
      switch (magic) {
        case MULTI_CONTROLLER_MAGIC_GEN5:
        case SS_CONTROLLER_MOTION_MAGIC:
        case SS_CONTROLLER_BATTERY_MAGIC:
          return verbose;
        default:
          return debug;
      }
    }

    // The two moves are opposite, so the requested displacement adds up to zero while the host
    // still receives pointer input.
    void nudge_pointer() {
      platf::mouse_move_rel(platform_input.get(), 1, 1);
      platf::mouse_move_rel(platform_input.get(), -1, -1);
    }

    /** Records a drop of the flood bounds; logs once per run of drops. Caller holds pending_lock. */
    void note_dropped_packet(input_t &input, std::size_t length) {
      if (input.drops_announced) {
        return;
      }
      input.drops_announced = true;
      // Both figures are logged because either bound may be the cause: a full queue shows 1024
      // packets, otherwise the length is above 4096.
      BOOST_LOG(warning) << "Dropping client input: " << input.pending_packets.size() << " packets queued, packet of " << length << " bytes";
    }
  }  // namespace

  // The header length comes first, since reading the size and magic needs 8 bytes. For text, a
  // 13-byte packet may declare a size of at most 9, which is 5 bytes of text. Fixed kinds may be
  // longer than their length but not shorter. Unlisted kinds have length 0 and pass; they are
  // queued and later ignored by dispatch.
  bool packet_acceptable(const packet_t &packet) {
    if (packet.size() < header_length) {
      return false;
    }
    const auto magic = packet_magic(packet);
    if (magic == UTF8_TEXT_EVENT_MAGIC) {
      // Compared as size <= received - 4, so a huge size cannot wrap around.
      const auto size = packet_size_field(packet);
      return size >= text_size_minimum && size <= packet.size() - 4;
    }
    return packet.size() >= fixed_packet_length(magic);
  }

  // Both packets must have been accepted, because the helpers read fields without checking
  // lengths. Different kinds always stop the search, which keeps their order: a move queued after
  // a click is never pulled ahead of it.
  merge_result_e merge_packets(packet_t &earlier, const packet_t &later) {
    const auto magic = packet_magic(earlier);
    if (magic != packet_magic(later)) {
      return STOP;
    }
    switch (magic) {
      case MOUSE_MOVE_ABS_MAGIC:
        // The later position replaces the earlier only if both refer to the same width and height;
        // a change of that size ends the search.
        if (read_i16_be(earlier, 14) == read_i16_be(later, 14) && read_i16_be(earlier, 16) == read_i16_be(later, 16)) {
          return become(earlier, later);
        }
        return STOP;
      case MOUSE_MOVE_REL_MAGIC_GEN5:
        return merge_relative_moves(earlier, later);
      case SCROLL_MAGIC_GEN5:
        return merge_scrolls(earlier, later);
      case SS_HSCROLL_MAGIC:
        return merge_hscrolls(earlier, later);
      case MULTI_CONTROLLER_MAGIC_GEN5:
        return merge_gamepad_states(earlier, later);
      case SS_TOUCH_MAGIC:
        return merge_touches(earlier, later);
      case SS_PEN_MAGIC:
        return merge_pens(earlier, later);
      case SS_CONTROLLER_TOUCH_MAGIC:
        return merge_gamepad_touches(earlier, later);
      case SS_CONTROLLER_MOTION_MAGIC:
        return merge_motions(earlier, later);
      // Keys, text, mouse buttons, gamepad arrival and battery packets are each delivered on their
      // own.
      default:
        return STOP;
    }
  }

  // Expects an accepted packet, as dump_fields reads at fixed offsets. The level is tested before
  // the text is built, so a disabled dump costs no formatting.
  void print_packet(const packet_t &packet) {
    const auto magic = packet_magic(packet);
    const char *title = dump_title(magic);
    auto &logger = dump_logger(magic);
    if (!title || !logging::is_enabled(logger)) {
      return;
    }
    BOOST_LOG(logger) << "--begin " << title << "--" << dump_fields(packet) << "\n--end " << title << "--";
  }

  void process_next_packet(const std::shared_ptr<input_t> &input) {
    auto packet = take_merged_packet(*input);
    // Normal after a merge: if three moves are queued and the first task folds them into one, the
    // other two tasks end here.
    if (!packet) {
      return;
    }
    print_packet(*packet);
    dispatch(input, *packet);
  }

  void passthrough(const std::shared_ptr<input_t> &input, packet_t &&packet) {
    if (!packet_acceptable(packet)) {
      return;
    }
    {
      std::lock_guard lock {input->pending_lock};
      // Checked under the same lock as the append, so the bound holds exactly: with 1024 packets
      // waiting the next is refused. A refused packet pushes no task.
      if (input->pending_packets.size() >= max_pending_packets || packet.size() > max_packet_length) {
        note_dropped_packet(*input, packet.size());
        return;
      }
      // An accepted packet ends the run of drops, so the next drop is logged again.
      input->drops_announced = false;
      input->pending_packets.push_back(std::move(packet));
    }
    // Pushed after the append, so the worker finds the packet, and outside the lock, which the
    // task itself needs. The captured shared_ptr keeps the session state alive until the task has
    // run.
    task_pool.push([input] {
      process_next_packet(input);
    });
  }

  void reset(const std::shared_ptr<input_t> &input) {
    // On the worker, which alone touches the task ids it cancels.
    task_pool.push([input] {
      // Cancelled before release_all, since a repeat still pending could press a key again after
      // it was released. Clearing the id keeps a later reset from cancelling with a stale one.
      if (repeat_task_id != no_task) {
        task_pool.cancel(repeat_task_id);
        repeat_task_id = no_task;
      }
      // Needs no test first: the two values of left_release that are not task ids, 0 and 1, name
      // no task.
      task_pool.cancel(input->left_release);
      release_all();
    });
  }

  std::shared_ptr<input_t> alloc(const safe::mail_t &mail) {
    auto input = std::make_shared<input_t>();
    input->feedback_queue = mail->queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
    input->touch_port_event = mail->event<touch_port_t>("touch_port");
    input->client_context = platf::new_client_input(platform_input.get());
    // The delayed task captures nothing of the session, so it runs even if the session has ended
    // by then.
    task_pool.pushDelayed(&nudge_pointer, nudge_delay);
    return input;
  }

  // Clears whatever object is installed at that moment, as the guard holds no pointer of its own.
  // It therefore has to outlive every session and task that injects input.
  deinit_t::~deinit_t() {
    platform_input.reset();
  }

  std::unique_ptr<deinit_t> init() {
    // The new object is created and installed before the previous one is destroyed, so the global
    // never refers to an object being torn down.
    auto previous = std::exchange(platform_input, platf::create_input());
    previous.reset();
    return std::make_unique<deinit_t>();
  }

  // An empty list of choices also gives true, as does one whose entries other than "auto" are all
  // disabled.
  bool check_gamepads() {
    const auto choices = platf::gamepad_choices(platform_input.get());
    return std::none_of(choices.begin(), choices.end(), [](const platf::gamepad_choice_t &choice) {
      return choice.enabled && choice.name != "auto";
    });
  }
}  // namespace input
