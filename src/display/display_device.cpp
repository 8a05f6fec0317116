/**
 * @file src/display/display_device.cpp
 * @brief The module state, start-up and teardown of the display
 *        configuration, and the configure and revert tasks.
 */
#include "src/display/display_device.h"

#include "display_library/json.h"
#include "display_library/persistent_state.h"
#include "display_library/retry_scheduler.h"
#include "display_library/settings_manager.h"
#include "display_library/settings_persistence.h"
#include "src/config/config_video.h"
#include "src/core/logging.h"
#include "src/display/audio_context.h"
#include "src/display/session_request.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace display_device {
  namespace {
    using settings_scheduler_t = RetryScheduler<SettingsManagerInterface>;

    // State shared by the whole module. Every function that touches the scheduler, the delay or
    // the seams does so with the mutex held; only the counter is also read without it.
    struct dd_state_t {
      std::mutex mutex;
      std::chrono::milliseconds revert_delay {0};
      // Null before init, after a failed init and after teardown; the public functions then do
      // nothing or return a fallback.
      std::unique_ptr<settings_scheduler_t> settings_scheduler;
      glue_seams_t seams;
      /** Configures asked for; written under `mutex`. */
      std::atomic<std::uint64_t> configure_count {0};
    };

    dd_state_t dd_state;

    // Call with the glue lock held, as it reads the seams. A factory set there replaces the real
    // audio context.
    std::shared_ptr<AudioContextInterface> make_audio_context() {
      if (dd_state.seams.make_audio_context) {
        return dd_state.seams.make_audio_context();
      }
      return std::make_shared<lumivane_audio_context_t>();
    }

    /** The attached displays, by id and name, to see whether any came or went. */
    std::set<std::string> device_signature(const EnumeratedDeviceList &devices) {
      std::set<std::string> signature;
      for (const auto &device : devices) {
        // With the name included, a different display under the same id also counts as a change.
        // The set makes enumeration order irrelevant.
        signature.insert(device.device_id + " - " + device.friendly_name);
      }
      return signature;
    }

    /** Reverts; after a hard failure, tries again only once the attached displays changed. */
    class revert_task_t {
    public:
      explicit revert_task_t(bool revert_once):
          revert_once_ {revert_once} {}

      // Returning without requestStop leaves the task scheduled for another try. In the
      // single-revert mode the result is ignored and the task ends whatever happened.
      void operator()(SettingsManagerInterface &settings_manager, SchedulerStopToken &stop_token) {
        if (revert_once_) {
          (void) settings_manager.revertSettings();
          stop_token.requestStop();
          return;
        }

        auto signature {device_signature(settings_manager.enumAvailableDevices())};
        // failed_signature_ starts empty, so an empty device list matches it as well and no revert
        // is tried until a display shows up.
        if (signature == failed_signature_) {
          BOOST_LOG(debug) << "Skipping reverting configuration, because no newly added/removed devices were detected since last check. Currently available devices:\n" << toJson(signature, 2u, nullptr);
          return;
        }

        switch (settings_manager.revertSettings()) {
          case RevertResult::Ok:
            stop_token.requestStop();
            return;
          // The signature is not recorded here, so the next run tries again even with the same
          // displays attached.
          case RevertResult::ApiTemporarilyUnavailable:
            return;
          default:
            BOOST_LOG(warning) << "Failed to revert display device configuration (will retry once devices are added or removed). Enabling all of the available devices:\n" << toJson(signature, 2u, nullptr);
            // Moved only after the log line above has read it. From now on runs are skipped until
            // the set differs, for example from {A, B} to {A}.
            failed_signature_ = std::move(signature);
        }
      }

    private:
      bool revert_once_;
      // Lives as long as the task object. Each new revert request builds a new task, which
      // therefore forgets earlier failures.
      std::set<std::string> failed_signature_;
    };

    /** With the glue lock held. */
    void revert_configuration_unlocked(revert_option_e option) {
      if (!dd_state.settings_scheduler) {
        return;
      }
      SchedulerOptions options {{dd_state.seams.retry_interval}, SchedulerOptions::Execution::immediate};
      // Only retry_after_delay honours the configured delay. With 3000 ms the list becomes 3000
      // ms, then the retry interval, and the first try is no longer immediate; a delay of zero
      // keeps the immediate options.
      if (option == revert_option_e::retry_after_delay && dd_state.revert_delay.count() > 0) {
        options = {{dd_state.revert_delay, dd_state.seams.retry_interval}, SchedulerOptions::Execution::scheduled};
      }
      dd_state.settings_scheduler->schedule(revert_task_t {option == revert_option_e::once}, options);
    }

    /** Reverts once and ends the display configuration. */
    class deinit_t: public platf::deinit_t {
    public:
      // The revert has to be scheduled before the reset, because revert_configuration_unlocked
      // does nothing once the scheduler is null. This acts on the shared state, not on one
      // particular init, and takes the lock, so it must not be destroyed while the lock is held.
      ~deinit_t() override {
        const std::scoped_lock lock {dd_state.mutex};
        revert_configuration_unlocked(revert_option_e::once);
        dd_state.settings_scheduler.reset();
      }
    };

    // Needs the glue lock held, for the seams. The scheduler owns the settings manager, which in
    // turn takes the display device, the audio context and the persistent state. Exceptions are
    // left to init.
    std::unique_ptr<settings_scheduler_t> make_settings_scheduler(const std::filesystem::path &persistence_filepath, const config::video_t &video_config, std::shared_ptr<WinDisplayDeviceInterface> display_device) {
      WinWorkarounds workarounds;
      // Zero means not configured and leaves the library's default delay in place.
      if (video_config.dd_wa_hdr_toggle_delay.count() != 0) {
        workarounds.hdr_blank_delay = video_config.dd_wa_hdr_toggle_delay;
      }
      auto persistence {std::make_shared<FileSettingsPersistence>(persistence_filepath)};
      auto persistent_state {std::make_unique<PersistentState>(std::move(persistence), false)};
      auto audio_context {make_audio_context()};
      return std::make_unique<settings_scheduler_t>(std::make_unique<SettingsManager>(std::move(display_device), std::move(audio_context), std::move(persistent_state), workarounds), dd_state.seams.scheduler_clock);
    }
  }  // namespace

  // The audio factory and the clock are read only when init builds a scheduler, so set them before
  // it. The retry interval is read at each scheduling and applies from the next request on.
  void set_glue_seams(glue_seams_t seams) {
    const std::scoped_lock lock {dd_state.mutex};
    dd_state.seams = std::move(seams);
  }

  // The caller must keep the returned object for as long as the display configuration is wanted,
  // since destroying it reverts and drops the scheduler. A null return means set-up threw.
  std::unique_ptr<platf::deinit_t> init(const std::filesystem::path &persistence_filepath, const config::video_t &video_config, std::shared_ptr<WinDisplayDeviceInterface> display_device) {
    const std::scoped_lock lock {dd_state.mutex};
    try {
      // On a repeated init the previous scheduler gets one last revert before it is replaced; on
      // the first one this does nothing.
      revert_configuration_unlocked(revert_option_e::once);
      dd_state.revert_delay = video_config.dd_config_revert_delay;
      // The old scheduler is destroyed before the new one is built, so two never exist side by
      // side.
      dd_state.settings_scheduler.reset();
      dd_state.settings_scheduler = make_settings_scheduler(persistence_filepath, video_config, std::move(display_device));

      const auto devices {dd_state.settings_scheduler->execute([](SettingsManagerInterface &settings_manager, SchedulerStopToken &) {
        return settings_manager.enumAvailableDevices();
      })};
      BOOST_LOG(info) << "Currently available display devices:\n" << toJson(devices, 2u, nullptr);

      // Uses retry, not retry_after_delay, so the start-up revert ignores the delay stored above.
      revert_configuration_unlocked(revert_option_e::retry);
      return std::make_unique<deinit_t>();
    } catch (const std::exception &failure) {
      BOOST_LOG(error) << "Failed to set up the display configuration: " << failure.what();
      // A failure after the scheduler was stored must not leave it behind, as no deinit_t exists
      // to end it.
      dd_state.settings_scheduler.reset();
      return nullptr;
    }
  }

  // A parsed configuration is applied and a disabled one reverts what is in place. Any other
  // result changes nothing.
  void configure_display_for_session(const config::video_t &video_config, const launch_display_t &session) {
    const auto parsed {config_from_session(video_config, session)};
    if (const auto *request = std::get_if<SingleDisplayConfiguration>(&parsed)) {
      // Called without the lock, because configure_display takes the same non-recursive mutex
      // itself.
      configure_display(*request);
    } else if (std::holds_alternative<configuration_disabled_tag_t>(parsed)) {
      const std::scoped_lock lock {dd_state.mutex};
      revert_configuration_unlocked(revert_option_e::retry_after_delay);
    }
  }

  void configure_display(const SingleDisplayConfiguration &config) {
    const std::scoped_lock lock {dd_state.mutex};
    // Counted before the scheduler check, so a request counts even when nothing can be applied.
    ++dd_state.configure_count;
    if (!dd_state.settings_scheduler) {
      return;
    }
    // The configuration is captured by copy because the task may run again after the caller's
    // object is gone.
    dd_state.settings_scheduler->schedule(
      [config](SettingsManagerInterface &settings_manager, SchedulerStopToken &stop_token) {
        // Only a temporarily unavailable API is retried; success and every other failure end the
        // task.
        if (settings_manager.applySettings(config) != ApplyResult::ApiTemporarilyUnavailable) {
          stop_token.requestStop();
        }
      },
      {{dd_state.seams.retry_interval}, SchedulerOptions::Execution::immediate}
    );
  }

  void revert_configuration() {
    const std::scoped_lock lock {dd_state.mutex};
    revert_configuration_unlocked(revert_option_e::retry_after_delay);
  }

  std::uint64_t configure_count() {
    return dd_state.configure_count;
  }

  // Lets a caller take configure_count() early and revert later without undoing a newer request:
  // with 4 taken and one configure since, the count is 5 and nothing happens. Configures raise the
  // count under this same lock, so none can slip in between the check and the scheduling.
  void revert_configuration_unless_configured_since(std::uint64_t count) {
    const std::scoped_lock lock {dd_state.mutex};
    if (dd_state.configure_count != count) {
      return;
    }
    revert_configuration_unlocked(revert_option_e::retry_after_delay);
  }

  bool reset_persistence() {
    const std::scoped_lock lock {dd_state.mutex};
    if (!dd_state.settings_scheduler) {
      return true;
    }
    return dd_state.settings_scheduler->execute([](SettingsManagerInterface &settings_manager, SchedulerStopToken &stop_token) {
      // Asks a task that is still retrying to stop, so that it does not carry on after the reset.
      stop_token.requestStop();
      return settings_manager.resetPersistence();
    });
  }

  EnumeratedDeviceList enumerate_devices() {
    const std::scoped_lock lock {dd_state.mutex};
    if (!dd_state.settings_scheduler) {
      return {};
    }
    return dd_state.settings_scheduler->execute([](SettingsManagerInterface &settings_manager, SchedulerStopToken &) {
      return settings_manager.enumAvailableDevices();
    });
  }

  // Without a scheduler the id itself is returned unchanged.
  std::string output_name_for_device(const std::string &device_id) {
    const std::scoped_lock lock {dd_state.mutex};
    if (!dd_state.settings_scheduler) {
      return device_id;
    }
    return dd_state.settings_scheduler->execute([&device_id](SettingsManagerInterface &settings_manager, SchedulerStopToken &) {
      return settings_manager.getDisplayName(device_id);
    });
  }
}  // namespace display_device
