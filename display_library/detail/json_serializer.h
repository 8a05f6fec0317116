/**
 * @file display_library/detail/json_serializer.h
 * @brief The JSON writers and readers of the display types, registered with
 *        nlohmann-json so that its own conversions apply inside containers.
 *
 * Writers and readers throw the JSON library's exceptions or a runtime error
 * naming the value that has no mapping; the entry points in
 * display_library/json.h catch them.
 */
#pragma once

#include "display_library/display_state_types.h"
#include "display_library/types.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace display_device {
  void to_json(nlohmann::json &json, const Resolution &value);
  void from_json(const nlohmann::json &json, Resolution &value);
  void to_json(nlohmann::json &json, const Rational &value);
  void from_json(const nlohmann::json &json, Rational &value);
  void to_json(nlohmann::json &json, const Point &value);
  void from_json(const nlohmann::json &json, Point &value);
  void to_json(nlohmann::json &json, const HdrState &value);
  void from_json(const nlohmann::json &json, HdrState &value);
  void to_json(nlohmann::json &json, const SingleDisplayConfiguration::DevicePreparation &value);
  void from_json(const nlohmann::json &json, SingleDisplayConfiguration::DevicePreparation &value);
  void to_json(nlohmann::json &json, const EdidData &value);
  void from_json(const nlohmann::json &json, EdidData &value);
  void to_json(nlohmann::json &json, const SingleDisplayConfiguration &value);
  void from_json(const nlohmann::json &json, SingleDisplayConfiguration &value);
  void to_json(nlohmann::json &json, const EnumeratedDevice::Info &value);
  void from_json(const nlohmann::json &json, EnumeratedDevice::Info &value);
  void to_json(nlohmann::json &json, const EnumeratedDevice &value);
  void from_json(const nlohmann::json &json, EnumeratedDevice &value);
  void to_json(nlohmann::json &json, const DisplayMode &value);
  void from_json(const nlohmann::json &json, DisplayMode &value);
  void to_json(nlohmann::json &json, const SingleDisplayConfigState::Initial &value);
  void from_json(const nlohmann::json &json, SingleDisplayConfigState::Initial &value);
  void to_json(nlohmann::json &json, const SingleDisplayConfigState::Modified &value);
  void from_json(const nlohmann::json &json, SingleDisplayConfigState::Modified &value);
  void to_json(nlohmann::json &json, const SingleDisplayConfigState &value);
  void from_json(const nlohmann::json &json, SingleDisplayConfigState &value);
  void to_json(nlohmann::json &json, const WinWorkarounds &value);
  void from_json(const nlohmann::json &json, WinWorkarounds &value);
}  // namespace display_device

namespace nlohmann {
  /** @brief An absent value is null; null reads back as absent (nlohmann 3.11.2 has no such rule). */
  template <typename T>
  struct adl_serializer<std::optional<T>> {
    static void to_json(json &json_value, const std::optional<T> &value) {
      if (value) {
        json_value = *value;
      } else {
        json_value = nullptr;
      }
    }

    static void from_json(const json &json_value, std::optional<T> &value) {
      if (json_value.is_null()) {
        value.reset();
      } else {
        // Read into a value of its own rather than through get<T>(): clang
        // decides whether a nested type with default member initialisers
        // (EnumeratedDevice::Info) is default-constructible while the
        // enclosing class is still being defined, keeps the answer "no",
        // and get<T>() then has no way to make one. A failed read leaves
        // `value` as it was.
        T read {};
        json_value.get_to(read);
        value = std::move(read);
      }
    }
  };

  /** @brief {"type": "double"|"rational", "value": ...}, the alternative named by its word. */
  template <>
  struct adl_serializer<display_device::FloatingPoint> {
    static void to_json(json &json_value, const display_device::FloatingPoint &value);
    static void from_json(const json &json_value, display_device::FloatingPoint &value);
  };
}  // namespace nlohmann
