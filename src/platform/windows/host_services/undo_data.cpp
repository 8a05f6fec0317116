/**
 * @file src/platform/windows/host_services/undo_data.cpp
 * @brief Writing and reading the undo record as JSON.
 */
#include "src/platform/windows/host_services/undo_data.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "src/core/logging.h"

namespace nvprefs {
  namespace {
    /**
     * Only what the host writes comes back: an unsigned integer of 32 bits.
     * A negative, fractional, boolean or larger number would put a value
     * into the driver that the host never had there.
     */
    std::uint32_t driver_value(const nlohmann::json &value) {
      // The range is checked on the 64-bit value, before narrowing: 4294967296 would otherwise
      // become 0. The parser stores -1 as signed and 1.0 as floating point, so both fail the first
      // test.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::invalid_argument("value is not an unsigned 32-bit integer: " + value.dump());
      }
      return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }

    // A null entry means nothing to undo and gives an empty record, while a missing key makes `at`
    // throw, which `read` turns into a failure.
    undo_record_t record_of(const nlohmann::json &root) {
      undo_record_t record;
      const auto &entry = root.at("opengl_swapchain");
      if (entry.is_null()) {
        return record;
      }
      if (!entry.is_object()) {
        throw std::invalid_argument("opengl_swapchain is not an object");
      }
      const auto &undo_value = entry.at("undo_value");
      // A null `undo_value` means there was no earlier value, which differs from an earlier value
      // of 0.
      record.set_opengl_swapchain(driver_value(entry.at("our_value")), undo_value.is_null() ? std::nullopt : std::optional<std::uint32_t> {driver_value(undo_value)});
      return record;
    }
  }  // namespace

  void undo_record_t::set_opengl_swapchain(std::uint32_t our_value, std::optional<std::uint32_t> undo_value) {
    opengl_swapchain = opengl_swapchain_t {our_value, undo_value};
  }

  void undo_record_t::merge(const undo_record_t &newer) {
    if (newer.opengl_swapchain) {
      // The undo value is replaced too, even by an empty one: {1, 0} merged with {2, empty}
      // becomes {2, empty}.
      opengl_swapchain = newer.opengl_swapchain;
    }
  }

  std::optional<std::string> undo_record_t::write(const undo_record_t &record) {
    try {
      nlohmann::json root;
      if (record.opengl_swapchain) {
        nlohmann::json entry;
        entry["our_value"] = record.opengl_swapchain->our_value;
        entry["undo_value"] = record.opengl_swapchain->undo_value ? nlohmann::json(*record.opengl_swapchain->undo_value) : nlohmann::json(nullptr);
        root["opengl_swapchain"] = entry;
      }
      else {
        // The key is written even without a change, since `record_of` requires it.
        root["opengl_swapchain"] = nullptr;
      }
      return root.dump();
    } catch (const std::exception &) {
      BOOST_LOG(error) << "nvprefs: failed to serialize json data";
      return std::nullopt;
    }
  }

  std::optional<undo_record_t> undo_record_t::read(const char *data, std::size_t size) {
    try {
      // The end pointer bounds the text, so it needs no terminator. Empty input or text after the
      // root value throws.
      const auto root = nlohmann::json::parse(data, data + size);
      if (!root.is_object()) {
        throw std::invalid_argument("root is not an object");
      }
      return record_of(root);
    } catch (const std::exception &e) {
      BOOST_LOG(error) << "nvprefs: failed to parse json data: " << e.what();
      return std::nullopt;
    }
  }
}  // namespace nvprefs
