/**
 * @file winsim/src/machine/system.cpp
 * @brief The machine's system services: clock, system folder, the MiniNT
 *        key, drive letters, GUIDs and the dialog.
 */
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include <combaseapi.h>
#include <errhandlingapi.h>
#include <sysinfoapi.h>
#include <volumeapi.h>
#include <windef.h>
#include <winerror.h>
#include <winreg.h>
#include <winuser.h>

#include "core/failures.h"
#include "core/handles.h"
#include "files/drives.h"
#include "machine/guid_text.h"
#include "machine/model.h"
#include "core/registry_key.h"
#include "strings/utf.h"

namespace winsim::machine {
  namespace {
    // Implements Win32 and COM calls on top of the machine model: clock, system folder, one
    // registry key, drive letters, GUIDs and message boxes. Calls that depend on the machine read
    // its state file afresh, so a change made by another process shows at the next call. Without a
    // model, several fall back to other values, such as the real time, a system folder on C: or
    // random GUIDs. Some calls first ask take_failure() under their own name, and a pending error
    // is then returned before arguments are checked or state is touched.
    constexpr std::u16string_view minint_key = u"SYSTEM\\CurrentControlSet\\Control\\MiniNT";

    // Folds only ASCII letters, which is enough for the one key name compared here.
    bool equal_ignoring_case(std::u16string_view left, std::u16string_view right) {
      auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
      if (left.size() != right.size()) {
        return false;
      }
      for (std::size_t index = 0; index < left.size(); ++index) {
        if (lower(left[index]) != lower(right[index])) {
          return false;
        }
      }
      return true;
    }

    SYSTEMTIME real_utc() {
      // Seconds and milliseconds both come from this one reading, so they cannot fall on different
      // sides of a second's boundary.
      const auto now = std::chrono::system_clock::now();
      const auto seconds = std::chrono::system_clock::to_time_t(now);
      std::tm parts {};
      ::gmtime_r(&seconds, &parts);
      SYSTEMTIME time {};
      // tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
      // months from 1. Weekdays start at Sunday as 0 in both.
      time.wYear = static_cast<WORD>(parts.tm_year + 1900);
      time.wMonth = static_cast<WORD>(parts.tm_mon + 1);
      time.wDayOfWeek = static_cast<WORD>(parts.tm_wday);
      time.wDay = static_cast<WORD>(parts.tm_mday);
      time.wHour = static_cast<WORD>(parts.tm_hour);
      time.wMinute = static_cast<WORD>(parts.tm_min);
      time.wSecond = static_cast<WORD>(parts.tm_sec);
      time.wMilliseconds = static_cast<WORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
      return time;
    }

    /// The next GUID the model queued, taken off the queue.
    std::optional<GUID> take_queued_guid() {
      auto state = load();
      if (!state || state->at("guids").empty()) {
        return std::nullopt;
      }
      const std::string text = state->at("guids").front();
      state->at("guids").erase(0);
      // Saved before the text is parsed, so an entry that is no GUID is used up as well.
      // CoCreateGuid then takes a random one.
      save(*state);
      return parse_guid(strings::to_utf16(text));
    }

    GUID random_guid() {
      std::random_device source;
      GUID guid {};
      guid.Data1 = source();
      guid.Data2 = static_cast<std::uint16_t>(source());
      // Marks the GUID as version 4, the random kind: 0xABCD becomes 0x4BCD.
      guid.Data3 = static_cast<std::uint16_t>((source() & 0x0fff) | 0x4000);
      for (auto &byte : guid.Data4) {
        byte = static_cast<std::uint8_t>(source());
      }
      // Sets the top two bits to binary 10, the standard variant: 0xFF becomes 0xBF.
      guid.Data4[0] = static_cast<std::uint8_t>((guid.Data4[0] & 0x3f) | 0x80);
      return guid;
    }
  }  // namespace
}  // namespace winsim::machine

extern "C" VOID WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
  using namespace winsim::machine;
  auto state = load();
  if (!state || !state->contains("utc")) {
    *lpSystemTime = real_utc();
    return;
  }
  // The order is that of set_utc. Weekday and milliseconds stay 0, and this clock does not advance
  // by itself.
  const auto &utc = state->at("utc");
  SYSTEMTIME time {};
  time.wYear = utc.at(0);
  time.wMonth = utc.at(1);
  time.wDay = utc.at(2);
  time.wHour = utc.at(3);
  time.wMinute = utc.at(4);
  time.wSecond = utc.at(5);
  *lpSystemTime = time;
}

