/**
 * @file display_library/types.h
 * @brief The value types the display library and its users exchange, and the
 *        monitor identity taken from an EDID block.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace display_device {
  /** @brief A size in pixels. */
  struct Resolution {
    std::uint32_t width {};
    std::uint32_t height {};

    friend bool operator==(const Resolution &, const Resolution &) = default;
  };

  /** @brief An exact fraction, never reduced; a zero denominator is storable. */
  struct Rational {
    std::uint32_t numerator {};
    std::uint32_t denominator {};

    friend bool operator==(const Rational &, const Rational &) = default;
  };

  /** @brief Either a double or a fraction; the alternative is part of the value. */
  using FloatingPoint = std::variant<double, Rational>;

  /** @brief A position in desktop coordinates; negative left of or above the primary display. */
  struct Point {
    std::int32_t x {};
    std::int32_t y {};

    friend bool operator==(const Point &, const Point &) = default;
  };

  /** @brief HDR state of a display. */
  enum class HdrState : std::int32_t {
    Disabled = 0,
    Enabled = 1
  };

  /** @brief What a streaming session asks of one display. */
  struct SingleDisplayConfiguration {
    /** @brief What must hold for the display before the other settings apply. */
    enum class DevicePreparation : std::int32_t {
      VerifyOnly = 0,  ///< keep the current topology
      EnsureActive = 1,  ///< activate the display, extending the desktop
      EnsurePrimary = 2,  ///< as EnsureActive, and make it primary
      EnsureOnlyDisplay = 3  ///< make it the only active display
    };

    std::string device_id;  ///< empty: the display that was primary before
    DevicePreparation device_prep {DevicePreparation::VerifyOnly};
    std::optional<Resolution> resolution;
    std::optional<FloatingPoint> refresh_rate;
    std::optional<HdrState> hdr_state;

    friend bool operator==(const SingleDisplayConfiguration &, const SingleDisplayConfiguration &) = default;
  };

  /** @brief The identity of a monitor, taken from the base block of its EDID. */
  struct EdidData {
    std::string manufacturer_id;  ///< three upper-case letters
    std::string product_code;  ///< four upper-case hexadecimal digits
    std::uint32_t serial_number {};

    /**
     * @brief The identity in an EDID; empty, with one warning line, for a
     *        block that is too short, lacks the fixed header, fails its
     *        checksum or holds a manufacturer letter outside A to Z (empty
     *        input gives empty silently). Extension blocks are not examined.
     */
    static std::optional<EdidData> parse(std::span<const std::byte> data);

    friend bool operator==(const EdidData &, const EdidData &) = default;
  };

  /** @brief One display known to the system. */
  struct EnumeratedDevice {
    /** @brief The current state of an active display. */
    struct Info {
      Resolution resolution;
      FloatingPoint resolution_scale;
      FloatingPoint refresh_rate;
      bool primary {};
      Point origin_point;
      std::optional<HdrState> hdr_state;

      /** @brief Field-wise, the two floating-point members tolerant of round-off. */
      friend bool operator==(const Info &left, const Info &right);
    };

    std::string device_id;
    std::string display_name;  ///< empty while the display is not active
    std::string friendly_name;
    std::optional<EdidData> edid;
    std::optional<Info> info;  ///< present while active with a known source mode

    friend bool operator==(const EnumeratedDevice &, const EnumeratedDevice &) = default;
  };

  /** @brief Displays in the order the backend enumerated them. */
  using EnumeratedDeviceList = std::vector<EnumeratedDevice>;
}  // namespace display_device
