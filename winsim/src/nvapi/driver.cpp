/**
 * @file winsim/src/nvapi/driver.cpp
 * @brief The fake NVIDIA driver: "nvapi64.dll" with `nvapi_QueryInterface`
 *        and the driver-settings functions it hands out (winsim/nvapi.h).
 */
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nvapi.h>

#include <winsim/modules.h>
#include <winsim/nvapi.h>

#include "core/failures.h"
#include "strings/utf.h"

namespace winsim::nvapi {
  namespace {
    // Keeps an in-memory copy of driver settings and hands out functions that work on it. A caller
    // gets function pointers from query_interface, opens a session, loads the committed store into
    // it, edits that private copy through profile handles, and saves to write it back whole. State
    // lives in one driver_t behind a mutex, and the session functions ask for an injected status
    // before touching it. The functions outside the unnamed namespace bypass sessions: they
    // install the module and read or change the committed store directly, so they see a session's
    // edits only after a save.
    struct profile_t {
      std::set<std::u16string> applications;
      std::map<NvU32, NvU32> settings;
    };

    /// Named profiles and the base profile, as the driver stores them.
    struct store_t {
      // Order matters, because a named profile's handle is derived from its position here. Entries
      // are only appended, so an index stays correct until the whole store is replaced.
      std::vector<std::pair<std::u16string, profile_t>> profiles;
      profile_t base;
    };

    struct driver_t {
      std::mutex mutex;
      store_t committed;
      // Each session owns a full copy of the settings, so edits in one stay invisible to the
      // others until they are saved and loaded again.
      std::map<std::uintptr_t, store_t> sessions;
      // Starts at 1, so a null handle does not match a session.
      std::uintptr_t next_session = 1;
      int saves = 0;
    };

    void reset_driver();

    // The second static registers the reset hook once, on first use. It is declared after the
    // state, so the state already exists when the hook is registered.
    driver_t &driver() {
      static driver_t state;
      static const bool registered = (core::register_reset(reset_driver), true);
      (void) registered;
      return state;
    }

    // Leaves next_session alone, so handles from before a reset stay dead: after sessions 1 and 2
    // and a reset, the next one is 3, and a stale 1 finds nothing.
    void reset_driver() {
      auto &state = driver();
      std::lock_guard lock {state.mutex};
      state.committed = {};
      state.sessions.clear();
      state.saves = 0;
    }

    /// Base profile handle; named profiles are 2 + their index.
    constexpr std::uintptr_t base_profile_handle = 1;

    // Callers treat a non-zero result as the status to return at once. The step through a signed
    // 32-bit integer keeps negative status codes intact.
    NvAPI_Status injected(const char *function) {
      return static_cast<NvAPI_Status>(static_cast<std::int32_t>(core::take_failure(function)));
    }

    // Stops at the first zero or at NVAPI_UNICODE_STRING_MAX units, so a full buffer without a
    // terminator is not read past its end. The pointer itself must not be null.
    std::u16string text_of(const NvU16 *text) {
      std::u16string result;
      for (std::size_t i = 0; i < NVAPI_UNICODE_STRING_MAX && text[i]; ++i) {
        result.push_back(static_cast<char16_t>(text[i]));
      }
      return result;
    }

    // The caller must hold the driver's lock. The result points into the map and stays good until
    // that session is erased.
    store_t *session_store(driver_t &state, NvDRSSessionHandle session) {
      auto found = state.sessions.find(reinterpret_cast<std::uintptr_t>(session));
      return found == state.sessions.end() ? nullptr : &found->second;
    }

    // Handle 1 is the base profile, 2 is profiles[0], 3 is profiles[1]. With one named profile,
    // handle 3 gives index 1, which is not below the size of 1, so the result is null. The pointer
    // must not be kept, since adding a profile may move the vector's elements.
    profile_t *profile_in(store_t &store, NvDRSProfileHandle handle) {
      const auto value = reinterpret_cast<std::uintptr_t>(handle);
      if (value == base_profile_handle) {
        return &store.base;
      }
      // Handle 0 is turned away before the subtraction, which would wrap on an unsigned value.
      if (value < 2 || value - 2 >= store.profiles.size()) {
        return nullptr;
      }
      return &store.profiles[value - 2].second;
    }

    // Compares the UTF-16 names exactly, case included, and returns the first match.
    profile_t *committed_profile(driver_t &state, const std::string &name) {
      const auto wide = strings::to_utf16(name);
      for (auto &[profile_name, profile] : state.committed.profiles) {
        if (profile_name == wide) {
          return &profile;
        }
      }
      return nullptr;
    }

