/**
 * @file restoreagent/job_support.cpp
 * @brief Small operations of the recovery job.
 */
#include "restoreagent/job_support.h"

#include <cstdio>

#include <objbase.h>

#include "restoreagent/agent_error.h"

namespace restoreagent {
  namespace {
    // Gives the recovery job its path checks, GUID ids, time text and Windows PE check. Ids have a
    // single spelling: guid_to_string writes it and is_guid_id accepts nothing else, so callers
    // can compare ids as plain text.
    constexpr std::size_t guid_id_length = 38;
    constexpr int guid_buffer_length = 40;
  }  // namespace

  bool path_exists(const wide_text_t &path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  void require_real_path(const wide_text_t &path) {
    // The attributes describe a link itself, not its target, which is how a junction or symbolic
    // link shows up here.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    check_or_throw(attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT), "REPARSE_OR_MISSING");
  }

  wide_text_t guid_to_string(const GUID &guid) {
    WCHAR buffer[guid_buffer_length] = {};
    const int written = StringFromGUID2(guid, buffer, guid_buffer_length);
    // The count includes the terminating null: 39 written gives 38 characters, and 0 gives an
    // empty text.
    wide_text_t text {buffer, written > 0 ? static_cast<std::size_t>(written - 1) : 0};
    for (auto &character : text) {
      if (character >= 'A' && character <= 'Z') {
        character = static_cast<WCHAR>(character - 'A' + 'a');
      }
    }
    return text;
  }

  bool is_guid_id(const wide_text_t &text) {
    if (text.size() != guid_id_length) {
      return false;
    }
    CLSID parsed {};
    if (FAILED(CLSIDFromString(text.c_str(), &parsed))) {
      return false;
    }
    // CLSIDFromString also takes upper-case digits; writing the value back and comparing rejects
    // every spelling but our own.
    return guid_to_string(parsed) == text;
  }

  wide_text_t new_guid_string() {
    GUID guid {};
    check_or_throw(SUCCEEDED(CoCreateGuid(&guid)), "GUID_CREATE");
    return guid_to_string(guid);
  }

  wide_text_t utc_timestamp() {
    SYSTEMTIME now {};
    GetSystemTime(&now);
    char text[64];  // room for any WORD values
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    return widen(text);
  }

  void require_winpe() {
    HKEY key = nullptr;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, RA_WIDE("SYSTEM\\CurrentControlSet\\Control\\MiniNT"), 0, KEY_READ, &key);
    // The key is opened only to see whether it exists, and there is a handle to close only on
    // success.
    check_or_throw(status == ERROR_SUCCESS, "WINRE_REQUIRED");
    RegCloseKey(key);
  }

}  // namespace restoreagent
