/**
 * @file src/platform/windows/host_services/nvprefs_interface.h
 * @brief The host's NVIDIA driver-profile settings: its application
 *        profile (lasting) and the base-profile change (reverted at exit,
 *        recorded in a crash-safe undo file until then).
 *
 * Callers run one sequence at a time, each starting with `load` and ending
 * with `unload`; without an NVIDIA driver `load` fails after one info line
 * and nothing else happens.
 */
#pragma once

#include <memory>

namespace nvprefs {
  class profile_manager {
  public:
    profile_manager();
    ~profile_manager();
    profile_manager(const profile_manager &) = delete;
    profile_manager &operator=(const profile_manager &) = delete;

    /** Computes the undo paths and opens a driver-settings session; false when NVIDIA settings are unavailable. */
    bool load();

    /** Closes the session and unloads NvAPI; the undo file stays held. */
    void unload();

    /** Applies and deletes an undo file left by a run that did not end properly; true when there was none. */
    bool restore_and_remove_undo_file();

    bool tune_application_profile();

    /** Changes the base profile, writing the undo file before the driver saves the change. */
    bool tune_global_profile();

    /** True while the object holds the undo file open. */
    bool holds_undo_file() const;

    /** Puts the base profile back and deletes the undo file. */
    bool revert_global_profile();

  private:
    struct state_t;
    std::unique_ptr<state_t> state_;
  };

  /**
   * The one process-wide manager. Made on first use (during start-up, after
   * the loggers exist), so it goes at exit before them and its destructor
   * may still log.
   */
  profile_manager &host_profile_manager();
}  // namespace nvprefs
