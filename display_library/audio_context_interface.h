/**
 * @file display_library/audio_context_interface.h
 * @brief The audio hold the settings manager takes while displays are off.
 */
#pragma once

namespace display_device {
  /**
   * @brief Something that keeps the host's audio alive while the displays
   *        that carry its sink are switched off.
   */
  class AudioContextInterface {
  public:
    virtual ~AudioContextInterface() = default;

    /** @brief Take the hold; true when it is held now. */
    [[nodiscard]] virtual bool capture() = 0;

    /** @brief Whether the hold is taken. */
    [[nodiscard]] virtual bool isCaptured() const = 0;

    /** @brief Give the hold up. */
    virtual void release() = 0;
  };

  /** @brief A hold on nothing: capturing always succeeds. */
  class NoopAudioContext: public AudioContextInterface {
  public:
    [[nodiscard]] bool capture() override {
      is_captured_ = true;
      return true;
    }

    [[nodiscard]] bool isCaptured() const override {
      return is_captured_;
    }

    void release() override {
      is_captured_ = false;
    }

  private:
    bool is_captured_ {false};
  };
}  // namespace display_device
