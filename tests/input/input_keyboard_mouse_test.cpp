/**
 * @file tests/input/input_keyboard_mouse_test.cpp
 * @brief Keyboard and mouse handling on the manual clock: held keys,
 *        synthetic modifiers, key repeat, shortcuts, the delayed left
 *        release, wheel detents, the nudge and the release at session end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/input/input_fixture.h"
#include "tests/support/log_capture.h"

using namespace test_support;
using namespace std::chrono_literals;
using calls_t = std::vector<std::string>;

class input_keyboard: public input_session_test {
protected:
  // The base SetUp must run first: it saves the settings that TearDown restores. A delay of 0
  // turns key repeat off, and the bindings turn the generic modifier codes into others, so a sent
  // 0x10 is recorded as A0.
  void SetUp() override {
    input_session_test::SetUp();
    config::input.key_repeat_delay = 0ms;
    config::input.keybindings = {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
  }
};

// A second press of a held key is swallowed, and so is the release of a key that was never
// pressed.
TEST_F(input_keyboard, a_held_key_is_pressed_and_released_once) {
  send(key_packet(true, 0x41));
  send(key_packet(true, 0x41));
  send(key_packet(false, 0x41));
  EXPECT_EQ(calls_t({"key_event 41 down 00", "key_event 41 up 00"}), calls_now());
  send(key_packet(false, 0x42));
  EXPECT_EQ(calls_t {}, calls_now());
}

// The last packet argument carries the client's modifiers. The synthetic Shift goes out as plain
// 10, not through the binding to A0, and is let go right after the key press, so the key's release
// needs none.
TEST_F(input_keyboard, client_modifiers_the_host_lacks_are_pressed_around_the_key) {
  send(key_packet(true, 0x41, 0, 0x01));
  EXPECT_EQ(calls_t({"key_event 10 down 00", "key_event 41 down 00", "key_event 10 up 00"}), calls_now());
  send(key_packet(false, 0x41, 0, 0x01));
  EXPECT_EQ(calls_t({"key_event 41 up 00"}), calls_now());
  // Shift held on the host through its left-hand binding: no synthetic Shift.
  send(key_packet(true, 0x10));
  send(key_packet(true, 0x42, 0, 0x01));
  EXPECT_EQ(calls_t({"key_event A0 down 00", "key_event 42 down 00"}), calls_now());
  EXPECT_EQ(input::MODIFIER_SHIFT, session->modifier_flags);
}

// With all three modifiers held, 0x71 posts 1 to the switch_display event and 0x4E leaves the
// cursor hidden; neither key reaches the platform. A key without a shortcut, 0x41, is still passed
// on. The base TearDown shows the cursor again.
TEST_F(input_keyboard, ctrl_alt_shift_shortcuts_switch_display_and_cursor) {
  mail::hub = std::make_shared<safe::mail_raw_t>();
  auto switch_display = mail::hub->event<int>("switch_display");
  send(key_packet(true, 0x11));
  send(key_packet(true, 0x12));
  send(key_packet(true, 0x10));
  calls_now();
  send(key_packet(true, 0x71));
  send(key_packet(true, 0x4E));
  EXPECT_EQ(calls_t {}, calls_now());
  EXPECT_TRUE(switch_display->ready());
  EXPECT_EQ(1, *switch_display->pop());
  EXPECT_FALSE(video::show_cursor);
  send(key_packet(true, 0x41));
  EXPECT_EQ(calls_t({"key_event 41 down 00"}), calls_now());
  switch_display.reset();
  mail::hub.reset();
}

TEST_F(input_keyboard, the_newest_held_key_repeats_after_the_delay) {
  config::input.key_repeat_delay = 500ms;
  config::input.key_repeat_period = std::chrono::duration<double> {1 / 24.9};
  send(key_packet(true, 0x41));
  EXPECT_EQ(calls_t({"key_event 41 down 00"}), calls_now());
  run_for(499ms);
  EXPECT_EQ(calls_t {}, take_platform_calls());
  run_for(1ms);
  EXPECT_EQ(calls_t({"key_event 41 down 00"}), take_platform_calls());
  // The period is 1 / 24.9 s, about 40.2 ms, so 41 ms holds exactly one repeat; the second would
  // come at about 80.3 ms.
  run_for(41ms);
  EXPECT_EQ(calls_t({"key_event 41 down 00"}), take_platform_calls());
  // B takes over the repeat.
  send(key_packet(true, 0x42));
  // Only B's own press is recorded here. A's next repeat would have fallen inside these 499 ms, so
  // this also shows that A has stopped.
  run_for(499ms);
  EXPECT_EQ(calls_t({"key_event 42 down 00"}), take_platform_calls());
  run_for(1ms);
  EXPECT_EQ(calls_t({"key_event 42 down 00"}), take_platform_calls());
  send(key_packet(false, 0x42));
  // A is still held, but its repeat does not resume once B is released.
  run_for(1s);
  EXPECT_EQ(calls_t({"key_event 42 up 00"}), take_platform_calls());
}

TEST_F(input_keyboard, no_repeat_without_a_delay) {
  send(key_packet(true, 0x41));
  run_for(5s);
  EXPECT_EQ(calls_t({"key_event 41 down 00"}), take_platform_calls());
}

TEST_F(input_keyboard, text_reaches_the_platform_whole) {
  // The letter t is no hex digit, so it ends the escape before it; a letter from a to f there
  // would be read as part of the escape.
  send(text_packet("\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(calls_t({"text_event \xC3\xA9t\xC3\xA9"}), calls_now());
}

class input_mouse: public input_session_test {
protected:
  // A one-to-one port: client and desktop sizes match and both factors are 1, so an absolute
  // position such as 960, 540 reaches the platform unchanged.
  void set_touch_port() {
    input::touch_port_t port {};
    port.width = 1920;
    port.height = 1080;
    port.desktop_width = 1920;
    port.desktop_height = 1080;
    port.client_to_display = 1;
    port.logical_factor = 1;
    session->touch_port_event->set(port);
  }
};

// Distances add up until a full 120 is reached: 60 + 60 sends one detent. Sideways, -50 - 80 =
// -130 sends -120 and keeps -10 for the next packet.
TEST_F(input_mouse, wheel_detents_collect_without_high_resolution_scrolling) {
  config::input.high_resolution_scrolling = false;
  send(scroll_packet(60));
  EXPECT_EQ(calls_t {}, calls_now());
  send(scroll_packet(60));
  EXPECT_EQ(calls_t({"mouse_scroll 120"}), calls_now());
  send(hscroll_packet(-50));
  calls_now();
  send(hscroll_packet(-80));
  EXPECT_EQ(calls_t({"mouse_hscroll -120"}), calls_now());
  EXPECT_EQ(-10, session->hscroll_remainder);
}

// After an absolute move the left release is held back on a timer, so the first check sees only
// the press. The clock stands still until the 9 ms and 1 ms steps, which together reach the 10 ms.
TEST_F(input_mouse, absolute_left_tap_releases_ten_milliseconds_later) {
  set_touch_port();
  send(abs_move_packet(960, 540, 1920, 1080));
  send(button_packet(true, 1));
  send(button_packet(false, 1));
  EXPECT_EQ(calls_t({"mouse_move_abs 1920x1080+0+0 960 540", "mouse_button 1 down"}), calls_now());
  // A right press inside the 10 ms is a whole right click.
  send(button_packet(true, 3));
  EXPECT_EQ(calls_t({"mouse_button 3 down", "mouse_button 3 up"}), calls_now());
  run_for(9ms);
  EXPECT_EQ(calls_t {}, take_platform_calls());
  run_for(1ms);
  EXPECT_EQ(calls_t({"mouse_button 1 up"}), take_platform_calls());
  EXPECT_EQ(input::left_release_enabled, session->left_release);
}

// The relative move is what makes the difference: the same press and release after an absolute
// move would be delayed.
TEST_F(input_mouse, left_release_is_immediate_after_a_relative_move) {
  send(rel_move_packet(1, 0));
  send(button_packet(true, 1));
  send(button_packet(false, 1));
  EXPECT_EQ(calls_t({"mouse_move_rel 1 0", "mouse_button 1 down", "mouse_button 1 up"}), calls_now());
}

TEST_F(input_mouse, view_sizes_of_zero_or_below_are_refused_with_a_warning) {
  // With a valid port in place, the view size is the only thing wrong with these moves.
  set_touch_port();
  for (auto [width, height] : {std::pair<std::int16_t, std::int16_t> {0, 1080}, {1920, 0}, {-1, 1080}, {1920, -5}}) {
    log_capture_t log;
    send(abs_move_packet(1, 1, width, height));
    EXPECT_EQ(calls_t {}, calls_now());
    EXPECT_TRUE(log.contains("Warning: Moonlight passed invalid dimensions"));
  }
}

// The two moves cancel out, so the pointer ends where it began. SetUp has already used up the
// nudge of the fixture's session, so the calls here belong to the second one.
TEST_F(input_mouse, the_nudge_runs_100ms_after_alloc_even_with_the_mouse_off) {
  config::input.mouse = false;
  auto second = input::alloc(mail);
  run_for(99ms);
  EXPECT_EQ(calls_t {}, take_platform_calls());
  run_for(1ms);
  EXPECT_EQ(calls_t({"mouse_move_rel 1 1", "mouse_move_rel -1 -1"}), take_platform_calls());
  second.reset();
  take_platform_calls();
}

// Button 5 is held too, but the reset sends no release for it. The second reset sends nothing, as
// the first has cleared the held state.
TEST_F(input_mouse, session_end_releases_held_keys_and_buttons_one_to_four_once) {
  config::input.key_repeat_delay = 0ms;
  send(button_packet(true, 2));
  send(button_packet(true, 4));
  send(button_packet(true, 5));
  send(key_packet(true, 0x41));
  calls_now();
  input::reset(session);
  EXPECT_EQ(calls_t({"mouse_button 2 up", "mouse_button 4 up", "key_event 41 up 00"}), calls_now());
  input::reset(session);
  EXPECT_EQ(calls_t {}, calls_now());
}

TEST_F(input_mouse, session_end_cancels_the_pending_key_repeat) {
  config::input.key_repeat_delay = 500ms;
  send(key_packet(true, 0x41));
  calls_now();
  input::reset(session);
  // Runs well past the 500 ms at which the first repeat was due.
  run_for(2s);
  EXPECT_EQ(calls_t({"key_event 41 up 00"}), take_platform_calls());
}

class input_touch: public input_session_test {};

// The logical size is multiplied by client_to_display, 1920 x 2 by 1080 x 2, while the offset of
// 1920 is used as it stands. The touch position stays a fraction of that area.
TEST_F(input_touch, a_touch_maps_through_the_logical_port) {
  input::touch_port_t port {};
  port.offset_x = 1920;
  port.width = 1920;
  port.height = 1080;
  port.desktop_width = 5760;
  port.desktop_height = 2160;
  port.client_to_display = 2;
  port.logical_factor = 1;
  session->touch_port_event->set(port);
  send(touch_packet(1, 7, 0.5f, 0.5f));
  EXPECT_EQ(calls_t({"touch_event 3840x2160+1920+0 1 7 0.5 0.5"}), calls_now());
  // A coordinate that is not a number counts as 0.
  send(touch_packet(3, 7, std::numeric_limits<float>::quiet_NaN(), 0.5f));
  EXPECT_EQ(calls_t({"touch_event 3840x2160+1920+0 3 7 0 0.5"}), calls_now());
}

// The first touch is dropped because no port has been set on the session yet.
TEST_F(input_touch, nothing_before_the_first_geometry_or_with_the_mouse_off) {
  send(touch_packet(1, 7, 0.5f, 0.5f));
  EXPECT_EQ(calls_t {}, calls_now());
  config::input.mouse = false;
  session->touch_port_event->set(input::touch_port_t {});
  send(touch_packet(1, 7, 0.5f, 0.5f));
  EXPECT_EQ(calls_t {}, calls_now());
}

// The angle is in degrees and the scale is given as x, y. At 90 the major axis takes the y factor,
// 100 x 0.5 = 50, and the minor axis the x factor, 40 x 1 = 40. A minor axis of 0 takes the major
// value, so {30, 0} gives 30 for both.
TEST(input_contact_area, scaled_along_the_rotation) {
  auto [major, minor] = input::scale_contact_area({100, 40}, 0, {0.5f, 0.5f});
  EXPECT_FLOAT_EQ(50, major);
  EXPECT_FLOAT_EQ(20, minor);
  std::tie(major, minor) = input::scale_contact_area({100, 40}, 90, {1, 0.5f});
  EXPECT_NEAR(50, major, 1e-3);
  EXPECT_NEAR(40, minor, 1e-3);
  std::tie(major, minor) = input::scale_contact_area({30, 0}, 0, {1, 1});
  EXPECT_FLOAT_EQ(30, minor);
}
