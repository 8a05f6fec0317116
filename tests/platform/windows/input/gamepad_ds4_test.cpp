/**
 * @file tests/platform/windows/input/gamepad_ds4_test.cpp
 * @brief The DualShock 4's motion sensors, battery and touchpad, read back
 *        from the reports the substitute's bus recorded.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/platform/windows/input/gamepad_fixture.h"
#include "tests/support/log_capture.h"

using namespace test_support;

namespace {
  // Attaches one DualShock 4 at global index 2 for every test. The helpers address that same
  // index, so their events would miss the pad if the two numbers differed.
  class gamepad_ds4: public gamepad_platform_test {
  protected:
    void SetUp() override {
      gamepad_platform_test::SetUp();
      // The base SetUp has to run first, because attaching uses the input object and the feedback
      // queue that it makes.
      ASSERT_EQ(0, attach(2, 0, {2, 0x38, 0}));
    }

    std::size_t report_count() {
      return last_target().reports.size();
    }

    void motion(std::uint8_t sensor, float x, float y, float z) {
      platf::gamepad_motion_event(input.get(), {{2, 0}, sensor, x, y, z});
    }

    void touch(std::uint8_t event, std::uint32_t pointer, float x = 0, float y = 0) {
      platf::gamepad_touch_event(input.get(), {{2, 0}, event, pointer, x, y, 0});
    }
  };

  constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();
  constexpr float infinity = std::numeric_limits<float>::infinity();
}  // namespace

// The expected numbers include calibration. A zero on the accelerometer gives -293, -41 and -499
// on the three axes, not 0, while 9.80665 on y gives 8032. NaN counts as 0 and so lands on the
// same offsets, and results beyond 16 bits stop at 32767 or -32768.
TEST_F(gamepad_ds4, motion_is_converted_calibrated_and_clamped) {
  struct case_t {
    const char *name;
    std::uint8_t sensor;
    float x, y, z;
    std::size_t offset;
    std::int16_t expected[3];
  };
  const case_t cases[] = {
    {"accelerometer lying still", 1, 0, 9.80665f, 0, 18, {-293, 8032, -499}},
    {"accelerometer 100 m/s² clamps", 1, 100, 0, 0, 18, {32767, -41, -499}},
    {"accelerometer -100 m/s² clamps", 1, -100, 0, 0, 18, {-32768, -41, -499}},
    {"accelerometer NaN and infinities", 1, not_a_number, infinity, -infinity, 18, {-293, 32767, -32768}},
    {"gyroscope still", 2, 0, 0, 0, 12, {1, 0, 0}},
    {"gyroscope huge", 2, 1e30f, -1e30f, not_a_number, 12, {32767, -32768, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    motion(c.sensor, c.x, c.y, c.z);
    const auto report = last_report();
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // Each axis takes two bytes, so the accelerometer's values lie at 18, 20 and 22 and the
      // gyroscope's at 12, 14 and 16.
      EXPECT_EQ(c.expected[axis], short_at(report, c.offset + 2 * axis)) << "axis " << axis;
    }
  }
  const auto before = report_count();
  motion(3, 1, 1, 1);
  EXPECT_EQ(before + 1, report_count()) << "an unknown sensor changes nothing but is still sent";
}

TEST_F(gamepad_ds4, battery_states_and_percentages) {
  struct case_t {
    const char *name;
    std::uint8_t state, percentage;
    std::uint8_t byte29, byte11;
  };
  // The cases share one pad, so their order matters. Byte 11 is the percentage scaled to 255 and
  // cut: 50 gives 127, 30 gives 76. A percentage of 255 means no reading: state 1 then keeps the
  // 204 from the case before, while state 5 sets 255. Discharging takes 0x1F to 0x0F, and as 15 is
  // above 10, the level becomes 5.
  const case_t cases[] = {
    {"charging 50 % from the initial 0x1A", 3, 50, 0x15, 127},
    {"state 5 without reading", 5, 255, 0x1B, 255},
    {"state 5 with 80 %", 5, 80, 0x1B, 204},
    {"state 1", 1, 255, 0x1F, 204},
    {"discharging drops the cable, a level above 10 becomes 5", 2, 30, 0x05, 76},
    {"unknown state leaves byte 29", 9, 100, 0x05, 255},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    platf::gamepad_battery_event(input.get(), {{2, 0}, c.state, c.percentage});
    const auto report = last_report();
    EXPECT_EQ(c.byte29, report[29]);
    EXPECT_EQ(c.byte11, report[11]);
  }
}

TEST_F(gamepad_ds4, touchpad_contacts_positions_and_bookkeeping) {
  touch(1, 100, 1.0f, 1.0f);
  auto report = last_report();
  // The position is packed as two 12-bit numbers: 1920 is 0x780 and 943 is 0x3AF, which gives 80,
  // F7, 3A. The closing 0x80 is the second contact, whose set top bit means not touching.
  EXPECT_EQ((bytes_t {1, 0x01, 0x80, 0xF7, 0x3A, 0x80}), bytes_t(report.begin() + 33, report.begin() + 39)) << "counter, contact 0 tracking 1 and (1920, 943)";

  touch(1, 200, 0.5f, 0.5f);
  report = last_report();
  // The second contact also starts at 1, so each contact counts its own tracking numbers.
  EXPECT_EQ(0x01, report[38]) << "the second contact is touching";

  {
    log_capture_t log;
    const auto before = report_count();
    // Pointers 100 and 200 hold both contacts, so a third finds none free and is dropped with a
    // warning.
    touch(1, 300);
    EXPECT_TRUE(log.contains("Warning: No more free pointer indices! Did the client miss an touch up event?"));
    EXPECT_EQ(before, report_count()) << "nothing is sent";
  }

  touch(2, 100);
  report = last_report();
  EXPECT_EQ(0x81, report[34]) << "lifted, tracking number kept";

  struct case_t {
    const char *name;
    std::uint8_t event;
    std::uint32_t pointer;
    const char *warning;
  };
  const case_t refused[] = {
    {"up for a pointer never seen", 2, 999, "Warning: Pointer ID not found! Did the client miss a touch down event?"},
    {"hover of a known pointer", 0, 200, "Warning: Unsupported touch event for gamepad: 0"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    log_capture_t log;
    const auto before = report_count();
    touch(c.event, c.pointer);
    EXPECT_TRUE(log.contains(c.warning)) << log.text();
    EXPECT_EQ(before, report_count());
  }

  // This event lifts both contacts whatever the pointer id. Only the top bit is compared, since
  // the tracking numbers do not matter here.
  touch(7, 0);
  report = last_report();
  EXPECT_EQ(0x80, report[34] & 0x80);
  EXPECT_EQ(0x80, report[38] & 0x80);
  touch(1, 5, not_a_number, infinity);
  report = last_report();
  EXPECT_EQ((bytes_t {0x00, 0xF0, 0x3A}), bytes_t(report.begin() + 35, report.begin() + 38)) << "NaN counts as 0, infinity as 1";
}

// The tracking number has the seven bits below the touch bit. Starting from 0, the 128 presses run
// through 1 to 127 and back to 0, so the next press shows 1. The second loop's 126 presses reach
// 127, and the last press wraps to 0 again.
TEST_F(gamepad_ds4, tracking_number_wraps_after_127) {
  for (int press = 0; press < 128; ++press) {
    touch(1, 1);
    touch(2, 1);
  }
  touch(1, 1);
  EXPECT_EQ(0x01, last_report()[34]);
  touch(2, 1);
  for (int press = 1; press < 127; ++press) {
    touch(1, 1);
    touch(2, 1);
  }
  touch(1, 1);
  EXPECT_EQ(0x00, last_report()[34]) << "tracking number 0 again, and touching";
}

TEST_F(gamepad_ds4, extras_do_nothing_for_an_xbox_360_or_an_empty_slot) {
  // The Xbox 360 pad is now the newest target, so the final check looks at its reports. Index 9
  // has no pad and -1 is outside the slots; both events must be ignored.
  ASSERT_EQ(0, attach(4, 1, {1, 0, 0}));
  platf::gamepad_motion_event(input.get(), {{4, 1}, 1, 1, 2, 3});
  platf::gamepad_battery_event(input.get(), {{4, 1}, 1, 50});
  platf::gamepad_touch_event(input.get(), {{4, 1}, 1, 1, 0.5f, 0.5f, 1});
  platf::gamepad_motion_event(input.get(), {{9, 1}, 1, 1, 2, 3});
  platf::gamepad_motion_event(input.get(), {{-1, 1}, 1, 1, 2, 3});
  EXPECT_TRUE(last_target().reports.empty());
}