    /// Runs `action` on the session's settings store under the driver's lock.
    template <class Action>
    NvAPI_Status on_session(NvDRSSessionHandle session, Action action) {
      auto &state = driver();
      // The mutex is not recursive, so an action must not call anything that takes the driver's
      // lock again. It gets the state as an argument for that reason.
      std::lock_guard lock {state.mutex};
      auto *store = session_store(state, session);
      return store ? action(state, *store) : NVAPI_ERROR;
    }

    /// Runs `action` on the session's profile under the driver's lock.
    template <class Action>
    NvAPI_Status on_profile(NvDRSSessionHandle session, NvDRSProfileHandle handle, Action action) {
      return on_session(session, [&](driver_t &, store_t &store) {
        auto *profile = profile_in(store, handle);
        return profile ? action(store, *profile) : NVAPI_ERROR;
      });
    }

    // Takes no lock and no injected failure, so a message can be had for any status. Text too long
    // for the short string is cut, with its terminator kept.
    NvAPI_Status get_error_message(NvAPI_Status status, NvAPI_ShortString text) {
      std::snprintf(text, NVAPI_SHORT_STRING_MAX, "fake driver status %d", static_cast<int>(status));
      return NVAPI_OK;
    }

    // An injected failure returns before an id is used up, and leaves the output handle unwritten.
    NvAPI_Status create_session(NvDRSSessionHandle *session) {
      if (auto status = injected("NvAPI_DRS_CreateSession")) {
        return status;
      }
      auto &state = driver();
      std::lock_guard lock {state.mutex};
      const auto id = state.next_session++;
      // A new session starts empty, not with the committed settings; load_settings has to bring
      // those in.
      state.sessions[id] = {};
      *session = reinterpret_cast<NvDRSSessionHandle>(id);
      return NVAPI_OK;
    }

    // Drops the session's unsaved edits with it. Destroying the same handle a second time returns
    // NVAPI_ERROR.
    NvAPI_Status destroy_session(NvDRSSessionHandle session) {
      if (auto status = injected("NvAPI_DRS_DestroySession")) {
        return status;
      }
      auto &state = driver();
      std::lock_guard lock {state.mutex};
      return state.sessions.erase(reinterpret_cast<std::uintptr_t>(session)) ? NVAPI_OK : NVAPI_ERROR;
    }

    NvAPI_Status load_settings(NvDRSSessionHandle session) {
      if (auto status = injected("NvAPI_DRS_LoadSettings")) {
        return status;
      }
      return on_session(session, [](driver_t &state, store_t &store) {
        // Replaces the session's copy entirely, so unsaved edits are lost. Profile handles are
        // positions, so after a load they refer to whatever the committed store holds there.
        store = state.committed;
        return NVAPI_OK;
      });
    }

    NvAPI_Status save_settings(NvDRSSessionHandle session) {
      if (auto status = injected("NvAPI_DRS_SaveSettings")) {
        return status;
      }
      return on_session(session, [](driver_t &state, store_t &store) {
        // The whole store is overwritten, not merged. If A is committed and a session that did not
        // load creates B and saves, only B remains; with two sessions, the last save wins.
        state.committed = store;
        // Counts completed saves only; an injected failure or an unknown session returns earlier.
        ++state.saves;
        return NVAPI_OK;
      });
    }

    NvAPI_Status create_profile(NvDRSSessionHandle session, NVDRS_PROFILE *info, NvDRSProfileHandle *profile) {
      if (auto status = injected("NvAPI_DRS_CreateProfile")) {
        return status;
      }
      return on_session(session, [&](driver_t &, store_t &store) {
        if (!info || info->version != NVDRS_PROFILE_VER1) {
          return NVAPI_ERROR;
        }
        // The new profile exists in this session alone until it is saved. The name is not compared
        // with existing ones, and a lookup by name returns the earliest match.
        store.profiles.emplace_back(text_of(info->profileName), profile_t {});
        *profile = reinterpret_cast<NvDRSProfileHandle>(store.profiles.size() + 1);
        return NVAPI_OK;
      });
    }

    NvAPI_Status find_profile_by_name(NvDRSSessionHandle session, NvAPI_UnicodeString name, NvDRSProfileHandle *profile) {
      if (auto status = injected("NvAPI_DRS_FindProfileByName")) {
        return status;
      }
      return on_session(session, [&](driver_t &, store_t &store) {
        const auto wanted = text_of(name);
        // Searches the session's own copy, so a committed profile is found only after a load. On a
        // miss the output handle is left as it was.
        for (std::size_t i = 0; i < store.profiles.size(); ++i) {
          if (store.profiles[i].first == wanted) {
            *profile = reinterpret_cast<NvDRSProfileHandle>(i + 2);
            return NVAPI_OK;
          }
        }
        return NVAPI_ERROR;
      });
    }

