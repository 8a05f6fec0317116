/**
 * @file tests/platform/windows/input/touch_pen_test.cpp
 * @brief Synthetic touch and pen against the substitute's user32, which
 *        keeps a copy of every injected array; refreshes on a manual clock.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <winuser.h>

#include <winsim/core.h>
#include <winsim/input.h>
#include <winsim/modules.h>

#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/platform/windows/input/input_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/pool_stepper.h"

using namespace test_support;
using namespace std::chrono_literals;

namespace {
  // Sends touch and pen events through a client context and checks the pointer records that the
  // simulated user32 keeps for each injection. The fixture gives the shared task pool a manual
  // clock, so periodic refreshes run only when a test advances time. The device of each kind
  // appears with its first event that needs one, and the context keeps the pointer state from one
  // event to the next. Order therefore matters within a test: many steps expect flags, slots or
  // tools left by the step before.
  const platf::touch_port_t port {1920, 0, 1920, 1080, 0, 0};

  class touch_pen_fixture: public ::testing::Test {
  protected:
    // The clock is swapped before any input exists, so every refresh is timed by it, and user32 is
    // installed before create_input() so that the input finds the synthetic pointer functions.
    void SetUp() override {
      ASSERT_TRUE(task_pool.set_time_source(clock.source()));
      winsim::input::install_user32(true);
      input = platf::create_input();
      context = platf::new_client_input(input.get());
    }

    // The context goes before the input it was made from, and tasks that are ready then run while
    // user32 is still installed. The pool outlives the fixture but the manual clock does not, so
    // the pool must get the host clock back.
    void TearDown() override {
      context.reset();
      input.reset();
      run_ready_tasks(task_pool);
      winsim::modules::remove("user32.dll");
      winsim::reset_all();
      task_pool.set_time_source(&host_clock::now);
    }

    // A rotation of 0xFFFF means not reported, and a pressure of 0 leaves the choice of pressure
    // to the code under test.
    void touch(std::uint8_t event, std::uint32_t pointer, float x = 0.5f, float y = 0.5f, float pressure = 0, float major = 0, float minor = 0, std::uint16_t rotation = 0xFFFF) {
      platf::touch_event(context.get(), port, {event, rotation, pointer, x, y, pressure, major, minor});
    }

    // The pen stays at the centre of the port, since these tests vary only its other values.
    void pen(std::uint8_t event, std::uint8_t tool, std::uint8_t buttons, std::uint8_t tilt, std::uint16_t rotation, float pressure = 0.5f) {
      platf::pen_event(context.get(), port, {event, tool, buttons, tilt, rotation, 0.5f, 0.5f, pressure, 0, 0});
    }

    /** The device of a pointer type created for this context. */
    winsim::input::synthetic_pointer_device_t device(POINTER_INPUT_TYPE type) {
      // Returns a copy of the first match, so a result taken before an event doesn't show what
      // that event injects. With no match the test is marked failed but goes on with an empty
      // device.
      for (const auto &known : winsim::input::synthetic_pointer_devices()) {
        if (known.type == type) {
          return known;
        }
      }
      ADD_FAILURE() << "no device of type " << type;
      return {};
    }

    // Gives an empty list when nothing was injected, so callers check the size before indexing.
    std::vector<POINTER_TYPE_INFO> last_injection(POINTER_INPUT_TYPE type = PT_TOUCH) {
      auto known = device(type);
      return known.injections.empty() ? std::vector<POINTER_TYPE_INFO> {} : known.injections.back();
    }

    std::size_t injection_count(POINTER_INPUT_TYPE type = PT_TOUCH) {
      return device(type).injections.size();
    }

    void run_for(std::chrono::nanoseconds step) {
      run_tasks_for(task_pool, clock, step);
    }

    manual_clock_t clock;
    platf::input_t input;
    platf::client_input_t context;
  };

  using touch_pen_touch = touch_pen_fixture;
  using touch_pen_pen = touch_pen_fixture;
  using touch_pen_refresh = touch_pen_fixture;

  constexpr UINT32 in_range = POINTER_FLAG_INRANGE;
  constexpr UINT32 in_contact = POINTER_FLAG_INCONTACT;
}  // namespace

