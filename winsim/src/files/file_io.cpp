/**
 * @file winsim/src/files/file_io.cpp
 * @brief Reading, sizing, positioning and cutting open files, deletion on
 *        close, ReplaceFileW, CreateDirectoryW and GetFileAttributesW.
 */
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errhandlingapi.h>
#include <fileapi.h>
#include <winbase.h>
#include <winerror.h>

#include "core/failures.h"
#include "files/errors.h"
#include "files/file_objects.h"
#include "winsim/machine.h"

namespace winsim::files {
  namespace {
    /// The injected failure of `function`, set as the last error; true when there was one.
    bool injected_failure(const char *function) {
      // Taken from the core by function name, so each API function must pass its own exact name.
      if (auto error = core::take_failure(function)) {
        SetLastError(error);
        return true;
      }
      return false;
    }

    // Returns FALSE so that a caller can set the error and leave in one statement.
    BOOL fail_with(DWORD error) {
      SetLastError(error);
      return FALSE;
    }
  }  // namespace
}  // namespace winsim::files

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
  using namespace winsim::files;
  // Cleared before any check, so the caller finds 0 after every failure below.
  if (lpNumberOfBytesRead) {
    *lpNumberOfBytesRead = 0;
  }
  if (injected_failure("ReadFile")) {
    return FALSE;
  }
  // Overlapped reads are not modelled. A null buffer is accepted only when no bytes are asked for.
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToRead)) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  auto file = find_file(hFile);
  if (!file) {
    return FALSE;
  }
  // Checked against the access recorded with the handle, not the mode of the descriptor.
  if (!file->access.read) {
    return fail_with(ERROR_ACCESS_DENIED);
  }
  auto *bytes = static_cast<char *>(lpBuffer);
  DWORD total = 0;
  // One read may deliver less than asked, so the loop goes on until the request is met or the file
  // ends: for 10 bytes, rounds of 4 and 6 make a total of 10.
  while (total < nNumberOfBytesToRead) {
    const auto result = ::read(file->fd, bytes + total, nNumberOfBytesToRead - total);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result < 0) {
      return fail_from_errno();
    }
    // The end of the file is no error. The call returns TRUE with a smaller total, and 0 bytes is
    // how a Win32 caller recognises the end.
    if (result == 0) {
      break;
    }
    total += static_cast<DWORD>(result);
  }
  if (lpNumberOfBytesRead) {
    *lpNumberOfBytesRead = total;
  }
  return TRUE;
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  using namespace winsim::files;
  if (injected_failure("GetFileSizeEx")) {
    return FALSE;
  }
  auto file = find_file(hFile);
  if (!file) {
    return FALSE;
  }
  if (!lpFileSize) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  struct stat status {};
  // Asks the open descriptor, so the result holds even if the file was renamed, and the file
  // position does not move.
  if (::fstat(file->fd, &status) != 0) {
    return fail_from_errno();
  }
  lpFileSize->QuadPart = status.st_size;
  return TRUE;
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
  using namespace winsim::files;
  if (injected_failure("SetFilePointerEx")) {
    return FALSE;
  }
  auto file = find_file(hFile);
  if (!file) {
    return FALSE;
  }
  // Maps the three Win32 origins to those of lseek; -1 marks an unknown method, which is refused
  // below.
  const int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR : dwMoveMethod == FILE_END ? SEEK_END : -1;
  if (whence < 0) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  // The position belongs to the descriptor, so it also decides where ReadFile continues and where
  // SetEndOfFile cuts. A move to before the start fails with EINVAL, reported as
  // ERROR_INVALID_PARAMETER, while one past the end succeeds without growing the file.
  const auto position = ::lseek(file->fd, liDistanceToMove.QuadPart, whence);
  if (position < 0) {
    return fail_from_errno();
  }
  // The new position is optional; callers that only want to move pass null.
  if (lpNewFilePointer) {
    lpNewFilePointer->QuadPart = position;
  }
  return TRUE;
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  using namespace winsim::files;
  if (injected_failure("SetEndOfFile")) {
    return FALSE;
  }
  auto file = find_file(hFile);
  if (!file) {
    return FALSE;
  }
  if (!file->access.write) {
    return fail_with(ERROR_ACCESS_DENIED);
  }
  // Moving by 0 from the current place just reads the position, which becomes the new size. In a
  // 100-byte file, position 40 cuts it to 40 and position 150 extends it with zeros.
  const auto position = ::lseek(file->fd, 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(file->fd, position) != 0) {
    return fail_from_errno();
  }
  return TRUE;
}

