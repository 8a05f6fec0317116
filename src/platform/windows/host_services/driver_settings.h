/**
 * @file src/platform/windows/host_services/driver_settings.h
 * @brief One driver-settings (DRS) session and the two changes the host
 *        makes through it: its application profile and the base profile.
 */
#pragma once

#include <optional>

#include <nvapi.h>

#include "src/platform/windows/host_services/undo_data.h"

namespace nvprefs {
  /** The host's application profile and the program in it. */
  inline constexpr char16_t application_profile_name[] = u"LumivaneStream";
  inline constexpr char16_t application_name[] = u"lumivane.exe";

  /**
   * Every operation returns true on success and logs its failures with the
   * driver's text first. One thread at a time.
   */
  class drs_session_t {
  public:
    drs_session_t() = default;
    drs_session_t(const drs_session_t &) = delete;
    drs_session_t &operator=(const drs_session_t &) = delete;

    /** Destroys a session still open; the library stays loaded. */
    ~drs_session_t();

    /** Loads NvAPI, opens the session and loads the settings into it. */
    bool init();

    /** Closes the session (when open) and unloads NvAPI. */
    void destroy();

    /** The driver's settings into the session; unsaved changes are lost. A failure destroys the session. */
    bool load_settings();

    /** The session's changes into the driver. */
    bool save_settings();

    /** Puts the base profile's setting back as the record says, unless someone changed it since. */
    bool revert_global_to_undo(const undo_record_t &record);

    /**
     * Sets OGL_CPL_PREFER_DXPRESENT in the base profile (in the session
     * only) when the configuration asks for it, and reports what undoes it.
     * @param undo_record Empty when nothing was changed.
     */
    bool tune_global(std::optional<undo_record_t> &undo_record);

    /** Creates or updates the host's application profile; `modified` tells whether the session changed. */
    bool tune_application(bool &modified);

  private:
    NvDRSSessionHandle session_ = nullptr;
  };
}  // namespace nvprefs