    NvAPI_Status create_application(NvDRSSessionHandle session, NvDRSProfileHandle handle, NVDRS_APPLICATION *application) {
      if (auto status = injected("NvAPI_DRS_CreateApplication")) {
        return status;
      }
      return on_profile(session, handle, [&](store_t &, profile_t &profile) {
        if (!application || application->version != NVDRS_APPLICATION_VER_V1) {
          return NVAPI_ERROR;
        }
        // A set holds the names, so adding the same application twice succeeds and keeps one
        // entry.
        profile.applications.insert(text_of(application->appName));
        return NVAPI_OK;
      });
    }

    NvAPI_Status get_application_info(NvDRSSessionHandle session, NvDRSProfileHandle handle, NvAPI_UnicodeString name, NVDRS_APPLICATION *application) {
      if (auto status = injected("NvAPI_DRS_GetApplicationInfo")) {
        return status;
      }
      return on_profile(session, handle, [&](store_t &, profile_t &profile) {
        // Membership is tested by the exact text up to the first zero, within the given profile
        // only.
        if (!application || !profile.applications.contains(text_of(name))) {
          return NVAPI_ERROR;
        }
        // The size comes from the array type because the parameter has decayed to a pointer, whose
        // own size would copy just a few bytes. Other fields of the structure are not written.
        std::memcpy(application->appName, name, sizeof(NvAPI_UnicodeString));
        return NVAPI_OK;
      });
    }

    NvAPI_Status set_setting(NvDRSSessionHandle session, NvDRSProfileHandle handle, NVDRS_SETTING *setting) {
      if (auto status = injected("NvAPI_DRS_SetSetting")) {
        return status;
      }
      return on_profile(session, handle, [&](store_t &, profile_t &profile) {
        // Only 32-bit integer settings are stored, which is why the map's value type is enough and
        // get_setting can report a fixed type.
        if (!setting || setting->version != NVDRS_SETTING_VER1 || setting->settingType != NVDRS_DWORD_TYPE) {
          return NVAPI_ERROR;
        }
        profile.settings[setting->settingId] = setting->u32CurrentValue;
        return NVAPI_OK;
      });
    }

    NvAPI_Status get_setting(NvDRSSessionHandle session, NvDRSProfileHandle handle, NvU32 setting_id, NVDRS_SETTING *setting) {
      if (auto status = injected("NvAPI_DRS_GetSetting")) {
        return status;
      }
      return on_profile(session, handle, [&](store_t &store, profile_t &profile) {
        if (!setting) {
          return NVAPI_ERROR;
        }
        auto own = profile.settings.find(setting_id);
        // A profile without its own value reports the base profile's, with that location.
        auto inherited = store.base.settings.find(setting_id);
        // Falls back to the base profile only for a named one. If a profile lacks setting 7 and
        // the base holds 7 = 2, the caller gets 2 with the base location; if both hold it, the
        // profile's own value wins.
        if (own == profile.settings.end() && (&profile == &store.base || inherited == store.base.settings.end())) {
          return NVAPI_SETTING_NOT_FOUND;
        }
        const bool is_own = own != profile.settings.end();
        setting->settingId = setting_id;
        setting->settingType = NVDRS_DWORD_TYPE;
        // A value read through the base profile's own handle counts as the current profile's,
        // since it is found there directly.
        setting->settingLocation = is_own ? NVDRS_CURRENT_PROFILE_LOCATION : NVDRS_BASE_PROFILE_LOCATION;
        // The test above ensures that the chosen iterator is valid: without an own value, the
        // inherited one must exist.
        setting->u32CurrentValue = is_own ? own->second : inherited->second;
        return NVAPI_OK;
      });
    }

    NvAPI_Status delete_profile_setting(NvDRSSessionHandle session, NvDRSProfileHandle handle, NvU32 setting_id) {
      if (auto status = injected("NvAPI_DRS_DeleteProfileSetting")) {
        return status;
      }
      return on_profile(session, handle, [&](store_t &, profile_t &profile) {
        // Removes only the profile's own value. Afterwards get_setting may still succeed with the
        // base profile's value, while a second delete reports not found.
        return profile.settings.erase(setting_id) ? NVAPI_OK : NVAPI_SETTING_NOT_FOUND;
      });
    }