TEST_F(touch_pen_touch, cancel_all_before_any_touch_creates_no_device) {
  // Event 7 cancels all touches; with none active there is nothing to inject, so no device is made
  // for it.
  touch(7, 1);
  EXPECT_TRUE(winsim::input::synthetic_pointer_devices().empty());
}

TEST_F(touch_pen_touch, a_down_maps_into_the_port_and_defaults_its_pressure) {
  log_capture_t log;
  touch(1, 42);
  EXPECT_TRUE(log.contains("Info: Creating virtual touch input device"));
  auto known = device(PT_TOUCH);
  // This limit is what the eleventh contact runs into in a later test.
  EXPECT_EQ(10u, known.max_count);
  const auto records = last_injection();
  ASSERT_EQ(1u, records.size());
  const auto &info = records[0].touchInfo;
  EXPECT_EQ(static_cast<DWORD>(PT_TOUCH), records[0].type);
  EXPECT_EQ(42u, info.pointerInfo.pointerId);
  // The port begins at x 1920 and is 1920 wide, so 0.5 lands on 1920 + 960 = 2880; vertically it
  // is half of 1080.
  EXPECT_EQ(2880, info.pointerInfo.ptPixelLocation.x);
  EXPECT_EQ(540, info.pointerInfo.ptPixelLocation.y);
  EXPECT_EQ(in_range | in_contact | POINTER_FLAG_DOWN, info.pointerInfo.pointerFlags);
  // An unreported pressure becomes 512, half of the 1024 scale, and the mask stays empty to show
  // that it was not measured.
  EXPECT_EQ(512u, info.pressure);
  EXPECT_EQ(0u, info.touchMask);

  // A reported 0.25 becomes 0.25 * 1024 = 256 and sets the pressure bit.
  touch(3, 42, 0.5f, 0.5f, 0.25f);
  EXPECT_EQ(256u, last_injection()[0].touchInfo.pressure);
  EXPECT_EQ(static_cast<UINT32>(TOUCH_MASK_PRESSURE), last_injection()[0].touchInfo.touchMask);
}

TEST_F(touch_pen_touch, pointer_flags_follow_each_event) {
  struct step_t {
    const char *name;
    std::uint8_t event;
    UINT32 flags;
  };
  // The steps act on one pointer and build on each other. The unknown event shows that DOWN,
  // UPDATE and UP last for one injection only: after a move it finds just the range and contact
  // flags. A hover leave drops the range flag but still sends an update, while a cancel in contact
  // must lift the pointer as well.
  const step_t steps[] = {
    {"hover", 0, in_range | POINTER_FLAG_UPDATE},
    {"down", 1, in_range | in_contact | POINTER_FLAG_DOWN},
    {"move", 3, in_range | in_contact | POINTER_FLAG_UPDATE},
    {"button only", 5, in_range | in_contact | POINTER_FLAG_UPDATE},
    {"unknown keeps the flags", 8, in_range | in_contact},
    {"up", 2, POINTER_FLAG_UP},
    {"hover again", 0, in_range | POINTER_FLAG_UPDATE},
    {"hover leave", 6, POINTER_FLAG_UPDATE},
    {"down again", 1, in_range | in_contact | POINTER_FLAG_DOWN},
    {"cancel in contact", 4, POINTER_FLAG_UP | POINTER_FLAG_CANCELED},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.name);
    log_capture_t log;
    touch(step.event, 1);
    const auto records = last_injection();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(step.flags, records[0].touchInfo.pointerInfo.pointerFlags);
    if (step.event == 8) {
      EXPECT_TRUE(log.contains("Warning: Unknown touch event: 8"));
    }
  }
}

