/**
 * @file src/display/audio_context.h
 * @brief The host's audio hold for the display configuration: keeps the
 *        shared audio context alive while displays are switched off.
 */
#pragma once

#include "display_library/audio_context_interface.h"
#include "display_library/retry_scheduler.h"
#include "src/audio/audio.h"

#include <chrono>
#include <functional>
#include <optional>

namespace display_device {
  /** @brief Where the audio hold's reference comes from and how its sink is checked; real by default. */
  struct audio_hooks_t {
    std::function<audio::audio_ctx_ref_t()> acquire {audio::acquire_audio_ctx};
    std::function<bool(const audio::audio_ctx_ref_t &)> sink_ready {audio::audio_ctx_sink_ready};
    std::chrono::milliseconds check_interval {2000};
  };

  /**
   * @brief Holds a reference to the shared audio context from `capture`
   *        until a release finds the audio sink available again, checked at
   *        once and then every interval, at most 15 more times.
   */
  class lumivane_audio_context_t: public AudioContextInterface {
  public:
    explicit lumivane_audio_context_t(audio_hooks_t hooks = {});

    [[nodiscard]] bool capture() override;
    [[nodiscard]] bool isCaptured() const override;
    void release() override;

  private:
    struct audio_context_t {
      audio::audio_ctx_ref_t audio_ctx_ref;
      bool released {false};
      int remaining_tries {15};
    };

    audio_hooks_t hooks_;
    // Every operation goes through the scheduler's lock, so it is also taken
    // for reading; the scheduler itself is not changed by `isCaptured`.
    mutable RetryScheduler<std::optional<audio_context_t>> scheduler_;
  };
}  // namespace display_device
