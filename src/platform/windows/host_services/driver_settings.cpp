/**
 * @file src/platform/windows/host_services/driver_settings.cpp
 * @brief The DRS session and the host's two profile changes.
 */
#include "src/platform/windows/host_services/driver_settings.h"

#include <cstring>
#include <string_view>

#include "src/config/config_video.h"
#include "src/core/logging.h"
#include "src/platform/windows/host_services/nvapi_driver.h"

namespace nvprefs {
  namespace {
    /** The driver's text for a failed call, logged before the line that names the call. */
    void nvapi_error_text(NvAPI_Status status) {
      // Zeroed so that the line below prints an empty text if the driver supplies none.
      NvAPI_ShortString text {};
      NvAPI_GetErrorMessage(status, text);
      BOOST_LOG(error) << "nvprefs: NvAPI error: " << text;
    }

    void log_failed_call(NvAPI_Status status, std::string_view call) {
      nvapi_error_text(status);
      BOOST_LOG(error) << "nvprefs: " << call;
    }

    // Clears the whole buffer, then copies at most one unit less than it holds, so the text stays
    // terminated and a longer one is cut. The size is taken from the type because the parameter
    // itself is only a pointer.
    void copy_text(NvAPI_UnicodeString target, std::u16string_view text) {
      std::memset(target, 0, sizeof(NvAPI_UnicodeString));
      for (std::size_t i = 0; i < text.size() && i + 1 < NVAPI_UNICODE_STRING_MAX; ++i) {
        target[i] = text[i];
      }
    }

    NVDRS_SETTING dword_setting(NvU32 setting_id, NvU32 value) {
      NVDRS_SETTING setting {};
      // NvAPI recognises the layout of a structure by its version field, so it must be set before
      // the structure is passed in.
      setting.version = NVDRS_SETTING_VER1;
      setting.settingId = setting_id;
      setting.settingType = NVDRS_DWORD_TYPE;
      setting.u32CurrentValue = value;
      return setting;
    }

    struct profile_lookup_t {
      NvDRSProfileHandle profile = nullptr;
      bool created = false;
    };

    /** The host's profile, created when missing; false after the error lines. */
    bool find_or_create_profile(NvDRSSessionHandle session, profile_lookup_t &lookup) {
      NvAPI_UnicodeString name;
      copy_text(name, application_profile_name);
      // Any failure of the lookup, not only a missing profile, leads on to creation; the error is
      // logged if that fails too.
      if (NvAPI_DRS_FindProfileByName(session, name, &lookup.profile) == NVAPI_OK) {
        return true;
      }
      NVDRS_PROFILE profile_info {};
      profile_info.version = NVDRS_PROFILE_VER1;
      copy_text(profile_info.profileName, application_profile_name);
      if (auto status = NvAPI_DRS_CreateProfile(session, &profile_info, &lookup.profile); status != NVAPI_OK) {
        log_failed_call(status, "NvAPI_DRS_CreateProfile() failed");
        return false;
      }
      lookup.created = true;
      return true;
    }

    /** The host's program in its profile, added when missing; `added` tells whether it was. */
    bool find_or_create_application(NvDRSSessionHandle session, NvDRSProfileHandle profile, bool &added) {
      NVDRS_APPLICATION application {};
      application.version = NVDRS_APPLICATION_VER_V1;
      NvAPI_UnicodeString name;
      copy_text(name, application_name);
      if (NvAPI_DRS_GetApplicationInfo(session, profile, name, &application) == NVAPI_OK) {
        return true;
      }
      // Starts from zeros again, so nothing the failed lookup may have written ends up in the new
      // entry.
      application = {};
      application.version = NVDRS_APPLICATION_VER_V1;
      application.isPredefined = 0;
      copy_text(application.appName, application_name);
      copy_text(application.userFriendlyName, application_name);
      copy_text(application.launcher, u"");
      if (auto status = NvAPI_DRS_CreateApplication(session, profile, &application); status != NVAPI_OK) {
        log_failed_call(status, "NvAPI_DRS_CreateApplication() failed");
        return false;
      }
      // Written only on this path, so the caller must pass in false.
      added = true;
      return true;
    }
  }  // namespace

  drs_session_t::~drs_session_t() {
    if (session_) {
      NvAPI_DRS_DestroySession(session_);
      session_ = nullptr;
    }
  }

  // With a session already open this returns at once and does not reload the settings. A failing
  // NvAPI_Initialize is logged as information only, since a machine without an NVIDIA card is an
  // ordinary case.
  bool drs_session_t::init() {
    if (session_) {
      return true;
    }
    if (NvAPI_Initialize() != NVAPI_OK) {
      BOOST_LOG(info) << "nvprefs: NvAPI_Initialize() failed, ignore if you don't have NVIDIA video card";
      return false;
    }
    if (auto status = NvAPI_DRS_CreateSession(&session_); status != NVAPI_OK) {
      // The other operations take a null handle to mean that there is no session and return false.
      session_ = nullptr;
      log_failed_call(status, "NvAPI_DRS_CreateSession() failed");
      return false;
    }
    return load_settings();
  }

