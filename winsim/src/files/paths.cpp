/**
 * @file winsim/src/files/paths.cpp
 * @brief MoveFileExW and DeleteFileW over rename and unlink.
 */
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <errhandlingapi.h>
#include <fileapi.h>
#include <winbase.h>
#include <winerror.h>

#include "core/failures.h"
#include "files/errors.h"
#include <winsim/machine.h>

namespace winsim::files {
  namespace {
    // Moves and deletes files by turning both names into native paths and making one system call
    // on them. A move can also sync the target's folder afterwards, and a failed move goes through
    // fail_move, which picks the path that the error is about. Nothing is shared between calls.
    constexpr DWORD modelled_move_flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;

    /// Puts a rename in `path`'s folder on the disk.
    bool sync_folder_of(const std::string &path) {
      auto folder = std::filesystem::path(path).parent_path();
      // A bare name such as "a.txt" has an empty parent path, which stands for the current folder.
      const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        return false;
      }
      const bool synced = ::fsync(fd) == 0;
      ::close(fd);
      return synced;
    }

    // Takes the error as a value because the access call below can overwrite errno. EEXIST comes
    // from a rename that may not replace its target.
    BOOL fail_move(int error, const std::string &source, const std::string &target) {
      if (error == EEXIST) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
      }
      // A missing source is a missing file; otherwise the target's folder is missing.
      const bool source_exists = ::access(source.c_str(), F_OK) == 0;
      SetLastError(error_for_path(error, source_exists ? target : source));
      return FALSE;
    }
  }  // namespace
}  // namespace winsim::files

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("MoveFileExW")) {
    SetLastError(error);
    return FALSE;
  }
  // A flag outside the modelled set is refused rather than ignored, so a caller is not told that
  // an unmodelled request succeeded.
  if (!lpExistingFileName || !lpNewFileName || (dwFlags & ~modelled_move_flags)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto source = winsim::machine::native_path(lpExistingFileName);
  const auto target = winsim::machine::native_path(lpNewFileName);
  // RENAME_NOREPLACE leaves the check for an existing target to the kernel, in the same atomic
  // step as the rename; a separate check could be outrun by another process.
  const unsigned rename_flags = (dwFlags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), rename_flags) != 0) {
    return fail_move(errno, source, target);
  }
  // The sync has to follow the rename it makes durable. A FALSE from here therefore means that the
  // file already has its new name.
  if ((dwFlags & MOVEFILE_WRITE_THROUGH) && !sync_folder_of(target)) {
    return fail_from_errno();
  }
  return TRUE;
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("DeleteFileW")) {
    SetLastError(error);
    return FALSE;
  }
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto path = winsim::machine::native_path(lpFileName);
  // Only the name is removed; Linux keeps the data until the last open descriptor on the file is
  // closed.
  return ::unlink(path.c_str()) == 0 ? TRUE : fail_for_path(path);
}
