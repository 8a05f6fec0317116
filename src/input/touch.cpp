/**
 * @file src/input/touch.cpp
 * @brief Mapping absolute client positions onto the desktop through the
 *        session's touch port, and the touch and pen packets.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/core/logging.h"
#include "src/input/input_handlers.h"

namespace input {
  namespace {
    constexpr float client_range = 65535.0f;
    constexpr std::uint16_t rotation_not_reported = 0xFFFF;
    constexpr int full_turn_degrees = 360;

    // Takes a new port only when one is waiting and otherwise keeps the current one. An empty
    // result from pop resets the session to a default port.
    void refresh_touch_port(input_t &input) {
      if (!input.touch_port_event || !input.touch_port_event->ready()) {
        return;
      }
      auto port = input.touch_port_event->pop();
      input.touch_port = port ? *port : touch_port_t {};
    }

    // 450 becomes 90. The marker for an unreported rotation is kept, because 65535 % 360 would
    // turn it into a plausible 15 degrees.
    std::uint16_t normalised_rotation(std::uint16_t rotation) {
      return rotation == rotation_not_reported ? rotation : static_cast<std::uint16_t>(rotation % full_turn_degrees);
    }

    /** The steps touch and pen share: the contact's port, its relative position and scaled area. */
    struct mapped_contact_t {
      platf::touch_port_t port;
      std::pair<float, float> point;
      std::pair<float, float> area;
    };

    // Runs the shared steps in a fixed order: to_touch_port refreshes input.touch_port and gives a
    // desktop position, then logical_touch_port reads that same port and rewrites the position in
    // place as a fraction of it. Nothing is returned if either step has no usable port.
    std::optional<mapped_contact_t> map_contact(input_t &input, float x, float y, std::uint16_t rotation, float major, float minor) {
      std::pair<float, float> point {clamp_unit(x) * client_range, clamp_unit(y) * client_range};
      auto desktop = to_touch_port(input, point, {client_range, client_range});
      if (!desktop) {
        return std::nullopt;
      }
      auto port = logical_touch_port(input.touch_port, *desktop);
      if (!port) {
        return std::nullopt;
      }
      // Turns areas in client_range units into port units: a major axis of 0.01 on a port 1920
      // wide, lying horizontally, comes out as 19.2.
      const std::pair<float, float> scales {static_cast<float>(port->width) / client_range, static_cast<float>(port->height) / client_range};
      const std::pair<float, float> area {clamp_unit(major) * client_range, clamp_unit(minor) * client_range};
      return mapped_contact_t {*port, *desktop, scale_contact_area(area, rotation, scales)};
    }
  }  // namespace

  // Scales the point from space to the port, removes the margins, then converts to logical desktop
  // units. With width 1920, margin 240, client_to_display 2 and logical_factor 1.5, a point
  // halfway across gives 960, then 720, 1440 and finally 960 plus offset_x. Both sizes in space
  // must be positive.
  std::optional<std::pair<float, float>> to_touch_port(input_t &input, std::pair<float, float> point, std::pair<float, float> space) {
    refresh_touch_port(input);
    const auto &port = input.touch_port;
    if (port.width == 0 || port.height == 0 || port.desktop_width == 0 || port.desktop_height == 0) {
      BOOST_LOG(verbose) << "Ignoring early absolute input without a touch port";
      return std::nullopt;
    }
    const auto [width, height] = space;
    const float scale_x = static_cast<float>(port.width) / width;
    const float scale_y = static_cast<float>(port.height) / height;
    // NaN compares false with both bounds and would pass through std::clamp, so it is mapped to 0
    // first.
    const float x = std::isnan(point.first) ? 0.0f : std::clamp(point.first, 0.0f, width);
    const float y = std::isnan(point.second) ? 0.0f : std::clamp(point.second, 0.0f, height);
    float u = x * scale_x;
    float v = y * scale_y;
    // A point inside a margin moves to the nearest edge of the picture: with a margin of 240, a u
    // of 100 becomes 240 and ends at the port's offset.
    u = std::min(std::max(u, port.margin_x), scale_x * width - port.margin_x);
    v = std::min(std::max(v, port.margin_y), scale_y * height - port.margin_y);
    const float factor = port.logical_factor;
    return std::pair {
      ((u - port.margin_x) * port.client_to_display + static_cast<float>(port.offset_x) * factor) / factor,
      ((v - port.margin_y) * port.client_to_display + static_cast<float>(port.offset_y) * factor) / factor,
    };
  }

  // Changes point from a desktop position to a fraction of the port: with offset 1920 and logical
  // width 1920, 2880 becomes 0.5. On failure point is left as it was.
  std::optional<platf::touch_port_t> logical_touch_port(const touch_port_t &port, std::pair<float, float> &point) {
    const float logical_width = static_cast<float>(port.width) * port.client_to_display / port.logical_factor;
    const float logical_height = static_cast<float>(port.height) * port.client_to_display / port.logical_factor;
    // Written as a negated test so that a NaN size is rejected along with zero and negative ones.
    if (!(logical_width > 0 && logical_height > 0)) {
      BOOST_LOG(warning) << "Ignoring touch/pen input due to invalid logical touch dimensions";
      return std::nullopt;
    }
    platf::touch_port_t result {};
    result.offset_x = port.offset_x;
    result.offset_y = port.offset_y;
    result.width = static_cast<std::int32_t>(logical_width);
    result.height = static_cast<std::int32_t>(logical_height);
    point = {(point.first - static_cast<float>(port.offset_x)) / logical_width, (point.second - static_cast<float>(port.offset_y)) / logical_height};
    return result;
  }

  // Splits the length into its x and y parts, scales each by its own axis and measures the result.
  // With scales 2 and 3, a length of 10 gives 20 at angle 0 and 30 at a right angle.
  float scale_polar_length(float length, float angle, std::pair<float, float> scales) {
    const double x = length * std::cos(angle) * scales.first;
    const double y = length * std::sin(angle) * scales.second;
    return static_cast<float>(std::sqrt(x * x + y * y));
  }

  std::pair<float, float> scale_contact_area(std::pair<float, float> area, std::uint16_t rotation, std::pair<float, float> scales) {
    // Without a reported rotation, 45 degrees gives both axis scales equal weight.
    const float angle = rotation == rotation_not_reported ? std::numbers::pi_v<float> / 4 : static_cast<float>(rotation) * std::numbers::pi_v<float> / 180.0f;
    // A minor axis of zero is replaced by the major one, which treats the contact as round. The
    // minor axis is then measured a quarter turn from the major.
    const float minor = area.second == 0 ? area.first : area.second;
    return {scale_polar_length(area.first, angle, scales), scale_polar_length(minor, angle + std::numbers::pi_v<float> / 2, scales)};
  }

  void handle_touch(input_t &input, const packet_t &packet) {
    const auto rotation = normalised_rotation(read_u16_le(packet, 10));
    auto contact = map_contact(input, read_f32_le(packet, 16), read_f32_le(packet, 20), rotation, read_f32_le(packet, 28), read_f32_le(packet, 32));
    // Without a usable port the packet is dropped whatever its event type.
    if (!contact) {
      return;
    }
    platf::touch_input_t touch {};
    touch.eventType = read_u8(packet, 8);
    touch.rotation = rotation;
    touch.pointerId = read_u32_le(packet, 12);
    touch.x = contact->point.first;
    touch.y = contact->point.second;
    touch.pressureOrDistance = clamp_unit(read_f32_le(packet, 24));
    touch.contactAreaMajor = contact->area.first;
    touch.contactAreaMinor = contact->area.second;
    platf::touch_event(input.client_context.get(), contact->port, touch);
  }

  // Follows the same path as handle_touch, but the pen packet has its own field offsets and
  // carries tool, buttons and tilt in place of a pointer id.
  void handle_pen(input_t &input, const packet_t &packet) {
    const auto rotation = normalised_rotation(read_u16_le(packet, 24));
    auto contact = map_contact(input, read_f32_le(packet, 12), read_f32_le(packet, 16), rotation, read_f32_le(packet, 28), read_f32_le(packet, 32));
    if (!contact) {
      return;
    }
    platf::pen_input_t pen {};
    pen.eventType = read_u8(packet, 8);
    pen.toolType = read_u8(packet, 9);
    pen.penButtons = read_u8(packet, 10);
    pen.tilt = read_u8(packet, 26);
    pen.rotation = rotation;
    pen.x = contact->point.first;
    pen.y = contact->point.second;
    pen.pressureOrDistance = clamp_unit(read_f32_le(packet, 20));
    pen.contactAreaMajor = contact->area.first;
    pen.contactAreaMinor = contact->area.second;
    platf::pen_event(input.client_context.get(), contact->port, pen);
  }
}  // namespace input