TEST_F(touch_pen_touch, an_eleventh_contact_cancels_the_ten_and_takes_the_first_record) {
  for (std::uint32_t pointer = 1; pointer <= 10; ++pointer) {
    touch(1, pointer);
  }
  EXPECT_EQ(10u, last_injection().size());
  log_capture_t log;
  touch(1, 11);
  EXPECT_TRUE(log.contains("Error: No unused pointer entries! Cancelling all active touches!"));
  const auto injections = device(PT_TOUCH).injections;
  // The full set is cancelled in one injection, the last but one; the new touch follows in an
  // injection of its own.
  const auto &cancelled = injections[injections.size() - 2];
  ASSERT_EQ(10u, cancelled.size());
  for (const auto &record : cancelled) {
    EXPECT_EQ(POINTER_FLAG_UP | POINTER_FLAG_CANCELED, record.touchInfo.pointerInfo.pointerFlags);
  }
  // A single record shows that the ten slots were freed before the new pointer took one.
  ASSERT_EQ(1u, injections.back().size());
  EXPECT_EQ(11u, injections.back()[0].touchInfo.pointerInfo.pointerId);
}

TEST_F(touch_pen_touch, lifted_contacts_are_compacted_away) {
  touch(1, 1);
  touch(1, 2);
  touch(1, 3);
  // The lift has to be delivered, so pointer 2 keeps its slot for this injection and is dropped
  // only from the next one. The remaining pointers keep their order.
  touch(2, 2);
  EXPECT_EQ(3u, last_injection().size()) << "the lift itself is injected with the others";
  touch(3, 3);
  const auto records = last_injection();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(1u, records[0].touchInfo.pointerInfo.pointerId);
  EXPECT_EQ(3u, records[1].touchInfo.pointerInfo.pointerId);
}

TEST_F(touch_pen_touch, unexpected_and_repeated_pointers_are_warned_and_still_injected) {
  log_capture_t log;
  touch(3, 7);
  EXPECT_TRUE(log.contains("Warning: Unexpected new pointer 7 for event 3. Did the client drop a down/hover event?"));
  touch(1, 7);
  touch(1, 7);
  EXPECT_TRUE(log.contains("Warning: Pointer 7 already down. Did the client drop an up/cancel event?"));
  // Three events gave three injections, so a warning about a dropped event doesn't hold back the
  // input.
  EXPECT_EQ(3u, injection_count());
}