  // Clearing the handle makes the later operations return false until init() runs again. NvAPI is
  // unloaded even when no session was open.
  void drs_session_t::destroy() {
    if (session_) {
      NvAPI_DRS_DestroySession(session_);
      session_ = nullptr;
    }
    NvAPI_Unload();
  }

  bool drs_session_t::load_settings() {
    if (!session_) {
      return false;
    }
    if (auto status = NvAPI_DRS_LoadSettings(session_); status != NVAPI_OK) {
      log_failed_call(status, "NvAPI_DRS_LoadSettings() failed");
      // Leaves no half-loaded session behind; the next init() begins from scratch.
      destroy();
      return false;
    }
    return true;
  }

  // A failure keeps the session and its changes, unlike in load_settings(), so the save can be
  // tried again.
  bool drs_session_t::save_settings() {
    if (!session_) {
      return false;
    }
    if (auto status = NvAPI_DRS_SaveSettings(session_); status != NVAPI_OK) {
      log_failed_call(status, "NvAPI_DRS_SaveSettings() failed");
      return false;
    }
    return true;
  }

  // Works from profile to program to power setting, each step needing the one before. Changes stay
  // in the session until save_settings() is called.
  bool drs_session_t::tune_application(bool &modified) {
    modified = false;
    if (!session_) {
      return false;
    }
    profile_lookup_t lookup;
    if (!find_or_create_profile(session_, lookup)) {
      return false;
    }
    // Set before the next step can fail, so the caller learns of a newly created profile even when
    // the result is false.
    modified = lookup.created;
    bool added = false;
    if (!find_or_create_application(session_, lookup.profile, added)) {
      return false;
    }
    modified = modified || added;

    NVDRS_SETTING setting {};
    setting.version = NVDRS_SETTING_VER1;
    // A value can also be inherited from another profile. Only one stored in this profile counts
    // as present, so an inherited maximum is still written here and an inherited value is not
    // deleted below.
    const bool present = NvAPI_DRS_GetSetting(session_, lookup.profile, PREFERRED_PSTATE_ID, &setting) == NVAPI_OK && setting.settingLocation == NVDRS_CURRENT_PROFILE_LOCATION;

    if (config::video.nvenc_latency_over_power) {
      // Nothing is written, but modified may already be true from a created profile or program.
      if (present && setting.u32CurrentValue == PREFERRED_PSTATE_PREFER_MAX) {
        return true;
      }
      auto wanted = dword_setting(PREFERRED_PSTATE_ID, PREFERRED_PSTATE_PREFER_MAX);
      if (auto status = NvAPI_DRS_SetSetting(session_, lookup.profile, &wanted); status != NVAPI_OK) {
        log_failed_call(status, "NvAPI_DRS_SetSetting() PREFERRED_PSTATE failed");
        return false;
      }
      modified = true;
      BOOST_LOG(info) << "nvprefs: Changed PREFERRED_PSTATE to PREFERRED_PSTATE_PREFER_MAX for lumivane.exe";
      return true;
    }

    // With the option off, the profile should hold no power setting of its own, so one found here
    // is removed whatever its value.
    if (!present) {
      return true;
    }
    const auto status = NvAPI_DRS_DeleteProfileSetting(session_, lookup.profile, PREFERRED_PSTATE_ID);
    // A setting that is already gone is the wanted outcome, so that status counts as success.
    if (status != NVAPI_OK && status != NVAPI_SETTING_NOT_FOUND) {
      log_failed_call(status, "NvAPI_DRS_DeleteProfileSetting() PREFERRED_PSTATE failed");
      return false;
    }
    modified = true;
    BOOST_LOG(info) << "nvprefs: Removed PREFERRED_PSTATE for lumivane.exe";
    return true;
  }

