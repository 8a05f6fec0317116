/**
 * @file src/display/audio_context.cpp
 * @brief Capturing and releasing the shared audio context.
 */
#include "src/display/audio_context.h"

#include <utility>

namespace display_device {
  // The scheduler starts with an empty optional, meaning nothing is held. hooks_ is declared
  // before scheduler_ and so outlives it, which the release task needs as it reads hooks_ through
  // this.
  lumivane_audio_context_t::lumivane_audio_context_t(audio_hooks_t hooks):
      hooks_ {std::move(hooks)},
      scheduler_ {std::make_unique<std::optional<audio_context_t>>()} {}

  bool lumivane_audio_context_t::capture() {
    return scheduler_.execute([this](std::optional<audio_context_t> &audio_context, SchedulerStopToken &) {
      // The old reference goes before the new one is taken.
      audio_context.reset();
      // A fresh holder starts unreleased with all 15 tries, and capture reports true even for an
      // empty reference.
      audio_context.emplace(audio_context_t {hooks_.acquire()});
      return true;
    });
  }

  bool lumivane_audio_context_t::isCaptured() const {
    return scheduler_.execute([](std::optional<audio_context_t> &audio_context, SchedulerStopToken &) {
      return audio_context && !audio_context->released;
    });
  }

  void lumivane_audio_context_t::release() {
    scheduler_.schedule(
      [this](std::optional<audio_context_t> &audio_context, SchedulerStopToken &stop_token) {
        if (!audio_context) {
          stop_token.requestStop();
          return;
        }
        audio_context->released = true;
        // An empty reference has no sink to wait for and is dropped on the first run.
        const bool waits_for_sink {audio_context->audio_ctx_ref && !hooks_.sink_ready(audio_context->audio_ctx_ref)};
        // Runs 1 to 15 use up the tries and the 16th drops the reference regardless, about 30
        // seconds after the first at the default 2000 ms.
        if (waits_for_sink && audio_context->remaining_tries > 0) {
          --audio_context->remaining_tries;
          return;
        }
        audio_context.reset();
        stop_token.requestStop();
      },
      {{hooks_.check_interval}, SchedulerOptions::Execution::immediate}
    );
  }
}  // namespace display_device
