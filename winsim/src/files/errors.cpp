/**
 * @file winsim/src/files/errors.cpp
 * @brief errno to Win32 error mapping of the file family.
 */
#include "files/errors.h"

#include <cerrno>
#include <filesystem>

#include <errhandlingapi.h>
#include <winerror.h>

namespace winsim::files {

  // Turns the errno of a failed file call into the Win32 error a Windows caller expects, as a
  // plain lookup or, when a path is known, with a second look at the disk. The fail functions read
  // errno themselves, so they must be called before anything else can change it.
  DWORD error_from_errno(int error) {
    switch (error) {
      case ENOENT:
        return ERROR_FILE_NOT_FOUND;
      case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
      case EEXIST:
        return ERROR_FILE_EXISTS;
      case EACCES:
      case EPERM:
      case EISDIR:
      case EROFS:
      case ETXTBSY:
        return ERROR_ACCESS_DENIED;
      case ENOSPC:
      case EDQUOT:
        return ERROR_DISK_FULL;
      case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
      case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
      case EMFILE:
      case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
      case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
      case EBADF:
        return ERROR_INVALID_HANDLE;
      case EINVAL:
        return ERROR_INVALID_PARAMETER;
      case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
      default:
        return ERROR_GEN_FAILURE;
    }
  }

  DWORD error_for_path(int error, const std::string &path) {
    if (error != ENOENT) {
      return error_from_errno(error);
    }
    std::error_code ignored;
    const auto folder = std::filesystem::path(path).parent_path();
    // An empty parent means a bare name in the current folder, so only the file can be missing.
    // For "a/b.txt" without a folder "a" the result is ERROR_PATH_NOT_FOUND. The error_code
    // overload keeps is_directory from throwing.
    return folder.empty() || std::filesystem::is_directory(folder, ignored) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }

  BOOL fail_from_errno() {
    SetLastError(error_from_errno(errno));
    return FALSE;
  }

  BOOL fail_for_path(const std::string &path) {
    SetLastError(error_for_path(errno, path));
    return FALSE;
  }

}  // namespace winsim::files