  // The undo record is cleared first and filled only after the change succeeds, so a failure or an
  // unchanged setting returns it empty. Turning the option off does not undo an earlier change;
  // revert_global_to_undo() does that.
  bool drs_session_t::tune_global(std::optional<undo_record_t> &undo_record) {
    undo_record.reset();
    if (!session_) {
      return false;
    }
    if (!config::video.nvenc_opengl_vulkan_on_dxgi) {
      return true;
    }
    NvDRSProfileHandle base = nullptr;
    if (auto status = NvAPI_DRS_GetBaseProfile(session_, &base); status != NVAPI_OK) {
      log_failed_call(status, "NvAPI_DRS_GetBaseProfile() failed");
      return false;
    }

    NVDRS_SETTING setting {};
    setting.version = NVDRS_SETTING_VER1;
    undo_record_t record;
    const auto status = NvAPI_DRS_GetSetting(session_, base, OGL_CPL_PREFER_DXPRESENT_ID, &setting);
    if (status == NVAPI_SETTING_NOT_FOUND) {
      // No earlier value exists, so the record keeps nullopt, which tells the revert to delete the
      // setting instead of writing one.
      record.set_opengl_swapchain(OGL_CPL_PREFER_DXPRESENT_PREFER_ENABLED, std::nullopt);
    }
    else if (status != NVAPI_OK) {
      log_failed_call(status, "NvAPI_DRS_GetSetting() OGL_CPL_PREFER_DXPRESENT failed");
      return false;
    }
    else if (setting.u32CurrentValue == OGL_CPL_PREFER_DXPRESENT_PREFER_ENABLED) {
      // The value was there before the host acted, so no record is made and a later revert cannot
      // take it away.
      return true;
    }
    else {
      // Keeps the value found, which the revert writes back.
      record.set_opengl_swapchain(OGL_CPL_PREFER_DXPRESENT_PREFER_ENABLED, setting.u32CurrentValue);
    }

    auto wanted = dword_setting(OGL_CPL_PREFER_DXPRESENT_ID, OGL_CPL_PREFER_DXPRESENT_PREFER_ENABLED);
    if (auto set_status = NvAPI_DRS_SetSetting(session_, base, &wanted); set_status != NVAPI_OK) {
      log_failed_call(set_status, "NvAPI_DRS_SetSetting() OGL_CPL_PREFER_DXPRESENT failed");
      return false;
    }
    BOOST_LOG(info) << "nvprefs: Changed OGL_CPL_PREFER_DXPRESENT to OGL_CPL_PREFER_DXPRESENT_PREFER_ENABLED for base profile";
    undo_record = record;
    return true;
  }

  // Changes only the session, so save_settings() must follow for the driver to see it. A record
  // without a swapchain entry has nothing to restore and succeeds.
  bool drs_session_t::revert_global_to_undo(const undo_record_t &record) {
    if (!session_) {
      return false;
    }
    if (!record.opengl_swapchain) {
      return true;
    }
    NvDRSProfileHandle base = nullptr;
    if (auto status = NvAPI_DRS_GetBaseProfile(session_, &base); status != NVAPI_OK) {
      log_failed_call(status, "NvAPI_DRS_GetBaseProfile() failed");
      return false;
    }

    NVDRS_SETTING setting {};
    setting.version = NVDRS_SETTING_VER1;
    const auto status = NvAPI_DRS_GetSetting(session_, base, OGL_CPL_PREFER_DXPRESENT_ID, &setting);
    // The host's change still stands only if the setting is stored in the base profile itself with
    // our_value. If it is missing, comes from elsewhere or holds another value, restoring would
    // overwrite a newer choice, so it is left alone and the call succeeds.
    const bool changed_since = status == NVAPI_SETTING_NOT_FOUND ||
                               (status == NVAPI_OK && (setting.settingLocation != NVDRS_CURRENT_PROFILE_LOCATION || setting.u32CurrentValue != record.opengl_swapchain->our_value));
    if (changed_since) {
      BOOST_LOG(info) << "nvprefs: OGL_CPL_PREFER_DXPRESENT has been changed from our value in base profile, not restoring";
      return true;
    }
    // A missing setting was handled above, so only real failures of the query arrive here, and
    // nothing is restored without knowing the current value.
    if (status != NVAPI_OK) {
      BOOST_LOG(error) << "nvprefs: NvAPI_DRS_GetSetting() OGL_CPL_PREFER_DXPRESENT failed";
      return false;
    }

    // An earlier value is written back; without one the setting is deleted, which returns the
    // profile to the state tune_global() found.
    if (const auto &undo_value = record.opengl_swapchain->undo_value) {
      auto previous = dword_setting(OGL_CPL_PREFER_DXPRESENT_ID, *undo_value);
      if (auto set_status = NvAPI_DRS_SetSetting(session_, base, &previous); set_status != NVAPI_OK) {
        log_failed_call(set_status, "NvAPI_DRS_SetSetting() OGL_CPL_PREFER_DXPRESENT failed");
        return false;
      }
    }
    else {
      const auto delete_status = NvAPI_DRS_DeleteProfileSetting(session_, base, OGL_CPL_PREFER_DXPRESENT_ID);
      // The setting may already be absent, which is the state wanted here.
      if (delete_status != NVAPI_OK && delete_status != NVAPI_SETTING_NOT_FOUND) {
        log_failed_call(delete_status, "NvAPI_DRS_DeleteProfileSetting() OGL_CPL_PREFER_DXPRESENT failed");
        return false;
      }
    }
    BOOST_LOG(info) << "nvprefs: Restored OGL_CPL_PREFER_DXPRESENT for base profile";
    return true;
  }
}  // namespace nvprefs
