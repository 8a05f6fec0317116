/**
 * @file display_library/json.cpp
 * @brief The JSON form of the display types and the text entry points.
 */
#include "display_library/json.h"

#include "display_library/detail/json_serializer.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace display_device {
  namespace {
    using nlohmann::json;

    // A word's position is the enum's numeric value in both directions: write_enum indexes with
    // the cast value and read_enum casts the matching index back. Reordering or inserting words
    // without the same change in the enum would give stored text another meaning.
    constexpr std::array<const char *, 2> hdr_state_words {"Disabled", "Enabled"};
    constexpr std::array<const char *, 4> device_prep_words {"VerifyOnly", "EnsureActive", "EnsurePrimary", "EnsureOnlyDisplay"};
    // The same text reports an unknown word on reading and a value without a word on writing.
    constexpr auto hdr_state_unmapped {"HdrState is missing enum mapping!"};
    constexpr auto device_prep_unmapped {"SingleDisplayConfiguration::DevicePreparation is missing enum mapping!"};

    /**
     * The first enum value without a word met while writing JSON on this
     * thread. Writing records it rather than throwing: the JSON library
     * leaks the values it is building when a conversion throws inside them.
     */
    thread_local const char *unmapped_enum_met = nullptr;

    // Writes the word at the value's index. A value outside the table, such as 2 for the two HDR
    // words, becomes null and leaves its message in unmapped_enum_met, which to_json_text turns
    // into a failure once the whole document is built.
    template <typename Enum, std::size_t count>
    void write_enum(json &json_value, Enum value, const std::array<const char *, count> &words, const char *unmapped) {
      // The comparison stays signed, so a negative value is caught here instead of wrapping to a
      // huge array index.
      const auto index = static_cast<std::int64_t>(value);
      if (index < 0 || index >= static_cast<std::int64_t>(count)) {
        // Later unmapped values keep the first message, so the error names the first one met.
        if (!unmapped_enum_met) {
          unmapped_enum_met = unmapped;
        }
        json_value = nullptr;
        return;
      }
      json_value = words[static_cast<std::size_t>(index)];
    }

    /** The first word, in ascending value order, that equals the JSON value. */
    template <typename Enum, std::size_t count>
    Enum read_enum(const json &json_value, const std::array<const char *, count> &words, const char *unmapped) {
      // The match is exact and case-sensitive: "enabled", a number or null equals no word and ends
      // in the throw below.
      for (std::size_t index = 0; index < count; ++index) {
        if (json_value == words[index]) {
          return static_cast<Enum>(index);
        }
      }
      throw std::runtime_error(unmapped);
    }

    [[noreturn]] void throw_not_a_number(const json &json_value) {
      throw json::type_error::create(302, std::string {"type must be number, but is "} + json_value.type_name(), &json_value);
    }

    /** Any JSON number; unlike the library's own conversion, a boolean is refused. */
    double read_double(const json &json_value) {
      // Without this check get<double>() would read true as 1.0.
      if (!json_value.is_number()) {
        throw_not_a_number(json_value);
      }
      return json_value.get<double>();
    }

    // Every member read through here is required: at() throws when the key is missing or the JSON
    // value is not an object, while extra keys go unnoticed. The target is written at once, so a
    // failure in a later member leaves earlier ones changed; from_json_text shields its callers by
    // reading into a temporary.
    template <typename T>
    void read_member(const json &json_value, const char *name, T &target) {
      json_value.at(name).get_to(target);
    }
  }  // namespace

  // The JSON value arrives as null, and the first indexing by key turns it into an object. The
  // library keeps keys sorted, so "height" is printed before "width" whatever the order of
  // assignment here.
  void to_json(json &json_value, const Resolution &value) {
    json_value["width"] = value.width;
    json_value["height"] = value.height;
  }

  void from_json(const json &json_value, Resolution &value) {
    read_member(json_value, "width", value.width);
    read_member(json_value, "height", value.height);
  }

  void to_json(json &json_value, const Rational &value) {
    json_value["numerator"] = value.numerator;
    json_value["denominator"] = value.denominator;
  }

  // The fraction is taken as written and not reduced: 120/2 stays 120/2, which matters because
  // DisplayMode compares exactly.
  void from_json(const json &json_value, Rational &value) {
    read_member(json_value, "numerator", value.numerator);
    read_member(json_value, "denominator", value.denominator);
  }

  void to_json(json &json_value, const Point &value) {
    json_value["x"] = value.x;
    json_value["y"] = value.y;
  }

  void from_json(const json &json_value, Point &value) {
    read_member(json_value, "x", value.x);
    read_member(json_value, "y", value.y);
  }

  // Inside an optional, as in HdrStateMap, null also means "no value", so the message recorded by
  // write_enum is all that tells an unmapped state from an absent one.
  void to_json(json &json_value, const HdrState &value) {
    write_enum(json_value, value, hdr_state_words, hdr_state_unmapped);
  }

  void from_json(const json &json_value, HdrState &value) {
    value = read_enum<HdrState>(json_value, hdr_state_words, hdr_state_unmapped);
  }

  void to_json(json &json_value, const SingleDisplayConfiguration::DevicePreparation &value) {
    write_enum(json_value, value, device_prep_words, device_prep_unmapped);
  }

  void from_json(const json &json_value, SingleDisplayConfiguration::DevicePreparation &value) {
    value = read_enum<SingleDisplayConfiguration::DevicePreparation>(json_value, device_prep_words, device_prep_unmapped);
  }

  void to_json(json &json_value, const EdidData &value) {
    json_value["manufacturer_id"] = value.manufacturer_id;
    json_value["product_code"] = value.product_code;
    json_value["serial_number"] = value.serial_number;
  }

  void from_json(const json &json_value, EdidData &value) {
    read_member(json_value, "manufacturer_id", value.manufacturer_id);
    read_member(json_value, "product_code", value.product_code);
    read_member(json_value, "serial_number", value.serial_number);
  }

  void to_json(json &json_value, const SingleDisplayConfiguration &value) {
    json_value["device_id"] = value.device_id;
    // Uses the DevicePreparation overload above; without it the library would write the enum as a
    // plain integer.
    json_value["device_prep"] = value.device_prep;
    json_value["resolution"] = value.resolution;
    json_value["refresh_rate"] = value.refresh_rate;
    json_value["hdr_state"] = value.hdr_state;
  }

  // A key has to be present even where the member's type accepts null: null goes on to that type's
  // own reader, whereas a missing key throws.
  void from_json(const json &json_value, SingleDisplayConfiguration &value) {
    read_member(json_value, "device_id", value.device_id);
    read_member(json_value, "device_prep", value.device_prep);
    read_member(json_value, "resolution", value.resolution);
    read_member(json_value, "refresh_rate", value.refresh_rate);
    read_member(json_value, "hdr_state", value.hdr_state);
  }

  void to_json(json &json_value, const EnumeratedDevice::Info &value) {
    json_value["resolution"] = value.resolution;
    json_value["resolution_scale"] = value.resolution_scale;
    json_value["refresh_rate"] = value.refresh_rate;
    json_value["primary"] = value.primary;
    json_value["origin_point"] = value.origin_point;
    json_value["hdr_state"] = value.hdr_state;
  }

  void from_json(const json &json_value, EnumeratedDevice::Info &value) {
    read_member(json_value, "resolution", value.resolution);
    read_member(json_value, "resolution_scale", value.resolution_scale);
    read_member(json_value, "refresh_rate", value.refresh_rate);
    read_member(json_value, "primary", value.primary);
    read_member(json_value, "origin_point", value.origin_point);
    read_member(json_value, "hdr_state", value.hdr_state);
  }

  void to_json(json &json_value, const EnumeratedDevice &value) {
    json_value["device_id"] = value.device_id;
    json_value["display_name"] = value.display_name;
    json_value["friendly_name"] = value.friendly_name;
    json_value["edid"] = value.edid;
    json_value["info"] = value.info;
  }

  void from_json(const json &json_value, EnumeratedDevice &value) {
    read_member(json_value, "device_id", value.device_id);
    read_member(json_value, "display_name", value.display_name);
    read_member(json_value, "friendly_name", value.friendly_name);
    read_member(json_value, "edid", value.edid);
    read_member(json_value, "info", value.info);
  }

  // A 1920x1080 mode at 60/1 becomes
  // {"refresh_rate":{"denominator":1,"numerator":60},"resolution":{"height":1080,"width":1920}}.
  void to_json(json &json_value, const DisplayMode &value) {
    json_value["resolution"] = value.resolution;
    json_value["refresh_rate"] = value.refresh_rate;
  }

  void from_json(const json &json_value, DisplayMode &value) {
    read_member(json_value, "resolution", value.resolution);
    read_member(json_value, "refresh_rate", value.refresh_rate);
  }

  // The topology becomes an array of arrays of ids, and the set an array in sorted order; ids
  // repeated in that array collapse into one when read back.
  void to_json(json &json_value, const SingleDisplayConfigState::Initial &value) {
    json_value["topology"] = value.topology;
    json_value["primary_devices"] = value.primary_devices;
  }

  void from_json(const json &json_value, SingleDisplayConfigState::Initial &value) {
    read_member(json_value, "topology", value.topology);
    read_member(json_value, "primary_devices", value.primary_devices);
  }

  // Both maps become objects keyed by device id, and an HDR state without a value is written as
  // null under its id.
  void to_json(json &json_value, const SingleDisplayConfigState::Modified &value) {
    json_value["topology"] = value.topology;
    json_value["original_modes"] = value.original_modes;
    json_value["original_hdr_states"] = value.original_hdr_states;
    json_value["original_primary_device"] = value.original_primary_device;
  }

  void from_json(const json &json_value, SingleDisplayConfigState::Modified &value) {
    read_member(json_value, "topology", value.topology);
    read_member(json_value, "original_modes", value.original_modes);
    read_member(json_value, "original_hdr_states", value.original_hdr_states);
    read_member(json_value, "original_primary_device", value.original_primary_device);
  }

  // These keys, and those of the two nested parts, are the format of the persisted state. As each
  // is required on reading, renaming one makes state saved earlier unreadable.
  void to_json(json &json_value, const SingleDisplayConfigState &value) {
    json_value["initial"] = value.initial;
    json_value["modified"] = value.modified;
  }

  void from_json(const json &json_value, SingleDisplayConfigState &value) {
    read_member(json_value, "initial", value.initial);
    read_member(json_value, "modified", value.modified);
  }

  void to_json(json &json_value, const WinWorkarounds &value) {
    if (value.hdr_blank_delay) {
      // Written as a bare count of milliseconds, so a delay of 500 ms is the number 500.
      json_value["hdr_blank_delay"] = value.hdr_blank_delay->count();
    } else {
      json_value["hdr_blank_delay"] = nullptr;
    }
  }

  void from_json(const json &json_value, WinWorkarounds &value) {
    const auto &delay = json_value.at("hdr_blank_delay");
    if (delay.is_null()) {
      value.hdr_blank_delay.reset();
    } else if (delay.is_number_integer()) {
      // Integers skip the detour through double, which would lose digits above 2^53.
      value.hdr_blank_delay = std::chrono::milliseconds {delay.get<std::int64_t>()};
    } else {
      // A fractional delay is cut toward zero, so 500.9 gives 500 ms. Strings, booleans and other
      // non-numbers are refused by read_double.
      value.hdr_blank_delay = std::chrono::milliseconds {static_cast<std::int64_t>(read_double(delay))};
    }
  }

  namespace {
    // Returns either the JSON text or, on failure, the error message; only the success flag tells
    // them apart. The flag pointer may be null.
    template <typename T>
    std::string to_json_text(const T &value, const JsonIndent &indent, bool *success) {
      if (success) {
        *success = true;
      }
      try {
        // The record belongs to the thread and outlives a call, so one left by a conversion made
        // outside this function must not fail this one.
        unmapped_enum_met = nullptr;
        json json_value;
        json_value = value;
        if (unmapped_enum_met) {
          // Taking the message also clears the record. The throw happens only after the conversion
          // has finished, and the handler below turns it into the returned text.
          throw std::runtime_error(std::exchange(unmapped_enum_met, nullptr));
        }
        // Without an indent, -1 puts everything on one line. The strict handler throws on strings
        // that are not valid UTF-8, so those are reported as failures instead of being altered.
        return json_value.dump(indent ? static_cast<int>(*indent) : -1, ' ', false, json::error_handler_t::strict);
      } catch (const std::exception &error) {
        if (success) {
          *success = false;
        }
        return error.what();
      }
    }

    /**
     * The parser's own text for an empty input, which names the cause
     * plainly; nlohmann 3.11.2 reports it as an unexpected end of input.
     */
    json parse_whole_text(const std::string &text) {
      if (text.empty()) {
        throw json::parse_error::create(101, nlohmann::detail::position_t {1, 1, 0}, "attempting to parse an empty input; check that your input string or stream contains the expected JSON", nullptr);
      }
      // Exceptions are on and comments are not accepted, so malformed text, a comment or anything
      // trailing the value throws.
      return json::parse(text, nullptr, true, false);
    }

    // Returns true only when the text parsed and converted completely. The error text is cleared
    // first, so it is empty after a success; the pointer may be null.
    template <typename T>
    bool from_json_text(const std::string &text, T &value, std::string *error) {
      if (error) {
        error->clear();
      }
      try {
        const auto json_value = parse_whole_text(text);
        // Conversion fills this temporary, and the caller's value is replaced only after it
        // succeeds. A document that has "initial" but lacks "modified" therefore changes nothing.
        T read_value {};
        json_value.get_to(read_value);
        value = std::move(read_value);
        return true;
      } catch (const std::exception &failure) {
        if (error) {
          *error = failure.what();
        }
        return false;
      }
    }
  }  // namespace

