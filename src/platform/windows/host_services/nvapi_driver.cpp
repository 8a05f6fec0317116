/**
 * @file src/platform/windows/host_services/nvapi_driver.cpp
 * @brief Loading NvAPI and forwarding its calls.
 */
#include "src/platform/windows/host_services/nvapi_driver.h"

#include <windows.h>

namespace nvprefs {
  const nvapi_id_t nvapi_id_table[15] = {
    {"NvAPI_Initialize", 0x0150E828},
    {"NvAPI_Unload", 0xD22BDD7E},
    {"NvAPI_GetErrorMessage", 0x6C2D048C},
    {"NvAPI_DRS_CreateSession", 0x0694D52E},
    {"NvAPI_DRS_DestroySession", 0xDAD9CFF8},
    {"NvAPI_DRS_LoadSettings", 0x375DBD6B},
    {"NvAPI_DRS_SaveSettings", 0xFCBC7E14},
    {"NvAPI_DRS_CreateProfile", 0xCC176068},
    {"NvAPI_DRS_FindProfileByName", 0x7E4A9A0B},
    {"NvAPI_DRS_CreateApplication", 0x4347A9DE},
    {"NvAPI_DRS_GetApplicationInfo", 0xED1F8C69},
    {"NvAPI_DRS_SetSetting", 0x577DD202},
    {"NvAPI_DRS_GetSetting", 0x73BF8338},
    {"NvAPI_DRS_DeleteProfileSetting", 0xE4A26362},
    {"NvAPI_DRS_GetBaseProfile", 0xDA8466A0},
  };

  std::map<std::string, void *> nvapi_entries;

  namespace {
    HMODULE nvapi_module = nullptr;

    using query_interface_t = void *(*) (NvU32 id);

    /**
     * Calls the driver's function of that name with the arguments; without
     * one, the status says whether the library is loaded at all.
     */
    template <class Function, class... Args>
    NvAPI_Status forward(const char *name, Args... args) {
      auto entry = nvapi_entries.find(name);
      if (entry != nvapi_entries.end() && entry->second) {
        return reinterpret_cast<Function *>(entry->second)(args...);
      }
      return nvapi_entries.empty() ? NVAPI_API_NOT_INITIALIZED : NVAPI_NOT_SUPPORTED;
    }
  }  // namespace
}  // namespace nvprefs

NvAPI_Status NvAPI_Initialize() {
  using namespace nvprefs;
  if (nvapi_module) {
    return NVAPI_OK;
  }
  nvapi_module = LoadLibraryExA("nvapi64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!nvapi_module) {
    return NVAPI_LIBRARY_NOT_FOUND;
  }
  auto query_interface = reinterpret_cast<query_interface_t>(GetProcAddress(nvapi_module, "nvapi_QueryInterface"));
  if (!query_interface) {
    nvapi_entries.clear();
    FreeLibrary(nvapi_module);
    nvapi_module = nullptr;
    return NVAPI_LIBRARY_NOT_FOUND;
  }
  for (const auto &row : nvapi_id_table) {
    nvapi_entries[row.name] = query_interface(row.id);
  }
  return NVAPI_OK;
}

NvAPI_Status NvAPI_Unload() {
  using namespace nvprefs;
  if (nvapi_module) {
    nvapi_entries.clear();
    FreeLibrary(nvapi_module);
    nvapi_module = nullptr;
  }
  return NVAPI_OK;
}

NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text) {
  return nvprefs::forward<NvAPI_Status(NvAPI_Status, char *)>("NvAPI_GetErrorMessage", status, text);
}

NvAPI_Status NvAPI_DRS_CreateSession(NvDRSSessionHandle *session) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle *)>("NvAPI_DRS_CreateSession", session);
}

NvAPI_Status NvAPI_DRS_DestroySession(NvDRSSessionHandle session) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle)>("NvAPI_DRS_DestroySession", session);
}

NvAPI_Status NvAPI_DRS_LoadSettings(NvDRSSessionHandle session) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle)>("NvAPI_DRS_LoadSettings", session);
}

NvAPI_Status NvAPI_DRS_SaveSettings(NvDRSSessionHandle session) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle)>("NvAPI_DRS_SaveSettings", session);
}

NvAPI_Status NvAPI_DRS_CreateProfile(NvDRSSessionHandle session, NVDRS_PROFILE *profile_info, NvDRSProfileHandle *profile) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NVDRS_PROFILE *, NvDRSProfileHandle *)>("NvAPI_DRS_CreateProfile", session, profile_info, profile);
}

NvAPI_Status NvAPI_DRS_FindProfileByName(NvDRSSessionHandle session, NvAPI_UnicodeString profile_name, NvDRSProfileHandle *profile) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NvU16 *, NvDRSProfileHandle *)>("NvAPI_DRS_FindProfileByName", session, profile_name, profile);
}

NvAPI_Status NvAPI_DRS_CreateApplication(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_APPLICATION *application) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NvDRSProfileHandle, NVDRS_APPLICATION *)>("NvAPI_DRS_CreateApplication", session, profile, application);
}

NvAPI_Status NvAPI_DRS_GetApplicationInfo(NvDRSSessionHandle session, NvDRSProfileHandle profile, NvAPI_UnicodeString app_name, NVDRS_APPLICATION *application) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NvDRSProfileHandle, NvU16 *, NVDRS_APPLICATION *)>("NvAPI_DRS_GetApplicationInfo", session, profile, app_name, application);
}

NvAPI_Status NvAPI_DRS_SetSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_SETTING *setting) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NvDRSProfileHandle, NVDRS_SETTING *)>("NvAPI_DRS_SetSetting", session, profile, setting);
}

NvAPI_Status NvAPI_DRS_GetSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NvU32 setting_id, NVDRS_SETTING *setting) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NvDRSProfileHandle, NvU32, NVDRS_SETTING *)>("NvAPI_DRS_GetSetting", session, profile, setting_id, setting);
}

NvAPI_Status NvAPI_DRS_DeleteProfileSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NvU32 setting_id) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NvDRSProfileHandle, NvU32)>("NvAPI_DRS_DeleteProfileSetting", session, profile, setting_id);
}

NvAPI_Status NvAPI_DRS_GetBaseProfile(NvDRSSessionHandle session, NvDRSProfileHandle *profile) {
  return nvprefs::forward<NvAPI_Status(NvDRSSessionHandle, NvDRSProfileHandle *)>("NvAPI_DRS_GetBaseProfile", session, profile);
}