TEST_F(touch_pen_touch, contact_rectangle_uses_half_extent_lengths) {
  struct case_t {
    const char *name;
    float x, y;
    std::uint16_t rotation;
    float major, minor;
    RECT expected;
  };
  // At 0 degrees the major axis lies along x, giving half extents of 10 and 5. At 45 degrees the
  // half width is 7.07 - 3.54 = 3.54 and the half height 7.07 + 3.54 = 10.61. Edges round up, so
  // 2876.46 becomes 2877 and 2883.54 becomes 2884, which is why the offsets are -3 and +4. In the
  // last case the centre sits on the port's corner, so the left and top halves are cut off.
  const case_t cases[] = {
    {"45 degrees when not reported", 0.5f, 0.5f, 0xFFFF, 20, 10, {2880 - 3, 540 - 10, 2880 + 4, 540 + 11}},
    {"0 degrees", 0.5f, 0.5f, 0, 20, 10, {2880 - 10, 540 - 5, 2880 + 10, 540 + 5}},
    // cos 90° in single precision is -4.4e-8, so the half width is a hair above 5.
    {"90 degrees is not inverted", 0.5f, 0.5f, 90, 20, 10, {2880 - 5, 540 - 10, 2880 + 6, 540 + 10}},
    {"clipped to the port", 0.0f, 0.0f, 0, 20, 10, {1920, 0, 1920 + 10, 5}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    touch(1, 1, c.x, c.y, 0.5f, c.major, c.minor, c.rotation);
    const auto records = last_injection();
    ASSERT_EQ(1u, records.size());
    const auto &info = records[0].touchInfo;
    EXPECT_EQ(c.expected.left, info.rcContact.left);
    EXPECT_EQ(c.expected.top, info.rcContact.top);
    EXPECT_EQ(c.expected.right, info.rcContact.right);
    EXPECT_EQ(c.expected.bottom, info.rcContact.bottom);
    EXPECT_TRUE(info.touchMask & TOUCH_MASK_CONTACTAREA);
    // The assumed 45 degrees shapes the rectangle but is not passed on as a measured orientation.
    EXPECT_EQ(c.rotation != 0xFFFF, (info.touchMask & TOUCH_MASK_ORIENTATION) != 0);
    // Lifting the pointer lets the next case start with a new contact.
    touch(2, 1);
  }
}

TEST_F(touch_pen_touch, failures_are_warned_with_the_last_error_and_retried_on_a_new_desktop) {
  {
    log_capture_t log;
    winsim::fail_next("CreateSyntheticPointerDevice", ERROR_ACCESS_DENIED);
    touch(1, 1);
    EXPECT_TRUE(log.contains("Warning: Failed to create virtual touch device: 5"));
    EXPECT_TRUE(winsim::input::synthetic_pointer_devices().empty());
  }
  winsim::fail_next("InjectSyntheticPointerInput", ERROR_ACCESS_DENIED);
  // The failed creation left no device, so this event creates it. Its first injection fails, and
  // the second attempt is the one recorded.
  touch(1, 1);
  EXPECT_EQ(1u, injection_count()) << "the retry on the input desktop succeeded";
  EXPECT_EQ(1, winsim::input::synthetic_pointer_failed_injections());

  log_capture_t log;
  // One hundred failures are more than the retries can use up: the total goes from 1 to 5, so this
  // move was tried four times.
  winsim::fail_next("InjectSyntheticPointerInput", ERROR_ACCESS_DENIED, 100);
  touch(3, 1);
  EXPECT_TRUE(log.contains("Warning: Failed to inject virtual touch input: 5")) << log.text();
  EXPECT_EQ(5, winsim::input::synthetic_pointer_failed_injections()) << "a bounded number of desktop switches";
  // The earlier successful down had a refresh pending, so the failure must also have removed that
  // one.
  EXPECT_FALSE(task_pool.next_due()) << "a failed injection schedules no refresh";
  // TearDown still has a context with a device to destroy, so user32 is installed again after the
  // reset.
  winsim::reset_all();
  winsim::input::install_user32(true);
}

TEST_F(touch_pen_touch, missing_entry_points_are_warned) {
  winsim::input::install_user32(false);
  // The fixture's own input was made while the functions existed, so a second one is needed to see
  // them absent.
  auto bare_input = platf::create_input();
  auto bare_context = platf::new_client_input(bare_input.get());
  // Capturing starts after both objects exist, so the warnings come from the events themselves.
  log_capture_t log;
  platf::touch_event(bare_context.get(), port, {1, 0, 1, 0.5f, 0.5f, 0, 0, 0});
  platf::pen_event(bare_context.get(), port, {1, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0});
  EXPECT_TRUE(log.contains("Warning: Touch input requires Windows 10 1809 or later"));
  EXPECT_TRUE(log.contains("Warning: Pen input requires Windows 10 1809 or later"));
}

TEST_F(touch_pen_pen, pressure_tilt_and_flags) {
  struct case_t {
    const char *name;
    std::uint8_t event, tool, buttons, tilt;
    std::uint16_t rotation;
    float pressure;
    UINT32 pen_flags, pen_mask, expected_pressure;
    INT32 tilt_x, tilt_y;
  };
  // The rows run in order on one pen, so tool 0 keeps the eraser of the row before while the
  // barrel flag follows the buttons each time. Tilt 45 at rotation 45 splits evenly between the
  // axes: the arctangent of 0.707 is 35.26, cut to 35, with x negative. Without a rotation the
  // tilt has no direction and is left out, and a tilt of 0xFF counts as not reported. Unlike
  // touch, a pressure of 0 stays 0 and only loses its mask bit.
  const case_t cases[] = {
    {"tilted 45 at rotation 45", 1, 1, 0, 45, 45, 0.5f, 0, PEN_MASK_PRESSURE | PEN_MASK_ROTATION | PEN_MASK_TILT_X | PEN_MASK_TILT_Y, 512, -35, 35},
    {"no rotation ignores the tilt", 3, 1, 0, 45, 0xFFFF, 0.5f, 0, PEN_MASK_PRESSURE, 512, 0, 0},
    {"pressure 0 in contact", 3, 1, 0, 0xFF, 90, 0, 0, PEN_MASK_ROTATION, 0, 0, 0},
    {"eraser with the barrel button", 3, 2, 1, 0xFF, 0xFFFF, 0.25f, PEN_FLAG_ERASER | PEN_FLAG_BARREL, PEN_MASK_PRESSURE, 256, 0, 0},
    {"unknown tool keeps the eraser", 3, 0, 0, 0xFF, 0xFFFF, 0.25f, PEN_FLAG_ERASER, PEN_MASK_PRESSURE, 256, 0, 0},
    {"another tool clears it", 3, 1, 0, 0xFF, 0xFFFF, 0.25f, 0, PEN_MASK_PRESSURE, 256, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pen(c.event, c.tool, c.buttons, c.tilt, c.rotation, c.pressure);
    const auto records = last_injection(PT_PEN);
    ASSERT_EQ(1u, records.size());
    const auto &info = records[0].penInfo;
    EXPECT_EQ(static_cast<DWORD>(PT_PEN), records[0].type);
    EXPECT_EQ(0u, info.pointerInfo.pointerId);
    EXPECT_EQ(c.pen_flags, info.penFlags);
    EXPECT_EQ(c.pen_mask, info.penMask);
    EXPECT_EQ(c.expected_pressure, info.pressure);
    EXPECT_EQ(c.tilt_x, info.tiltX);
    EXPECT_EQ(c.tilt_y, info.tiltY);
  }
}

TEST_F(touch_pen_refresh, contacts_in_range_are_refreshed_every_50_ms_until_the_last_lift) {
  touch(1, 1);
  touch(1, 2);
  run_for(200ms);
  // Two downs plus 200 / 50 = 4 refreshes. One refresh carries both contacts, otherwise there
  // would be eight.
  EXPECT_EQ(2u + 4u, injection_count());
  touch(2, 1);
  run_for(100ms);
  // The first lift is the seventh injection, and the remaining contact brings two more in 100 ms.
  EXPECT_EQ(7u + 2u, injection_count()) << "one contact still down";
  touch(2, 2);
  EXPECT_FALSE(task_pool.next_due()) << "no refresh after the last lift";
  run_for(1s);
  // Only the last lift was added; a whole second passed without a refresh.
  EXPECT_EQ(10u, injection_count());

  pen(0, 1, 0, 0xFF, 0xFFFF);
  run_for(100ms);
  // One hover and two refreshes, so being in range is enough without contact.
  EXPECT_EQ(3u, injection_count(PT_PEN)) << "a hovering pen is refreshed too";
  pen(6, 1, 0, 0xFF, 0xFFFF);
  EXPECT_FALSE(task_pool.next_due()) << "the pen left: the transient update was cleared, nothing in range";
}

TEST_F(touch_pen_refresh, destroying_the_context_stops_refreshes_and_destroys_the_devices) {
  touch(1, 1);
  pen(1, 1, 0, 0xFF, 0xFFFF);
  context.reset();
  EXPECT_FALSE(task_pool.next_due());
  // The simulated user32 keeps destroyed devices in its list, which lets both the touch and the
  // pen device be checked after the context is gone.
  for (const auto &known : winsim::input::synthetic_pointer_devices()) {
    EXPECT_TRUE(known.destroyed);
  }
}
