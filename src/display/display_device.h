/**
 * @file src/display/display_device.h
 * @brief The host's display configuration: switch the display to what a
 *        launch asks for, put it back when streaming ends (also after a
 *        crash, from "display_device.state"), and answer the video side's
 *        questions about displays.
 *
 * Every use of the settings manager goes through one retry scheduler. Locks
 * are taken in this order only: the glue lock, the settings scheduler's lock,
 * the audio context scheduler's lock, the shared audio context holder's lock.
 * Calls before `init` or after its guard is gone do nothing harmful.
 */
#pragma once

#include "display_library/audio_context_interface.h"
#include "display_library/types.h"
#include "display_library/win_display_device_interface.h"
#include "src/platform/deinit.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace config {
  struct video_t;
}  // namespace config

namespace display_device {
  struct launch_display_t;

  /** @brief How a revert is attempted. */
  enum class revert_option_e {
    once,  ///< one attempt, now
    retry,  ///< now, then every retry interval until it succeeds
    retry_after_delay  ///< after the revert delay, then every retry interval
  };

  class SchedulerClock;

  /**
   * @brief What `init` builds its objects from, and what it waits on between
   *        attempts; the defaults are the host's audio context and the
   *        steady clock, 5000 ms apart. Tests replace them.
   */
  struct glue_seams_t {
    std::function<std::shared_ptr<AudioContextInterface>()> make_audio_context;
    std::chrono::milliseconds retry_interval {5000};
    std::shared_ptr<SchedulerClock> scheduler_clock;  ///< null: the steady clock
  };

  /** @brief Use these seams from the next `init` on; an empty factory or clock means the default. */
  void set_glue_seams(glue_seams_t seams);

  /**
   * @brief Build the display configuration over the state file and the
   *        displays that `display_device` reaches (start-up hands in the
   *        Windows one), and revert what an earlier run left recorded.
   *        Never throws: a failed set-up (a null device among others) is
   *        logged and gives an empty guard. Destroying the guard makes one
   *        last revert attempt and ends the worker threads.
   */
  [[nodiscard]] std::unique_ptr<platf::deinit_t> init(const std::filesystem::path &persistence_filepath, const config::video_t &video_config, std::shared_ptr<WinDisplayDeviceInterface> display_device);

  /**
   * @brief Apply what the launch asks for under the video settings (retried
   *        while the display API is unavailable); with the configuration
   *        switched off, revert an earlier change instead.
   */
  void configure_display_for_session(const config::video_t &video_config, const launch_display_t &session);

  /** @brief Apply the request now, retrying while the display API is temporarily unavailable. */
  void configure_display(const SingleDisplayConfiguration &config);

  /** @brief Put back the display configuration from before the first change, after the revert delay and retried. */
  void revert_configuration();

  /**
   * @brief How many configures have been asked for so far; a revert that is
   *        asked for now but carried out later passes it to
   *        `revert_configuration_unless_configured_since`.
   */
  [[nodiscard]] std::uint64_t configure_count();

  /**
   * @brief `revert_configuration`, unless a configure has been asked for
   *        since `configure_count` gave `count`: that later configuration
   *        stands, as it would have had the revert been asked for at once
   *        (a configure replaces a pending revert).
   */
  void revert_configuration_unless_configured_since(std::uint64_t count);

  /** @brief Forget the recorded state without touching the displays, and cancel pending attempts. */
  [[nodiscard]] bool reset_persistence();

  /** @brief The displays the system reports; empty before `init`. */
  [[nodiscard]] EnumeratedDeviceList enumerate_devices();

  /** @brief The system's display name for a device id; the id itself before `init`. */
  [[nodiscard]] std::string output_name_for_device(const std::string &device_id);
}  // namespace display_device
