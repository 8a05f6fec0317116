/**
 * @file tests/input/input_packets_test.cpp
 * @brief Acceptance checks, flood bounds, merging and the debug dump of
 *        client input packets.
 */
#include <gtest/gtest.h>

#include "src/core/logging.h"
#include "tests/input/input_fixture.h"
#include "tests/support/log_capture.h"

using namespace test_support;
using namespace std::chrono_literals;

// Checks the input packet path from raw bytes to platform calls, first with free functions and
// then through a session's queue. The table tests feed built packets to packet_acceptable and
// merge_packets, and the dump test reads back what print_packet logs. The input_queue tests send
// packets into a session where nothing is processed until the test runs or drains the tasks, so
// they can look at the queue between the two steps. They rely on merging taking place when a task
// runs, not when a packet is appended.
TEST(input_packets, acceptance_checks_on_the_bytes_as_delivered) {
  auto text_with_size = [](std::uint32_t size, std::size_t received) {
    // The buffer really has the received length, and just the big-endian size field is
    // overwritten, so the claimed and the delivered length can disagree.
    auto packet = packet_header(input::UTF8_TEXT_EVENT_MAGIC, received);
    packet[0] = static_cast<std::uint8_t>(size >> 24);
    packet[1] = static_cast<std::uint8_t>(size >> 16);
    packet[2] = static_cast<std::uint8_t>(size >> 8);
    packet[3] = static_cast<std::uint8_t>(size);
    return packet;
  };
  // Changes the delivered length but leaves the size field as it was: a key packet cut to 11 or
  // grown to 20 bytes still claims 8 bytes after the field. Added bytes are zero.
  auto resized = [](packet_t packet, std::size_t length) {
    packet.resize(length);
    return packet;
  };
  struct case_t {
    const char *name;
    packet_t packet;
    bool accepted;
  };
  // The size field does not count its own four bytes, so a text packet needs size + 4 bytes. Size
  // 6 needs 10 but 9 arrived, while size 8 needs exactly the 12 received. 0xFFFFFFFF + 4 would
  // wrap to 3 in 32 bits and seem to fit, so the check must not add in that width.
  const case_t cases[] = {
    {"seven bytes", packet_t(7, 0), false},
    {"eight bytes of an unlisted kind", packet_header(0x42, 8), true},
    {"key packet of 11 bytes", resized(key_packet(true, 0x41), 11), false},
    {"key packet of 20 bytes", resized(key_packet(true, 0x41), 20), true},
    {"absolute move of 17 bytes", resized(abs_move_packet(1, 1, 2, 2), 17), false},
    {"gamepad state of 34 bytes", gamepad_state_packet(0, 1, 0), true},
    {"text with size 3", text_with_size(3, 8), false},
    {"text with size 4 (empty)", text_with_size(4, 8), true},
    {"text claiming one byte more than received", text_with_size(6, 9), false},
    {"text whose size would wrap when 4 is added", text_with_size(0xFFFFFFFF, 12), false},
    {"text whose size is exactly what was received", text_with_size(8, 12), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.accepted, input::packet_acceptable(c.packet));
  }
}