extern "C" BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass, LPVOID lpFileInformation, DWORD dwBufferSize) {
  using namespace winsim::files;
  if (injected_failure("SetFileInformationByHandle")) {
    return FALSE;
  }
  auto file = find_file(hFile);
  if (!file) {
    return FALSE;
  }
  // Marking for deletion is the only information class modelled. The size check makes sure the
  // structure can be read in full.
  if (FileInformationClass != FileDispositionInfo || !lpFileInformation || dwBufferSize < sizeof(FILE_DISPOSITION_INFO)) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  // Deletion needs its own right on the handle; write access is not enough.
  if (!file->access.remove) {
    return fail_with(ERROR_ACCESS_DENIED);
  }
  // Only sets the mark, nothing is removed here. A later call with DeleteFile at 0 takes it back.
  file->delete_on_close = static_cast<const FILE_DISPOSITION_INFO *>(lpFileInformation)->DeleteFile != 0;
  return TRUE;
}

extern "C" BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName, LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude, LPVOID lpReserved) {
  using namespace winsim::files;
  if (injected_failure("ReplaceFileW")) {
    return FALSE;
  }
  // Backups and exclusions are not modelled. The write-through flag is accepted but changes
  // nothing.
  if (!lpReplacedFileName || !lpReplacementFileName || lpBackupFileName || lpExclude || lpReserved || (dwReplaceFlags & ~REPLACEFILE_WRITE_THROUGH)) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  const auto replaced = winsim::machine::native_path(lpReplacedFileName);
  const auto replacement = winsim::machine::native_path(lpReplacementFileName);
  struct stat status {};
  // Both files must exist. Without this check rename would create a missing target instead of
  // failing; the structure is used only for the test.
  if (::stat(replaced.c_str(), &status) != 0) {
    return fail_for_path(replaced);
  }
  if (::stat(replacement.c_str(), &status) != 0) {
    return fail_for_path(replacement);
  }
  // Linux would rename over files that are still open, so refusals have to be tested before the
  // rename. The two files give different errors, which tells the caller which one stood in the
  // way.
  if (refuses_removal(replaced)) {
    return fail_with(ERROR_UNABLE_TO_REMOVE_REPLACED);
  }
  if (refuses_removal(replacement)) {
    return fail_with(ERROR_SHARING_VIOLATION);
  }
  // rename replaces the target in one step, so other readers see either the old or the new file.
  // The replacement's own name is gone afterwards. Paths on different file systems fail with
  // ERROR_NOT_SAME_DEVICE.
  if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
    return fail_from_errno();
  }
  return TRUE;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  using namespace winsim::files;
  if (injected_failure("CreateDirectoryW")) {
    return FALSE;
  }
  // Security attributes are refused rather than ignored, since the folder is made with plain mode
  // bits.
  if (!lpPathName || lpSecurityAttributes) {
    return fail_with(ERROR_INVALID_PARAMETER);
  }
  const auto path = winsim::machine::native_path(lpPathName);
  if (::mkdir(path.c_str(), 0777) == 0) {
    return TRUE;
  }
  // Handled apart because the errno mapping would give ERROR_FILE_EXISTS, while Windows reports
  // ERROR_ALREADY_EXISTS for folders.
  if (errno == EEXIST) {
    return fail_with(ERROR_ALREADY_EXISTS);
  }
  return fail_for_path(path);
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  using namespace winsim::files;
  if (injected_failure("GetFileAttributesW")) {
    return INVALID_FILE_ATTRIBUTES;
  }
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  const auto path = winsim::machine::native_path(lpFileName);
  struct stat status {};
  // Looks at the link itself, so that links can be told from their targets below.
  if (::lstat(path.c_str(), &status) != 0) {
    // Called only to set the last error; its FALSE is dropped because this function signals
    // failure with INVALID_FILE_ATTRIBUTES.
    fail_for_path(path);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(status.st_mode)) {
    struct stat target {};
    // Follows the link to see whether it leads to a folder. When the target is missing, only the
    // reparse flag remains.
    const bool folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    return FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
  }
  // A file written since it was last backed up, as every file here is.
  return S_ISDIR(status.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}