    NvAPI_Status get_base_profile(NvDRSSessionHandle session, NvDRSProfileHandle *profile) {
      if (auto status = injected("NvAPI_DRS_GetBaseProfile")) {
        return status;
      }
      auto &state = driver();
      std::lock_guard lock {state.mutex};
      // The handle is the same constant for all sessions, so the session is looked up only to
      // reject an unknown one.
      if (!session_store(state, session)) {
        return NVAPI_ERROR;
      }
      *profile = reinterpret_cast<NvDRSProfileHandle>(base_profile_handle);
      return NVAPI_OK;
    }

    /// The driver's functions by interface id.
    void *query_interface(NvU32 id) {
      // The pointer loses its type here, so the caller must cast it back to the signature that
      // belongs to the id. An unlisted id gives null.
      switch (id) {
        case 0x6C2D048C:
          return reinterpret_cast<void *>(&get_error_message);
        case 0x0694D52E:
          return reinterpret_cast<void *>(&create_session);
        case 0xDAD9CFF8:
          return reinterpret_cast<void *>(&destroy_session);
        case 0x375DBD6B:
          return reinterpret_cast<void *>(&load_settings);
        case 0xFCBC7E14:
          return reinterpret_cast<void *>(&save_settings);
        case 0xCC176068:
          return reinterpret_cast<void *>(&create_profile);
        case 0x7E4A9A0B:
          return reinterpret_cast<void *>(&find_profile_by_name);
        case 0x4347A9DE:
          return reinterpret_cast<void *>(&create_application);
        case 0xED1F8C69:
          return reinterpret_cast<void *>(&get_application_info);
        case 0x577DD202:
          return reinterpret_cast<void *>(&set_setting);
        case 0x73BF8338:
          return reinterpret_cast<void *>(&get_setting);
        case 0xE4A26362:
          return reinterpret_cast<void *>(&delete_profile_setting);
        case 0xDA8466A0:
          return reinterpret_cast<void *>(&get_base_profile);
        default:
          return nullptr;
      }
    }

    void set_or_erase(std::map<NvU32, NvU32> &settings, std::uint32_t id, std::optional<std::uint32_t> value) {
      if (value) {
        settings[id] = *value;
      }
      else {
        settings.erase(id);
      }
    }

    // An empty result means the id is absent, which differs from a stored value of 0.
    std::optional<std::uint32_t> value_in(const std::map<NvU32, NvU32> &settings, std::uint32_t id) {
      auto found = settings.find(id);
      return found == settings.end() ? std::nullopt : std::optional<std::uint32_t> {found->second};
    }
  }  // namespace

  void install_driver() {
    // Creates the state and registers its reset before the module can be used. Committed settings
    // from earlier are kept.
    driver();
    modules::install({"nvapi64.dll", {{"nvapi_QueryInterface", &query_interface}}});
  }

  void install_without_query_interface() {
    driver();
    // The module is installed with an empty export list, so it is there but offers no query
    // function.
    modules::install({"nvapi64.dll", {}});
  }

  std::optional<std::uint32_t> base_setting(std::uint32_t setting_id) {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    return value_in(state.committed.base.settings, setting_id);
  }

  void set_base_setting(std::uint32_t setting_id, std::optional<std::uint32_t> value) {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    // Changes the committed store only. A session that has already loaded keeps its old value
    // until it loads again, and its save would overwrite this change.
    set_or_erase(state.committed.base.settings, setting_id, value);
  }

  bool has_profile(const std::string &profile_name) {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    return committed_profile(state, profile_name) != nullptr;
  }

  void add_profile(const std::string &profile_name) {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    state.committed.profiles.emplace_back(strings::to_utf16(profile_name), profile_t {});
  }

  bool has_application(const std::string &profile_name, const std::string &app_name) {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    auto *profile = committed_profile(state, profile_name);
    return profile && profile->applications.contains(strings::to_utf16(app_name));
  }

  // Reads the profile's own value without falling back to the base, unlike get_setting. A missing
  // profile and a missing setting both give an empty result.
  std::optional<std::uint32_t> profile_setting(const std::string &profile_name, std::uint32_t setting_id) {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    auto *profile = committed_profile(state, profile_name);
    return profile ? value_in(profile->settings, setting_id) : std::nullopt;
  }

  void set_profile_setting(const std::string &profile_name, std::uint32_t setting_id, std::optional<std::uint32_t> value) {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    // An unknown profile name is ignored and no profile is created, so add_profile or a saved
    // session has to come first.
    if (auto *profile = committed_profile(state, profile_name)) {
      set_or_erase(profile->settings, setting_id, value);
    }
  }

  // Sessions created and not yet destroyed, which lets a caller check that each one was closed.
  int open_session_count() {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    return static_cast<int>(state.sessions.size());
  }

  int save_count() {
    auto &state = driver();
    std::lock_guard lock {state.mutex};
    return state.saves;
  }
}  // namespace winsim::nvapi
