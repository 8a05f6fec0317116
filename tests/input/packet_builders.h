/**
 * @file tests/input/packet_builders.h
 * @brief Client input packets as a client sends them, byte for byte.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "src/input/input_packets.h"

namespace test_support {
  using input::packet_t;

  /** A packet of `length` bytes with the header filled in: size = length - 4. */
  inline packet_t packet_header(std::uint32_t magic, std::size_t length) {
    // Zero-filled, so bytes a builder does not set are sent as zero. The length must be at least
    // 8, because the header is written without a check and length - 4 would wrap below 4.
    packet_t packet(length, 0);
    const auto size = static_cast<std::uint32_t>(length - 4);
    // The size goes out with its high byte first, while the magic below goes out with its low byte
    // first. A 12-byte packet of kind 0x42 starts 00 00 00 08 42 00 00 00.
    packet[0] = static_cast<std::uint8_t>(size >> 24);
    packet[1] = static_cast<std::uint8_t>(size >> 16);
    packet[2] = static_cast<std::uint8_t>(size >> 8);
    packet[3] = static_cast<std::uint8_t>(size);
    for (int index = 0; index < 4; ++index) {
      packet[4 + index] = static_cast<std::uint8_t>(magic >> (8 * index));
    }
    return packet;
  }

  inline void put_u16_le(packet_t &packet, std::size_t offset, std::uint16_t value) {
    // Low byte first: 0x0041 becomes 41 00. The offset is not checked, so both bytes must lie
    // inside the packet.
    packet[offset] = static_cast<std::uint8_t>(value);
    packet[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  }

  inline void put_u32_le(packet_t &packet, std::size_t offset, std::uint32_t value) {
    // Needs four bytes from the offset on, again unchecked.
    for (int index = 0; index < 4; ++index) {
      packet[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
    }
  }

  inline void put_f32_le(packet_t &packet, std::size_t offset, float value) {
    std::uint32_t bits;
    // Copies the bit pattern instead of converting the number; reading the float through an
    // integer pointer would be undefined. 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
    std::memcpy(&bits, &value, sizeof bits);
    put_u32_le(packet, offset, bits);
  }

  // The flags come before the modifiers, both in the parameters and in the bytes. The key code
  // between them starts at the odd offset 9, so it cannot be read as an aligned 16-bit value.
  inline packet_t key_packet(bool down, std::uint16_t key_code, std::uint8_t flags = 0, std::uint8_t modifiers = 0) {
    auto packet = packet_header(down ? input::KEY_DOWN_EVENT_MAGIC : input::KEY_UP_EVENT_MAGIC, 12);
    packet[8] = flags;
    put_u16_le(packet, 9, key_code);
    packet[11] = modifiers;
    return packet;
  }

  inline packet_t rel_move_packet(std::int16_t delta_x, std::int16_t delta_y) {
    auto packet = packet_header(input::MOUSE_MOVE_REL_MAGIC_GEN5, 12);
    // Mouse and wheel amounts are big-endian, unlike the key code and the gamepad fields.
    input::write_i16_be(packet, 8, delta_x);
    input::write_i16_be(packet, 10, delta_y);
    return packet;
  }

  inline packet_t abs_move_packet(std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height) {
    auto packet = packet_header(input::MOUSE_MOVE_ABS_MAGIC, 18);
    input::write_i16_be(packet, 8, x);
    input::write_i16_be(packet, 10, y);
    // Bytes 12 and 13, between the position and the view size, stay zero.
    input::write_i16_be(packet, 14, width);
    input::write_i16_be(packet, 16, height);
    return packet;
  }

  inline packet_t button_packet(bool down, std::uint8_t button) {
    auto packet = packet_header(down ? input::MOUSE_BUTTON_DOWN_EVENT_MAGIC_GEN5 : input::MOUSE_BUTTON_UP_EVENT_MAGIC_GEN5, 9);
    packet[8] = button;
    return packet;
  }

  inline packet_t scroll_packet(std::int16_t amount) {
    auto packet = packet_header(input::SCROLL_MAGIC_GEN5, 12);
    input::write_i16_be(packet, 8, amount);
    // The amount is sent twice, and a merge has to update both copies: 60 and -200 must give the
    // same bytes as scroll_packet(-140).
    input::write_i16_be(packet, 10, amount);
    return packet;
  }

  inline packet_t hscroll_packet(std::int16_t amount) {
    // Carries its amount once, so it is two bytes shorter than the vertical wheel packet.
    auto packet = packet_header(input::SS_HSCROLL_MAGIC, 10);
    input::write_i16_be(packet, 8, amount);
    return packet;
  }

  inline packet_t text_packet(const std::string &text) {
    // The size field becomes 4 plus the text length, and no terminating zero is sent. Empty text
    // gives size 4, the smallest that packet_acceptable takes.
    auto packet = packet_header(input::UTF8_TEXT_EVENT_MAGIC, 8 + text.size());
    std::memcpy(packet.data() + 8, text.data(), text.size());
    return packet;
  }

  // The buttons are split into two 16-bit words, at offsets 16 and 30. Fields without a parameter,
  // such as those between the buttons and the left stick, stay zero.
  inline packet_t gamepad_state_packet(std::int16_t controller, std::uint16_t mask, std::uint16_t buttons, std::uint16_t upper_buttons = 0, std::int16_t left_stick_x = 0) {
    auto packet = packet_header(input::MULTI_CONTROLLER_MAGIC_GEN5, 34);
    put_u16_le(packet, 10, static_cast<std::uint16_t>(controller));
    put_u16_le(packet, 12, mask);
    put_u16_le(packet, 16, buttons);
    put_u16_le(packet, 20, static_cast<std::uint16_t>(left_stick_x));
    put_u16_le(packet, 30, upper_buttons);
    return packet;
  }

  inline packet_t touch_packet(std::uint8_t event_type, std::uint32_t pointer_id, float x, float y) {
    auto packet = packet_header(input::SS_TOUCH_MAGIC, 36);
    packet[8] = event_type;
    // These two bytes are FF FF in every touch packet built here; byte 9 and bytes 24 to 35 stay
    // zero.
    put_u16_le(packet, 10, 0xFFFF);
    put_u32_le(packet, 12, pointer_id);
    put_f32_le(packet, 16, x);
    put_f32_le(packet, 20, y);
    return packet;
  }

  inline packet_t motion_packet(std::uint8_t controller, std::uint8_t motion_type, float x) {
    auto packet = packet_header(input::SS_CONTROLLER_MOTION_MAGIC, 24);
    packet[8] = controller;
    packet[9] = motion_type;
    // Only the first of the values is set; bytes 16 to 23 stay zero.
    put_f32_le(packet, 12, x);
    return packet;
  }

  inline packet_t arrival_packet(std::uint8_t controller, std::uint8_t type, std::uint16_t capabilities = 0, std::uint32_t supported_buttons = 0) {
    auto packet = packet_header(input::SS_CONTROLLER_ARRIVAL_MAGIC, 16);
    packet[8] = controller;
    packet[9] = type;
    put_u16_le(packet, 10, capabilities);
    put_u32_le(packet, 12, supported_buttons);
    return packet;
  }

  inline packet_t gamepad_touch_packet(std::uint8_t controller, std::uint8_t event_type, std::uint32_t pointer_id, float x, float y, float pressure) {
    auto packet = packet_header(input::SS_CONTROLLER_TOUCH_MAGIC, 28);
    // The controller takes offset 8 and moves the event type to 9, where touch_packet has the
    // event type at 8. The pointer id and position keep the same offsets in both.
    packet[8] = controller;
    packet[9] = event_type;
    put_u32_le(packet, 12, pointer_id);
    put_f32_le(packet, 16, x);
    put_f32_le(packet, 20, y);
    put_f32_le(packet, 24, pressure);
    return packet;
  }

  inline packet_t battery_packet(std::uint8_t controller, std::uint8_t state, std::uint8_t percentage) {
    auto packet = packet_header(input::SS_CONTROLLER_BATTERY_MAGIC, 11);
    packet[8] = controller;
    packet[9] = state;
    packet[10] = percentage;
    return packet;
  }
}  // namespace test_support
