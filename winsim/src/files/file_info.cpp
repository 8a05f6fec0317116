/**
 * @file winsim/src/files/file_info.cpp
 * @brief GetFileAttributesW, CreateDirectoryW and CopyFileW over lstat,
 *        mkdir and a byte copy; paths go through the machine model.
 */
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errhandlingapi.h>
#include <fileinfoapi.h>
#include <winerror.h>

#include "core/failures.h"
#include "files/errors.h"
#include <winsim/machine.h>

namespace winsim::files {
  namespace {
    /// A symbolic link is a reparse point; one to a folder is a folder too.
    DWORD attributes_of(const std::string &path, const struct stat &status) {
      // The status must come from lstat; stat would describe the target and this branch would
      // never be taken.
      if (S_ISLNK(status.st_mode)) {
        struct stat target {};
        // This stat follows the link. A dangling link fails here and is reported as a reparse
        // point alone.
        const bool to_folder = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (to_folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
      }
      if (S_ISDIR(status.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
      }
      return FILE_ATTRIBUTE_ARCHIVE;
    }

    /// Copies the bytes of one regular file into a new or emptied one.
    BOOL copy_bytes(const std::string &source, const std::string &target, bool fail_if_exists) {
      const int input = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      if (input < 0) {
        return fail_for_path(source);
      }
      // O_EXCL makes the existence check and the creation one step, so no file can appear in
      // between. Without it an existing target is emptied first.
      const int output = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (fail_if_exists ? O_EXCL : O_TRUNC), 0666);
      if (output < 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(input);
        SetLastError(error == EEXIST ? ERROR_FILE_EXISTS : error_for_path(error, target));
        return FALSE;
      }
      char buffer[65536];
      BOOL copied = TRUE;
      for (;;) {
        const auto count = ::read(input, buffer, sizeof(buffer));
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (count < 0 && errno == EINTR) {
          continue;
        }
        if (count <= 0) {
          // Zero bytes means the end of the source and success; a negative count is a read error,
          // with errno still fresh for fail_from_errno.
          copied = count == 0 ? TRUE : fail_from_errno();
          break;
        }
        if (::write(output, buffer, static_cast<std::size_t>(count)) != count) {
          copied = fail_from_errno();
          break;
        }
      }
      ::close(input);
      ::close(output);
      // On failure the last error was already set where the loop ended.
      return copied;
    }
  }  // namespace
}  // namespace winsim::files

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  using namespace winsim::files;
  // An injected failure comes before the argument checks, so it takes effect whatever was passed.
  if (auto error = winsim::core::take_failure("GetFileAttributesW")) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  const auto path = winsim::machine::native_path(lpFileName);
  struct stat status {};
  // lstat keeps a symbolic link visible as such, which attributes_of depends on; a dangling link
  // therefore still has attributes.
  if (::lstat(path.c_str(), &status) != 0) {
    SetLastError(error_for_path(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes_of(path, status);
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("CreateDirectoryW")) {
    SetLastError(error);
    return FALSE;
  }
  if (!lpPathName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto path = winsim::machine::native_path(lpPathName);
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Windows reports an existing folder as ERROR_ALREADY_EXISTS, whereas the general mapping
    // would give ERROR_FILE_EXISTS. Any other error goes through error_for_path, so a missing
    // parent becomes ERROR_PATH_NOT_FOUND.
    SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : error_for_path(errno, path));
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("CopyFileW")) {
    SetLastError(error);
    return FALSE;
  }
  if (!lpExistingFileName || !lpNewFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Both names are turned into host paths first, so the copy works on Linux paths only. Any
  // nonzero bFailIfExists selects the exclusive create.
  return copy_bytes(winsim::machine::native_path(lpExistingFileName), winsim::machine::native_path(lpNewFileName), bFailIfExists);
}
