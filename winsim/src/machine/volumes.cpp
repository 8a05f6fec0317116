/**
 * @file winsim/src/machine/volumes.cpp
 * @brief Volume queries, the volume enumeration and mount points of the
 *        machine model.
 */
#include <cstring>
#include <memory>
#include <string>

#include <errhandlingapi.h>
#include <handleapi.h>
#include <volumeapi.h>
#include <winerror.h>

#include "core/failures.h"
#include "core/handles.h"
#include "machine/model.h"
#include "strings/utf.h"

namespace winsim::machine {
  namespace {
    /// A running FindFirstVolumeW enumeration: the index of the next volume.
    struct volume_search_t: core::kernel_object_t {
      // An index, not a copy of the list: each step reads the volumes again, so one appended while
      // the search runs is still found.
      std::size_t next = 0;
    };

    /// Copies text and its terminator into a buffer of `capacity` characters.
    bool copy_text(const std::u16string &text, LPWSTR buffer, DWORD capacity) {
      // The terminator needs room too, so a text of 4 characters needs a capacity of at least 5.
      // On failure the buffer is untouched and the last error is set, so callers just return
      // FALSE.
      if (!buffer || capacity <= text.size()) {
        SetLastError(capacity ? ERROR_FILENAME_EXCED_RANGE : ERROR_INVALID_PARAMETER);
        return false;
      }
      std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
      return true;
    }

    /// Writes the volume GUID path of the search's next volume.
    BOOL next_volume(volume_search_t &search, LPWSTR buffer, DWORD capacity) {
      const auto all = volumes();
      // An empty list ends up here at once, which makes FindFirstVolumeW fail with
      // ERROR_NO_MORE_FILES.
      if (search.next >= all.size()) {
        return fail(ERROR_NO_MORE_FILES);
      }
      // A braced GUID of 38 characters gives 10 + 38 + 1 = 49 characters, so the caller needs room
      // for 50.
      const auto path = u"\\\\?\\Volume" + strings::to_utf16(all[search.next].guid) + u"\\";
      if (!copy_text(path, buffer, capacity)) {
        return FALSE;
      }
      // Moves on only after a successful copy, so a caller whose buffer was too small can try
      // again and get the same volume.
      ++search.next;
      return TRUE;
    }

    // Accepts "C:" and "C:\" but not "C:\dir". The length is tested first, which guards the
    // indexing after it.
    bool is_letter_root(std::u16string_view root) {
      return ((root.size() == 3 && root[2] == u'\\') || root.size() == 2) && root[1] == u':' &&
             ((root[0] >= u'A' && root[0] <= u'Z') || (root[0] >= u'a' && root[0] <= u'z'));
    }
  }  // namespace
}  // namespace winsim::machine

extern "C" BOOL WINAPI GetDiskFreeSpaceExW(
  LPCWSTR lpDirectoryName,
  PULARGE_INTEGER lpFreeBytesAvailableToCaller,
  PULARGE_INTEGER lpTotalNumberOfBytes,
  PULARGE_INTEGER lpTotalNumberOfFreeBytes
) {
  using namespace winsim::machine;
  if (auto error = winsim::core::take_failure("GetDiskFreeSpaceExW")) {
    return fail(error);
  }
  // volume_of_root looks only at the start of the path, so "C:\dir" reports the space of C:
  // whether or not the folder exists.
  auto volume = lpDirectoryName ? volume_of_root(lpDirectoryName) : std::nullopt;
  if (!volume) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
  // Each output is optional. There are no quotas in the model, so the caller's free bytes equal
  // the volume's.
  if (lpFreeBytesAvailableToCaller) {
    lpFreeBytesAvailableToCaller->QuadPart = volume->free_bytes;
  }
  if (lpTotalNumberOfBytes) {
    lpTotalNumberOfBytes->QuadPart = volume->total_bytes;
  }
  if (lpTotalNumberOfFreeBytes) {
    lpTotalNumberOfFreeBytes->QuadPart = volume->free_bytes;
  }
  return TRUE;
}