// Defines one pair of plain overloads per type over the two templates above. The argument must
// contain no bare comma, which would split it, so map types go in by their alias.
#define DD_JSON_ENTRY_POINTS(Type) \
  std::string toJson(const Type &value, const JsonIndent &indent, bool *success) { \
    return to_json_text(value, indent, success); \
  } \
  bool fromJson(const std::string &text, Type &value, std::string *error) { \
    return from_json_text(text, value, error); \
  }

  // The container types need no converters of their own: the library walks them and applies the
  // element converters. For std::string the text is a quoted JSON string, and for bool only true
  // or false is read, not 1.
  DD_JSON_ENTRY_POINTS(SingleDisplayConfigState)
  DD_JSON_ENTRY_POINTS(WinWorkarounds)
  DD_JSON_ENTRY_POINTS(DeviceDisplayModeMap)
  DD_JSON_ENTRY_POINTS(HdrStateMap)
  DD_JSON_ENTRY_POINTS(ActiveTopology)
  DD_JSON_ENTRY_POINTS(StringSet)
  DD_JSON_ENTRY_POINTS(EdidData)
  DD_JSON_ENTRY_POINTS(EnumeratedDevice)
  DD_JSON_ENTRY_POINTS(EnumeratedDeviceList)
  DD_JSON_ENTRY_POINTS(SingleDisplayConfiguration)
  DD_JSON_ENTRY_POINTS(std::string)
  DD_JSON_ENTRY_POINTS(bool)

