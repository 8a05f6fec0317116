/**
 * @file display_library/settings_persistence.h
 * @brief Where the library keeps its one record: an opaque byte block in a
 *        file, or nowhere.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace display_device {
  /** @brief Stores, loads and clears one opaque byte block; an empty block is nothing stored. */
  class SettingsPersistenceInterface {
  public:
    virtual ~SettingsPersistenceInterface() = default;

    /** @brief Replace the stored block; false when it could not be stored (the old block stays). */
    [[nodiscard]] virtual bool store(const std::vector<std::uint8_t> &data) = 0;

    /** @brief The stored block (empty when nothing is stored); no value when it could not be read. */
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> load() const = 0;

    /** @brief Forget the stored block; false when that failed. */
    [[nodiscard]] virtual bool clear() = 0;
  };

  /**
   * @brief The block in one file. A store writes a temporary file beside it
   *        and renames it over the file, so the file always holds either the
   *        old or the new block; a temporary file left by an interrupted
   *        store is never read.
   */
  class FileSettingsPersistence: public SettingsPersistenceInterface {
  public:
    /** @throws std::runtime_error for an empty path. */
    explicit FileSettingsPersistence(std::filesystem::path filepath);

    [[nodiscard]] bool store(const std::vector<std::uint8_t> &data) override;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> load() const override;
    [[nodiscard]] bool clear() override;

  private:
    std::filesystem::path filepath_;
  };

  /** @brief Keeps nothing: every store and clear succeeds, every load finds nothing. */
  class NoopSettingsPersistence: public SettingsPersistenceInterface {
  public:
    [[nodiscard]] bool store(const std::vector<std::uint8_t> &data) override;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> load() const override;
    [[nodiscard]] bool clear() override;
  };
}  // namespace display_device
