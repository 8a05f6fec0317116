/**
 * @file src/input/input_packets.h
 * @brief The client input packets as they arrive in the control stream:
 *        the 8-byte header, the kinds and their lengths, and field readers.
 *
 * Offsets count from the packet's first byte, header included. The header's
 * size and the pointer-move and wheel values are big-endian; everything
 * else is little-endian. Readers take a packet already checked to be at
 * least as long as its kind (`input::packet_acceptable`).
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "src/core/byte_order.h"

namespace input {
  using packet_t = std::vector<std::uint8_t>;

  constexpr std::size_t header_length = 8;

  /** Packet kinds, the header's little-endian `magic`. */
  enum packet_magic_e : std::uint32_t {
    KEY_DOWN_EVENT_MAGIC = 0x03,
    KEY_UP_EVENT_MAGIC = 0x04,
    MOUSE_MOVE_ABS_MAGIC = 0x05,
    MOUSE_MOVE_REL_MAGIC_GEN5 = 0x07,
    MOUSE_BUTTON_DOWN_EVENT_MAGIC_GEN5 = 0x08,
    MOUSE_BUTTON_UP_EVENT_MAGIC_GEN5 = 0x09,
    SCROLL_MAGIC_GEN5 = 0x0A,
    MULTI_CONTROLLER_MAGIC_GEN5 = 0x0C,
    UTF8_TEXT_EVENT_MAGIC = 0x17,
    SS_HSCROLL_MAGIC = 0x55000001,
    SS_TOUCH_MAGIC = 0x55000002,
    SS_PEN_MAGIC = 0x55000003,
    SS_CONTROLLER_ARRIVAL_MAGIC = 0x55000004,
    SS_CONTROLLER_TOUCH_MAGIC = 0x55000005,
    SS_CONTROLLER_MOTION_MAGIC = 0x55000006,
    SS_CONTROLLER_BATTERY_MAGIC = 0x55000007,
  };

  /** Length of each fixed-length kind; 0 for the text kind and for kinds not listed. */
  constexpr std::size_t fixed_packet_length(std::uint32_t magic) {
    switch (magic) {
      case KEY_DOWN_EVENT_MAGIC:
      case KEY_UP_EVENT_MAGIC:
      case MOUSE_MOVE_REL_MAGIC_GEN5:
      case SCROLL_MAGIC_GEN5:
        return 12;
      case MOUSE_MOVE_ABS_MAGIC:
        return 18;
      case MOUSE_BUTTON_DOWN_EVENT_MAGIC_GEN5:
      case MOUSE_BUTTON_UP_EVENT_MAGIC_GEN5:
        return 9;
      case MULTI_CONTROLLER_MAGIC_GEN5:
        return 34;
      case SS_HSCROLL_MAGIC:
        return 10;
      case SS_TOUCH_MAGIC:
      case SS_PEN_MAGIC:
        return 36;
      case SS_CONTROLLER_ARRIVAL_MAGIC:
        return 16;
      case SS_CONTROLLER_TOUCH_MAGIC:
        return 28;
      case SS_CONTROLLER_MOTION_MAGIC:
        return 24;
      case SS_CONTROLLER_BATTERY_MAGIC:
        return 11;
      default:
        return 0;
    }
  }

  inline std::uint8_t read_u8(const packet_t &packet, std::size_t offset) {
    return packet[offset];
  }

  inline std::uint16_t read_u16_le(const packet_t &packet, std::size_t offset) {
    return byte_order::load_le16(packet.data() + offset);
  }

  inline std::int16_t read_i16_le(const packet_t &packet, std::size_t offset) {
    return static_cast<std::int16_t>(read_u16_le(packet, offset));
  }

  inline std::int16_t read_i16_be(const packet_t &packet, std::size_t offset) {
    return static_cast<std::int16_t>(byte_order::load_be16(packet.data() + offset));
  }

  inline void write_i16_be(packet_t &packet, std::size_t offset, std::int16_t value) {
    byte_order::store_be16(packet.data() + offset, static_cast<std::uint16_t>(value));
  }

  inline std::uint32_t read_u32_le(const packet_t &packet, std::size_t offset) {
    return byte_order::load_le32(packet.data() + offset);
  }

  inline std::uint32_t read_u32_be(const packet_t &packet, std::size_t offset) {
    return byte_order::load_be32(packet.data() + offset);
  }

  /** An IEEE-754 single stored little-endian. */
  inline float read_f32_le(const packet_t &packet, std::size_t offset) {
    const std::uint32_t bits = read_u32_le(packet, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  /** A unit field (touch position, pressure) into 0.0 to 1.0; a value
   *  that is not a number counts as 0. */
  inline float clamp_unit(float value) {
    return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
  }

  /** The header's `size`: bytes after the size field. */
  inline std::uint32_t packet_size_field(const packet_t &packet) {
    return read_u32_be(packet, 0);
  }

  inline std::uint32_t packet_magic(const packet_t &packet) {
    return read_u32_le(packet, 4);
  }
}  // namespace input