extern "C" BOOL WINAPI GetVolumeInformationW(
  LPCWSTR lpRootPathName,
  LPWSTR lpVolumeNameBuffer,
  DWORD nVolumeNameSize,
  LPDWORD lpVolumeSerialNumber,
  LPDWORD lpMaximumComponentLength,
  LPDWORD lpFileSystemFlags,
  LPWSTR lpFileSystemNameBuffer,
  DWORD nFileSystemNameSize
) {
  using namespace winsim::machine;
  if (auto error = winsim::core::take_failure("GetVolumeInformationW")) {
    return fail(error);
  }
  auto volume = lpRootPathName ? volume_of_root(lpRootPathName) : std::nullopt;
  if (!volume) {
    return fail(ERROR_PATH_NOT_FOUND);
  }
  // The model keeps no volume label, so the name is empty. It still needs room for the terminator.
  if (lpVolumeNameBuffer && !copy_text(u"", lpVolumeNameBuffer, nVolumeNameSize)) {
    return FALSE;
  }
  // The model has no values for these, and zero keeps the caller from reading uninitialised
  // memory.
  for (auto *number : {lpVolumeSerialNumber, lpMaximumComponentLength, lpFileSystemFlags}) {
    if (number) {
      *number = 0;
    }
  }
  // When this buffer is too small, the outputs above have already been written.
  if (lpFileSystemNameBuffer && !copy_text(winsim::strings::to_utf16(volume->file_system), lpFileSystemNameBuffer, nFileSystemNameSize)) {
    return FALSE;
  }
  return TRUE;
}

extern "C" HANDLE WINAPI FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength) {
  using namespace winsim::machine;
  if (auto error = winsim::core::take_failure("FindFirstVolumeW")) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto search = std::make_shared<volume_search_t>();
  // The first volume is fetched before a handle is opened, so a failed start leaves nothing for
  // the caller to close.
  if (!next_volume(*search, lpszVolumeName, cchBufferLength)) {
    return INVALID_HANDLE_VALUE;
  }
  return winsim::core::open_handle(search);
}

extern "C" BOOL WINAPI FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength) {
  using namespace winsim::machine;
  auto search = winsim::core::find_handle_as<volume_search_t>(hFindVolume);
  if (!search) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return next_volume(*search, lpszVolumeName, cchBufferLength);
}

extern "C" BOOL WINAPI FindVolumeClose(HANDLE hFindVolume) {
  using namespace winsim::machine;
  // The type is tested first so that a handle of another kind is refused here and stays open.
  if (!winsim::core::find_handle_as<volume_search_t>(hFindVolume)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return CloseHandle(hFindVolume);
}

extern "C" BOOL WINAPI SetVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPCWSTR lpszVolumeName) {
  using namespace winsim::machine;
  if (auto error = winsim::core::take_failure("SetVolumeMountPointW")) {
    return fail(error);
  }
  if (!lpszVolumeMountPoint || !lpszVolumeName || !is_letter_root(lpszVolumeMountPoint)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const auto guid = guid_of_volume_path(lpszVolumeName);
  // The target must be a volume of the model, named by its GUID path. A drive root such as "D:\"
  // gives an empty GUID and is refused.
  if (guid.empty() || !volume_by_guid(guid)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // Clearing bit 0x20 makes an ASCII letter upper case: 'd' (0x64) becomes 'D' (0x44).
  // is_letter_root has already ruled out other characters.
  const char letter = static_cast<char>(lpszVolumeMountPoint[0] & ~0x20);
  // X: belongs to the RAM drive and needs its own test, as the volume list may not hold it. A
  // letter in use is refused even when this same volume has it.
  if (letter == 'X' || volume_by_letter(letter)) {
    return fail(ERROR_DIR_NOT_EMPTY);
  }
  // A volume holds one letter, so this replaces the one it had.
  set_letter(guid, letter);
  return TRUE;
}
