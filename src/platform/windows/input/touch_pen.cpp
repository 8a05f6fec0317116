/**
 * @file src/platform/windows/input/touch_pen.cpp
 * @brief Native touch and pen input through synthetic pointer devices: up to
 *        ten contacts and one pen per session, kept alive between client
 *        events by 50 ms refreshes on the task pool.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/platform/windows/hid/hid_backend.h"
#include "src/platform/windows/input/input_state.h"
#include "src/platform/windows/system/misc.h"

namespace platf {
  namespace {
    using namespace std::literals;

    constexpr auto refresh_period = 50ms;
    constexpr std::uint16_t rotation_not_reported = 0xFFFF;
    constexpr std::uint8_t tilt_not_reported = 0xFF;
    constexpr std::uint32_t default_touch_pressure = 512;
    constexpr float pressure_scale = 1024.0f;
    // Flags that describe a single event. They are stripped after a successful injection so that a
    // refresh does not repeat the press or release; what remains is the lasting in-range and
    // in-contact state.
    constexpr std::uint32_t transient_flags = POINTER_FLAG_CANCELED | POINTER_FLAG_DOWN | POINTER_FLAG_UPDATE | POINTER_FLAG_UP;
    /** Desktop switches followed per injection before giving up. */
    constexpr int max_desktop_switches = 3;

    // Compared directly with the eventType of incoming touch and pen events, so the numbers must
    // stay in step with what the callers pass.
    enum event_e : std::uint8_t {
      EVENT_HOVER = 0,
      EVENT_DOWN = 1,
      EVENT_UP = 2,
      EVENT_MOVE = 3,
      EVENT_CANCEL = 4,
      EVENT_BUTTON_ONLY = 5,
      EVENT_HOVER_LEAVE = 6,
      EVENT_CANCEL_ALL = 7,
    };

    // Only the values that need special handling are named; describe_pen treats any other tool as
    // a non-eraser.
    enum pen_tool_e : std::uint8_t {
      TOOL_UNKNOWN = 0,
      TOOL_ERASER = 2,
    };

    /** The input desktop this thread last attached itself to for an injection. */
    thread_local HDESK last_injection_desktop = nullptr;

    // All three entry points are required together, since a device that can be created must also
    // be usable and destroyable.
    bool has_synthetic_pointer(const input_state_t *input) {
      return input && input->create_synthetic_pointer_device && input->inject_synthetic_pointer_input && input->destroy_synthetic_pointer_device;
    }

    /**
     * @brief Injects, and when that fails follows a switch of the input
     *        desktop and tries again: once per switch, never twice on one
     *        desktop, and at most `max_desktop_switches` times. The last
     *        error stays the injection's.
     */
    bool inject_with_desktop_retry(const input_state_t *input, HSYNTHETICPOINTERDEVICE device, const POINTER_TYPE_INFO *records, UINT32 count) {
      // With a limit of 3 there are at most four injection attempts: the first one and one after
      // each desktop switch.
      for (int switches = 0;; ++switches) {
        if (input->inject_synthetic_pointer_input(device, records, count)) {
          return true;
        }
        // Saved at once because the desktop call and the logging may overwrite the thread's last
        // error, which the callers print after a false return.
        const DWORD injection_error = GetLastError();
        if (switches == max_desktop_switches) {
          BOOST_LOG(warning) << "Giving up synthetic pointer injection after " << switches << " input desktop switches";
          SetLastError(injection_error);
          return false;
        }
        HDESK desktop = sync_thread_to_input_desktop();
        // The same desktop as last time means that the failure has another cause, and a retry
        // would fail alike. The remembered handle starts as nullptr on each thread, so the first
        // failure gets one retry if a non-null desktop comes back.
        if (desktop == last_injection_desktop) {
          SetLastError(injection_error);
          return false;
        }
        last_injection_desktop = desktop;
      }
    }

    // Zeroing the id makes a second call harmless, since 0 stands for no pending task.
    void cancel_task(task_id_t &task) {
      if (task) {
        task_pool.cancel(task);
        task = 0;
      }
    }

    // The task holds a plain pointer to the context, so it must be cancelled before the context
    // goes away. The stored id is overwritten without a cancel: call this only when no refresh is
    // pending, as after cancel_task or from within the refresh itself.
    void schedule_touch_refresh(client_input_raw_t &context) {
      auto *target = &context;
      context.touch_repeat_task = task_pool.pushDelayed([target] { repeat_touch(*target); }, refresh_period).task_id;
    }

    void schedule_pen_refresh(client_input_raw_t &context) {
      auto *target = &context;
      context.pen_repeat_task = task_pool.pushDelayed([target] { repeat_pen(*target); }, refresh_period).task_id;
    }

    // Sends the whole set of contacts as one frame, not just the one that changed. It reads the
    // first active_touch_slots records, which is why compact_touch_slots has to keep the active
    // ones at the front.
    bool inject_touches(client_input_raw_t &context) {
      return inject_with_desktop_retry(context.input, context.touch, context.touch_info.data(), static_cast<UINT32>(context.active_touch_slots));
    }

    bool inject_pen(client_input_raw_t &context) {
      return inject_with_desktop_retry(context.input, context.pen, &context.pen_info, 1);
    }

    /**
     * @brief The contact rectangle around (px, py), clipped to the port. The
     *        half extents are taken as lengths (absolute values), so that a
     *        rotation past 45 degrees does not turn the rectangle inside out.
     */
    RECT contact_rectangle(POINT pixel, const touch_port_t &port, std::uint16_t rotation, float major, float minor) {
      // An unreported rotation is taken as 45 degrees. With rotation 0, major 40 and minor 20, the
      // half extents are 20 and 10, so a contact at (100, 100) covers 80 to 120 across and 90 to
      // 110 down, before clipping.
      const float angle = rotation == rotation_not_reported ? std::numbers::pi_v<float> / 4 : static_cast<float>(rotation) * std::numbers::pi_v<float> / 180.0f;
      const float half_x = std::fabs((std::cos(angle) * major - std::sin(angle) * minor) / 2);
      const float half_y = std::fabs((std::sin(angle) * major + std::cos(angle) * minor) / 2);
      RECT rect;
      // The floor on one side and the ceiling on the other make a fractional extent reach one
      // pixel further to the right and bottom: 7.5 gives 7 left and 8 right.
      rect.left = std::max<LONG>(pixel.x - static_cast<LONG>(std::floor(half_x)), port.offset_x);
      rect.right = std::min<LONG>(pixel.x + static_cast<LONG>(std::ceil(half_x)), port.offset_x + port.width);
      rect.top = std::max<LONG>(pixel.y - static_cast<LONG>(std::floor(half_y)), port.offset_y);
      rect.bottom = std::min<LONG>(pixel.y + static_cast<LONG>(std::ceil(half_y)), port.offset_y + port.height);
      return rect;
    }

    // Must run after pointer_flags_for_event, as it reads the contact flag and the pixel location
    // set there. The mask is rebuilt from nothing for each event, so a value the client stopped
    // reporting is no longer marked as valid.
    void describe_touch_contact(POINTER_TOUCH_INFO &info, const touch_port_t &port, const touch_input_t &touch) {
      info.touchMask = TOUCH_MASK_NONE;
      if (info.pointerInfo.pointerFlags & POINTER_FLAG_INCONTACT) {
        // A pressure of 0 while in contact counts as not reported: the mask bit stays off and the
        // mid-range 512 is stored. A reported 0.5 gives the same number, 0.5 * 1024, but with the
        // bit set.
        if (touch.pressureOrDistance != 0) {
          info.touchMask |= TOUCH_MASK_PRESSURE;
          info.pressure = static_cast<UINT32>(touch.pressureOrDistance * pressure_scale);
        } else {
          info.pressure = default_touch_pressure;
        }
        if (touch.contactAreaMajor != 0 && touch.contactAreaMinor != 0) {
          info.touchMask |= TOUCH_MASK_CONTACTAREA;
          info.rcContact = contact_rectangle(info.pointerInfo.ptPixelLocation, port, touch.rotation, touch.contactAreaMajor, touch.contactAreaMinor);
        }
      } else {
        info.pressure = 0;
        info.rcContact = {};
      }
      if (touch.rotation != rotation_not_reported) {
        info.orientation = touch.rotation;
        info.touchMask |= TOUCH_MASK_ORIENTATION;
      } else {
        info.orientation = 0;
      }
    }

    // Like the touch variant, this depends on the flags already set by pointer_flags_for_event.
    // penFlags carries over between events, whereas mask, pressure, rotation and tilt are set
    // afresh each time.
    void describe_pen(POINTER_PEN_INFO &info, const pen_input_t &pen) {
      if (pen.penButtons) {
        info.penFlags |= PEN_FLAG_BARREL;
      } else {
        info.penFlags &= ~PEN_FLAG_BARREL;
      }
      // An unknown tool leaves the eraser flag as the previous event set it; a known tool other
      // than the eraser clears it.
      if (pen.toolType == TOOL_ERASER) {
        info.penFlags |= PEN_FLAG_ERASER;
      } else if (pen.toolType != TOOL_UNKNOWN) {
        info.penFlags &= ~PEN_FLAG_ERASER;
      }
      info.penMask = PEN_MASK_NONE;
      const bool in_contact = info.pointerInfo.pointerFlags & POINTER_FLAG_INCONTACT;
      if (in_contact && pen.pressureOrDistance != 0) {
        info.penMask |= PEN_MASK_PRESSURE;
        info.pressure = static_cast<UINT32>(pen.pressureOrDistance * pressure_scale);
      } else {
        info.pressure = 0;
      }
      // Cleared first so that the early returns below leave zeros and not the angles of an earlier
      // event. Tilt is reported only together with a rotation, because its direction is needed to
      // split it into two axes.
      info.rotation = 0;
      info.tiltX = info.tiltY = 0;
      if (pen.rotation == rotation_not_reported) {
        return;
      }
      info.penMask |= PEN_MASK_ROTATION;
      info.rotation = pen.rotation;
      if (pen.tilt == tilt_not_reported) {
        return;
      }
      info.penMask |= PEN_MASK_TILT_X | PEN_MASK_TILT_Y;
      const double rotation = pen.rotation * std::numbers::pi / 180.0;
      const double tilt = pen.tilt * std::numbers::pi / 180.0;
      // Splits one tilt away from the vertical into separate X and Y angles in degrees, with the
      // fraction cut off. Rotation 0 with tilt 30 puts about 30 in tiltY and 0 in tiltX; rotation
      // 90 puts about -30 in tiltX and 0 in tiltY.
      info.tiltX = static_cast<INT32>(std::atan2(-std::sin(rotation) * std::sin(tilt), std::cos(tilt)) * 180.0 / std::numbers::pi);
      info.tiltY = static_cast<INT32>(std::atan2(std::cos(rotation) * std::sin(tilt), std::cos(tilt)) * 180.0 / std::numbers::pi);
    }
  }  // namespace

  // Updates the flags in place, on top of the lasting state of earlier events. Once the transient
  // flags are stripped, a value of 0 means that the pointer is gone, and for touch that its record
  // is free.
  void pointer_flags_for_event(POINTER_INFO &pointer, const touch_port_t &touch_port, std::uint8_t event_type, float x, float y) {
    auto &flags = pointer.pointerFlags;
    bool set_location = false;
    switch (event_type) {
      case EVENT_HOVER:
        flags &= ~POINTER_FLAG_INCONTACT;
        flags |= POINTER_FLAG_INRANGE | POINTER_FLAG_UPDATE;
        set_location = true;
        break;
      case EVENT_DOWN:
        flags |= POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_DOWN;
        set_location = true;
        break;
      // The location is left alone, so the contact lifts where it was last seen and the event's
      // coordinates are ignored.
      case EVENT_UP:
        flags &= ~(POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT);
        flags |= POINTER_FLAG_UP;
        break;
      case EVENT_MOVE:
        flags |= POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT | POINTER_FLAG_UPDATE;
        set_location = true;
        break;
      case EVENT_CANCEL:
      case EVENT_CANCEL_ALL:
        // Has to look at the contact flag before the next line clears it: a touching pointer is
        // cancelled with an up, a hovering one with an update.
        flags |= (flags & POINTER_FLAG_INCONTACT) ? POINTER_FLAG_UP : POINTER_FLAG_UPDATE;
        flags &= ~(POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT);
        flags |= POINTER_FLAG_CANCELED;
        break;
      case EVENT_BUTTON_ONLY:
        // A pointer that is neither in range nor touching has no flags, and a button change alone
        // must not bring it to life.
        if (flags) {
          flags |= POINTER_FLAG_UPDATE;
        }
        break;
      case EVENT_HOVER_LEAVE:
        flags &= ~(POINTER_FLAG_INRANGE | POINTER_FLAG_INCONTACT);
        flags |= POINTER_FLAG_UPDATE;
        break;
      default:
        BOOST_LOG(warning) << "Unknown touch event: " << static_cast<int>(event_type);
        break;
    }
    if (set_location) {
      // x and y are fractions of the port: with offset 1920 and width 1920, x = 0.5 gives 1920 +
      // 960 = 2880.
      pointer.ptPixelLocation.x = static_cast<LONG>(static_cast<float>(touch_port.offset_x) + static_cast<float>(touch_port.width) * x);
      pointer.ptPixelLocation.y = static_cast<LONG>(static_cast<float>(touch_port.offset_y) + static_cast<float>(touch_port.height) * y);
    }
  }

  void compact_touch_slots(client_input_raw_t &context) {
    auto &records = context.touch_info;
    // The stable partition keeps the contacts in their order. Records with flags A, 0, C become A,
    // C, 0 and the count is 2. Because records move, a pointer to one is valid only until the next
    // compaction.
    const auto first_inactive = std::stable_partition(records.begin(), records.end(), [](const POINTER_TYPE_INFO &info) {
      return info.touchInfo.pointerInfo.pointerFlags != 0;
    });
    context.active_touch_slots = static_cast<int>(first_inactive - records.begin());
  }

  POINTER_TYPE_INFO *pointer_slot_for_event(client_input_raw_t &context, std::uint32_t pointer_id, std::uint8_t event_type) {
    compact_touch_slots(context);
    // Only active records are searched, so an id left behind in a freed record cannot match.
    for (int index = 0; index < context.active_touch_slots; ++index) {
      auto &pointer = context.touch_info[index].touchInfo.pointerInfo;
      if (pointer.pointerId != pointer_id) {
        continue;
      }
      // A repeated down is only reported; the same record is used again, so one id never occupies
      // two slots.
      if (event_type == EVENT_DOWN && (pointer.pointerFlags & POINTER_FLAG_INCONTACT)) {
        BOOST_LOG(warning) << "Pointer " << pointer_id << " already down. Did the client drop an up/cancel event?";
      }
      return &context.touch_info[index];
    }
    if (event_type != EVENT_HOVER && event_type != EVENT_DOWN) {
      BOOST_LOG(warning) << "Unexpected new pointer " << pointer_id << " for event " << static_cast<int>(event_type) << ". Did the client drop a down/hover event?";
    }
    if (context.active_touch_slots == touch_slot_count) {
      return nullptr;
    }
    // The first free record sits right after the active ones. It is counted at once so that the
    // coming injection includes it, although its flags are still 0; if the event sets none, the
    // next compaction frees it again.
    auto &record = context.touch_info[context.active_touch_slots];
    record.touchInfo.pointerInfo.pointerId = pointer_id;
    ++context.active_touch_slots;
    return &record;
  }

  void cancel_all_active_touches(client_input_raw_t &context) {
    cancel_task(context.touch_repeat_task);
    compact_touch_slots(context);
    for (int index = 0; index < context.active_touch_slots; ++index) {
      auto &info = context.touch_info[index].touchInfo;
      info.touchMask = TOUCH_MASK_NONE;
      // The empty port and zero coordinates are never read, since a cancel sets no location.
      pointer_flags_for_event(info.pointerInfo, {}, EVENT_CANCEL, 0, 0);
    }
    if (context.active_touch_slots > 0 && !inject_touches(context)) {
      BOOST_LOG(warning) << "Failed to cancel all virtual touch input: " << GetLastError();
    }
    // The records are cleared even when the injection failed, so the session restarts with all
    // slots free.
    context.touch_info = {};
    context.active_touch_slots = 0;
  }

  void touch_event(client_input_raw_t *context, const touch_port_t &touch_port, const touch_input_t &touch) {
    if (!context || !has_synthetic_pointer(context->input)) {
      BOOST_LOG(warning) << "Touch input requires Windows 10 1809 or later";
      return;
    }
    if (!context->touch) {
      // With no device there can be no contacts to cancel, so none is created just for this.
      // Otherwise the device is made on the first event that needs it, and after a failed creation
      // the next event tries again.
      if (touch.eventType == EVENT_CANCEL_ALL) {
        return;
      }
      BOOST_LOG(info) << "Creating virtual touch input device";
      context->touch = context->input->create_synthetic_pointer_device(PT_TOUCH, touch_slot_count, POINTER_FEEDBACK_DEFAULT);
      if (!context->touch) {
        BOOST_LOG(warning) << "Failed to create virtual touch device: " << GetLastError();
        return;
      }
    }
    // Stops the pending refresh before the records change; the event queues a new one at its end,
    // so there is never more than one chain of refreshes.
    cancel_task(context->touch_repeat_task);
    if (touch.eventType == EVENT_CANCEL_ALL) {
      cancel_all_active_touches(*context);
      return;
    }
    auto *record = pointer_slot_for_event(*context, touch.pointerId, touch.eventType);
    if (!record) {
      BOOST_LOG(error) << "No unused pointer entries! Cancelling all active touches!";
      cancel_all_active_touches(*context);
      // Cannot return nullptr this time, because the cancel above has emptied all ten slots. The
      // price is that the other fingers are lifted too.
      record = pointer_slot_for_event(*context, touch.pointerId, touch.eventType);
    }
    record->type = PT_TOUCH;
    auto &info = record->touchInfo;
    info.pointerInfo.pointerType = PT_TOUCH;
    pointer_flags_for_event(info.pointerInfo, touch_port, touch.eventType, touch.x, touch.y);
    describe_touch_contact(info, touch_port, touch);
    if (!inject_touches(*context)) {
      BOOST_LOG(warning) << "Failed to inject virtual touch input: " << GetLastError();
      return;
    }
    info.pointerInfo.pointerFlags &= ~transient_flags;
    // A lone contact that has just lifted has no flags left and a count of 1, so refreshing stops.
    // A count above 1 means that other contacts were part of this frame and still need refreshing.
    if (context->active_touch_slots > 1 || info.pointerInfo.pointerFlags != 0) {
      schedule_touch_refresh(*context);
    }
  }

  // Follows the same steps as touch_event, but with a single record and so no slot search or
  // compaction. A cancel-all on an existing device goes through the normal path, where it acts as
  // a plain cancel.
  void pen_event(client_input_raw_t *context, const touch_port_t &touch_port, const pen_input_t &pen) {
    if (!context || !has_synthetic_pointer(context->input)) {
      BOOST_LOG(warning) << "Pen input requires Windows 10 1809 or later";
      return;
    }
    if (!context->pen) {
      if (pen.eventType == EVENT_CANCEL_ALL) {
        return;
      }
      BOOST_LOG(info) << "Creating virtual pen input device";
      context->pen = context->input->create_synthetic_pointer_device(PT_PEN, 1, POINTER_FEEDBACK_DEFAULT);
      if (!context->pen) {
        BOOST_LOG(warning) << "Failed to create virtual pen device: " << GetLastError();
        return;
      }
    }
    cancel_task(context->pen_repeat_task);
    context->pen_info.type = PT_PEN;
    auto &info = context->pen_info.penInfo;
    info.pointerInfo.pointerType = PT_PEN;
    pointer_flags_for_event(info.pointerInfo, touch_port, pen.eventType, pen.x, pen.y);
    describe_pen(info, pen);
    if (!inject_pen(*context)) {
      BOOST_LOG(warning) << "Failed to inject virtual pen input: " << GetLastError();
      return;
    }
    info.pointerInfo.pointerFlags &= ~transient_flags;
    // A pen still hovering or touching keeps its range or contact flag and needs refreshing; after
    // an up, cancel or hover leave nothing remains and the refreshes end.
    if (info.pointerInfo.pointerFlags != 0) {
      schedule_pen_refresh(*context);
    }
  }

  // Sends the stored records unchanged, so the contacts stay where the last event put them. It
  // queues itself again even after a failure, so only cancel_task ends the chain.
  void repeat_touch(client_input_raw_t &context) {
    if (!inject_touches(context)) {
      BOOST_LOG(warning) << "Failed to refresh virtual touch input: " << GetLastError();
    }
    schedule_touch_refresh(context);
  }

  void repeat_pen(client_input_raw_t &context) {
    if (!inject_pen(context)) {
      BOOST_LOG(warning) << "Failed to refresh virtual pen input: " << GetLastError();
    }
    schedule_pen_refresh(context);
  }

  client_input_raw_t::~client_input_raw_t() {
    vendrakel_hid::hid_backend().reset();
    // Both tasks are cancelled before the devices are destroyed, since a refresh would use the
    // device handle and this object. It also comes before the early return, so it happens even
    // without an input object.
    cancel_task(pen_repeat_task);
    cancel_task(touch_repeat_task);
    // The destroy function belongs to the input object, which therefore must still exist when a
    // session's context is deleted.
    if (!input || !input->destroy_synthetic_pointer_device) {
      return;
    }
    if (pen) {
      input->destroy_synthetic_pointer_device(pen);
    }
    if (touch) {
      input->destroy_synthetic_pointer_device(touch);
    }
  }
}  // namespace platf