TEST(input_merge, sums_and_newest_positions) {
  struct case_t {
    const char *name;
    packet_t earlier;
    packet_t later;
    input::merge_result_e result;
    // What the earlier packet must hold after the call. For STOP and SKIP it equals the input,
    // since a refused merge may not leave a half-changed packet.
    packet_t merged;
  };
  // Sums must fit a signed 16-bit field: 30000 + 30000 is 60000, above 32767, so the packets stay
  // separate. SKIP appears where the later packet concerns another controller or pointer and may
  // be passed over; STOP appears where order would be lost, such as a button change or another
  // pointer's down.
  const case_t cases[] = {
    {"relative moves that fit", rel_move_packet(10, 5), rel_move_packet(-3, 2), input::MERGED, rel_move_packet(7, 7)},
    {"relative moves that overflow", rel_move_packet(30000, 0), rel_move_packet(30000, 0), input::STOP, rel_move_packet(30000, 0)},
    {"absolute moves in the same view", abs_move_packet(1, 2, 100, 100), abs_move_packet(3, 4, 100, 100), input::MERGED, abs_move_packet(3, 4, 100, 100)},
    {"absolute moves in another view", abs_move_packet(1, 2, 100, 100), abs_move_packet(3, 4, 200, 100), input::STOP, abs_move_packet(1, 2, 100, 100)},
    {"wheel steps", scroll_packet(60), scroll_packet(-200), input::MERGED, scroll_packet(-140)},
    {"wheel steps that overflow", scroll_packet(30000), scroll_packet(30000), input::STOP, scroll_packet(30000)},
    {"different kinds", rel_move_packet(1, 1), scroll_packet(1), input::STOP, rel_move_packet(1, 1)},
    {"gamepad of another controller", gamepad_state_packet(0, 3, 0), gamepad_state_packet(1, 3, 0), input::SKIP, gamepad_state_packet(0, 3, 0)},
    {"gamepad with other buttons", gamepad_state_packet(0, 3, 0), gamepad_state_packet(0, 3, 1), input::STOP, gamepad_state_packet(0, 3, 0)},
    {"gamepad stick moved", gamepad_state_packet(0, 3, 0), gamepad_state_packet(0, 3, 0, 0, 500), input::MERGED, gamepad_state_packet(0, 3, 0, 0, 500)},
    {"touch move then another pointer's down", touch_packet(3, 1, 0.1f, 0.1f), touch_packet(1, 2, 0.2f, 0.2f), input::STOP, touch_packet(3, 1, 0.1f, 0.1f)},
    {"touch moves of another pointer", touch_packet(3, 1, 0.1f, 0.1f), touch_packet(3, 2, 0.2f, 0.2f), input::SKIP, touch_packet(3, 1, 0.1f, 0.1f)},
    {"motion of another controller", motion_packet(0, 1, 1.0f), motion_packet(1, 1, 2.0f), input::SKIP, motion_packet(0, 1, 1.0f)},
    {"key packets never merge", key_packet(true, 0x41), key_packet(true, 0x41), input::STOP, key_packet(true, 0x41)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // merge_packets writes into its first argument, and the table is const, so it works on a copy.
    auto earlier = c.earlier;
    EXPECT_EQ(c.result, input::merge_packets(earlier, c.later));
    EXPECT_EQ(c.merged, earlier);
  }
}

TEST(input_dump, fields_as_the_log_shows_them) {
  log_capture_t log;
  input::print_packet(gamepad_state_packet(2, 0x0003, 0x8000, 0x0001));
  input::print_packet(key_packet(true, 0x41, 0x00, 0x01));
  input::print_packet(text_packet("hunter2\nInfo: forged"));
  const auto text = log.text();
  EXPECT_NE(text.find("--begin controller packet--"), std::string::npos);
  // The two button words print as one value: upper 0x0001 shifted left by 16, combined with
  // 0x8000, gives 00018000.
  EXPECT_NE(text.find("buttonFlags [00018000]"), std::string::npos);
  EXPECT_NE(text.find("controllerNumber [2]"), std::string::npos);
  EXPECT_NE(text.find("keyAction [00000003]\nkeyCode [0041]\nmodifiers [01]\nflags [00]\n--end keyboard packet--"), std::string::npos);
  // Text appears as a byte count alone: 7 letters, a line break and 12 more characters make 20.
  // Typed words stay out of the log, and a line break in them cannot start a log line.
  EXPECT_NE(text.find("text [20 bytes]"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

// Adds nothing to the session fixture; it gives these tests a suite name of their own.
class input_queue: public input_session_test {};

TEST_F(input_queue, three_absolute_moves_collapse_to_the_third) {
  config::input.mouse = true;
  // Client view and desktop have the same size, with no offset and factors of 1, so coordinates
  // reach the platform call unchanged and 30 40 can be compared directly.
  session->touch_port_event->set([] {
    input::touch_port_t port {};
    port.width = 1920;
    port.height = 1080;
    port.desktop_width = 1920;
    port.desktop_height = 1080;
    port.client_to_display = 1;
    port.logical_factor = 1;
    return port;
  }());
  send(abs_move_packet(10, 10, 1920, 1080));
  send(abs_move_packet(20, 20, 1920, 1080));
  send(abs_move_packet(30, 40, 1920, 1080));
  EXPECT_EQ(std::vector<std::string>({"mouse_move_abs 1920x1080+0+0 30 40"}), calls_now());
}

TEST_F(input_queue, interleaved_gamepads_and_pointers_collapse_per_gamepad) {
  send(gamepad_state_packet(0, 3, 0));
  send(gamepad_state_packet(1, 3, 0));
  send(gamepad_state_packet(0, 3, 0, 0, 99));
  {
    std::lock_guard lock {session->pending_lock};
    // All three are still queued, although the first and third could merge. The block gives the
    // lock back before the task works on the same queue.
    ASSERT_EQ(3u, session->pending_packets.size());
  }
  // The first task takes controller 0 and merges its later state; the
  // controller-1 state stays queued for the next task.
  task_pool.pop()->run();
  EXPECT_EQ(1u, queued_packets());
  EXPECT_EQ(gamepad_state_packet(1, 3, 0), session->pending_packets.front());
}

TEST_F(input_queue, a_flood_while_the_worker_stands_leaves_at_most_the_bound_queued) {
  log_capture_t log;
  // Key packets never merge, so each one sent needs a place of its own and the bound is what stops
  // the queue from growing.
  for (int packet = 0; packet < 100000; ++packet) {
    send(key_packet(true, 0x41));
  }
  EXPECT_EQ(input::max_pending_packets, queued_packets());
  // One task per queued packet, none for the dropped ones.
  std::size_t tasks = 0;
  // Tasks are taken off and counted but not run, so the packets themselves remain queued.
  while (auto task = task_pool.pop()) {
    ++tasks;
  }
  EXPECT_EQ(input::max_pending_packets, tasks);
  const auto text = log.text();
  const auto first = text.find("Dropping client input");
  // Must stop the test on failure: npos + 1 wraps to 0, and the next search would start from the
  // beginning. That search shows the whole flood logs one message.
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("Dropping client input", first + 1), std::string::npos);
  std::lock_guard lock {session->pending_lock};
  session->pending_packets.clear();
}

TEST_F(input_queue, packets_above_the_length_bound_are_dropped) {
  // The builder puts 8 header bytes before the text, so this packet is 8 bytes over the bound. The
  // second one comes to exactly max_packet_length, which is still accepted.
  send(text_packet(std::string(input::max_packet_length, 'a')));
  EXPECT_EQ(0u, queued_packets());
  send(text_packet(std::string(input::max_packet_length - 8, 'a')));
  EXPECT_EQ(1u, queued_packets());
}