#undef DD_JSON_ENTRY_POINTS
}  // namespace display_device

namespace nlohmann {
  // The type word keeps the alternatives apart on reading: 3/2 is written as "rational" with a
  // numerator and denominator object, 1.5 as "double" with a bare number.
  void adl_serializer<display_device::FloatingPoint>::to_json(json &json_value, const display_device::FloatingPoint &value) {
    if (const auto *fraction = std::get_if<display_device::Rational>(&value)) {
      json_value["type"] = "rational";
      json_value["value"] = *fraction;
    } else {
      json_value["type"] = "double";
      json_value["value"] = std::get<double>(value);
    }
  }

  void adl_serializer<display_device::FloatingPoint>::from_json(const json &json_value, display_device::FloatingPoint &value) {
    const auto type = json_value.at("type").get<std::string>();
    if (type == "double") {
      // Any JSON number will do, so 2 reads as 2.0. The variant is assigned only after the read
      // succeeds, here and in the rational branch.
      value = display_device::read_double(json_value.at("value"));
    } else if (type == "rational") {
      value = json_value.at("value").get<display_device::Rational>();
    } else {
      // An unknown word is an error, not a fallback to one of the alternatives; a "type" that is
      // not a string already throws at the read above.
      throw std::runtime_error("Could not parse variant from type " + type + "!");
    }
  }
}  // namespace nlohmann
