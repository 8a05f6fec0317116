/**
 * @file src/platform/windows/host_services/undo_data.h
 * @brief The record of the one temporary change the host makes to the
 *        NVIDIA base profile, and its JSON form.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace nvprefs {
  class undo_record_t {
  public:
    struct opengl_swapchain_t {
      /** The value the host wrote into OGL_CPL_PREFER_DXPRESENT. */
      std::uint32_t our_value = 0;
      /** The value before; empty when the base profile had none (the revert deletes it). */
      std::optional<std::uint32_t> undo_value;
    };

    /** The change to undo; empty when there is nothing to undo. */
    std::optional<opengl_swapchain_t> opengl_swapchain;

    void set_opengl_swapchain(std::uint32_t our_value, std::optional<std::uint32_t> undo_value);

    /** Takes the newer record's entry whole when it has one; otherwise keeps this one. */
    void merge(const undo_record_t &newer);

    /** Compact JSON with sorted keys; empty after an error line when it cannot be made. */
    static std::optional<std::string> write(const undo_record_t &record);

    /**
     * The record in strict JSON text. Values must be unsigned integers that
     * fit 32 bits. Empty after an error line for anything else.
     */
    static std::optional<undo_record_t> read(const char *data, std::size_t size);
  };
}  // namespace nvprefs