extern "C" UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
  if (auto error = winsim::core::take_failure("GetSystemDirectoryW")) {
    SetLastError(error);
    return 0;
  }
  const std::u16string folder = winsim::machine::active() ? u"X:\\Windows\\System32" : u"C:\\Windows\\System32";
  // A size query and a short buffer both get the size needed with the terminator, while success
  // gives the length without it. "X:\Windows\System32" has 19 characters, so a uSize of 19 returns
  // 20 and a uSize of 20 returns 19.
  if (!lpBuffer || uSize <= folder.size()) {
    return static_cast<UINT>(folder.size() + 1);
  }
  std::memcpy(lpBuffer, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
  return static_cast<UINT>(folder.size());
}

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM, PHKEY phkResult) {
  using namespace winsim::machine;
  if (auto error = winsim::core::take_failure("RegOpenKeyExW")) {
    return static_cast<LSTATUS>(error);
  }
  if (!phkResult || !lpSubKey || ulOptions != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  auto state = load();
  const bool winpe = state && state->at("winpe").get<bool>();
  // The MiniNT key, a usual sign of Windows PE, is the one key that can be opened, and only while
  // the model's "winpe" is true.
  if (hKey != HKEY_LOCAL_MACHINE || !winpe || !equal_ignoring_case(lpSubKey, minint_key)) {
    return ERROR_FILE_NOT_FOUND;
  }
  *phkResult = static_cast<HKEY>(winsim::core::open_handle(std::make_shared<winsim::core::registry_key_t>()));
  return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI GetLogicalDrives(VOID) {
  using namespace winsim::machine;
  if (auto error = winsim::core::take_failure("GetLogicalDrives")) {
    SetLastError(error);
    return 0;
  }
  if (!active()) {
    return winsim::files::logical_drives_without_machine();
  }
  // Bit 0 stands for A:, so C: is bit 2 and X: is bit 23. X: is set here because the RAM drive
  // needs no entry in the volume list.
  DWORD drives = 1u << ('X' - 'A');
  for (const auto &volume : volumes()) {
    // Skips volumes without a letter, whose 0 would make the shift count negative.
    if (volume.letter >= 'A' && volume.letter <= 'Z') {
      drives |= 1u << (volume.letter - 'A');
    }
  }
  return drives;
}

extern "C" HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
  if (!lpsz || !pclsid) {
    return CO_E_CLASSSTRING;
  }
  auto guid = winsim::machine::parse_guid(lpsz);
  // The caller's pclsid keeps its old value when the text does not parse.
  if (!guid) {
    return CO_E_CLASSSTRING;
  }
  *pclsid = *guid;
  return S_OK;
}

extern "C" int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  const auto text = winsim::machine::format_guid(rguid);
  // The count includes the terminator: the braced form has 38 characters, so 39 are needed and 39
  // is returned.
  if (!lpsz || cchMax < static_cast<int>(text.size() + 1)) {
    return 0;
  }
  std::memcpy(lpsz, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<int>(text.size() + 1);
}

extern "C" HRESULT WINAPI CoCreateGuid(GUID *pguid) {
  using namespace winsim::machine;
  if (auto error = winsim::core::take_failure("CoCreateGuid")) {
    return static_cast<HRESULT>(error);
  }
  // Runs before the queue is touched, so a call that throws leaves the queued GUIDs for the next
  // one.
  throw_bad_alloc_if_asked("CoCreateGuid");
  if (!pguid) {
    return E_INVALIDARG;
  }
  *pguid = take_queued_guid().value_or(random_guid());
  return S_OK;
}

extern "C" int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  using namespace winsim::machine;
  auto state = load();
  if (!state) {
    return IDCANCEL;
  }
  // A null caption or text is recorded as empty. The answer comes from the state loaded above,
  // which recording does not change.
  record_dialog({winsim::strings::to_utf8(lpCaption ? lpCaption : u""), winsim::strings::to_utf8(lpText ? lpText : u""), uType});
  return state->at("message_box_answer").get<int>();
}
