/**
 * @file src/platform/windows/host_services/nvapi_driver.h
 * @brief The host's own NvAPI layer: "nvapi64.dll" loaded at run time, its
 *        functions resolved through `nvapi_QueryInterface` by interface id,
 *        and forwarding entry points under NvAPI's names.
 *
 * Nothing links against the library. The table and the module handle are
 * process-wide without a lock: only NvAPI_Initialize and NvAPI_Unload
 * change them, and the host calls this layer from one thread at a time.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nvapi.h>

namespace nvprefs {
  /** One NvAPI function name with its interface id. */
  struct nvapi_id_t {
    const char *name;
    std::uint32_t id;
  };

  /** The NvAPI functions the host resolves, by name and interface id. */
  extern const nvapi_id_t nvapi_id_table[15];

  /** The entry points the driver gave, by function name (null when it gave none). */
  extern std::map<std::string, void *> nvapi_entries;
}  // namespace nvprefs

/** Loads "nvapi64.dll" and resolves every function of the table; NVAPI_LIBRARY_NOT_FOUND without a driver. */
NvAPI_Status NvAPI_Initialize();

/** Forgets the entry points and frees the library; always NVAPI_OK. */
NvAPI_Status NvAPI_Unload();

// Forwarding entry points: the driver's status, NVAPI_API_NOT_INITIALIZED
// while no library is loaded, NVAPI_NOT_SUPPORTED when the driver gave no
// function.
NvAPI_Status NvAPI_GetErrorMessage(NvAPI_Status status, NvAPI_ShortString text);
NvAPI_Status NvAPI_DRS_CreateSession(NvDRSSessionHandle *session);
NvAPI_Status NvAPI_DRS_DestroySession(NvDRSSessionHandle session);
NvAPI_Status NvAPI_DRS_LoadSettings(NvDRSSessionHandle session);
NvAPI_Status NvAPI_DRS_SaveSettings(NvDRSSessionHandle session);
NvAPI_Status NvAPI_DRS_CreateProfile(NvDRSSessionHandle session, NVDRS_PROFILE *profile_info, NvDRSProfileHandle *profile);
NvAPI_Status NvAPI_DRS_FindProfileByName(NvDRSSessionHandle session, NvAPI_UnicodeString profile_name, NvDRSProfileHandle *profile);
NvAPI_Status NvAPI_DRS_CreateApplication(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_APPLICATION *application);
NvAPI_Status NvAPI_DRS_GetApplicationInfo(NvDRSSessionHandle session, NvDRSProfileHandle profile, NvAPI_UnicodeString app_name, NVDRS_APPLICATION *application);
NvAPI_Status NvAPI_DRS_SetSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_SETTING *setting);
NvAPI_Status NvAPI_DRS_GetSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NvU32 setting_id, NVDRS_SETTING *setting);
NvAPI_Status NvAPI_DRS_DeleteProfileSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NvU32 setting_id);
NvAPI_Status NvAPI_DRS_GetBaseProfile(NvDRSSessionHandle session, NvDRSProfileHandle *profile);
