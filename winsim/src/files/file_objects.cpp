/**
 * @file winsim/src/files/file_objects.cpp
 * @brief CreateFileW, WriteFile, FlushFileBuffers and the byte-range locks
 *        over Linux file descriptors kept in the handle table.
 */
#include "files/file_objects.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errhandlingapi.h>
#include <fileapi.h>
#include <handleapi.h>
#include <securitybaseapi.h>
#include <winerror.h>

#include "core/failures.h"
#include "files/errors.h"
#include "files/security.h"
#include "machine/devices.h"
#include "strings/utf.h"
#include <fileinfoapi.h>
#include <winsim/machine.h>

namespace winsim::files {
  namespace {
    // Serves Windows file calls through Linux descriptors. CreateFileW translates the access,
    // disposition, security and sharing arguments, opens the file and wraps the descriptor in a
    // file_object_t behind a handle; the other calls find that object again through find_file. An
    // object enters one mutex-guarded table when built and leaves it when destroyed, and a new
    // open is checked against that table before the file is touched. Each exported call asks
    // take_failure for an error first and, given one, reports it without reaching the file.
    constexpr mode_t folder_default_permissions = 0666;  // narrowed by the umask, as a folder's inherited access

    // Takes only the generic read and write bits and the standard rights; a specific right such as
    // FILE_APPEND_DATA gives empty, which CreateFileW reports as an invalid parameter. DELETE
    // passes but does not affect the flags, so DELETE alone opens read-only.
    std::optional<int> access_flags(DWORD desired_access) {
      constexpr DWORD read_write = GENERIC_READ | GENERIC_WRITE;
      if (desired_access & ~(read_write | STANDARD_RIGHTS_ALL)) {
        return std::nullopt;
      }
      desired_access &= read_write;
      if (desired_access == read_write) {
        return O_RDWR;
      }
      return desired_access == GENERIC_WRITE ? O_WRONLY : O_RDONLY;
    }

    // O_EXCL makes creation fail on an existing file in one atomic step, so CREATE_NEW needs no
    // check of its own. TRUNCATE_EXISTING has no case and comes back empty.
    std::optional<int> disposition_flags(DWORD disposition) {
      switch (disposition) {
        case CREATE_NEW:
          return O_CREAT | O_EXCL;
        case CREATE_ALWAYS:
          return O_CREAT | O_TRUNC;
        case OPEN_EXISTING:
          return 0;
        case OPEN_ALWAYS:
          return O_CREAT;
        default:
          return std::nullopt;
      }
    }

    HANDLE fail_open(DWORD error) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }

    /// The byte range of a lock call; empty for a missing record or a zero length.
    std::optional<struct flock> lock_range(short type, DWORD length_low, DWORD length_high, const OVERLAPPED *overlapped) {
      // The cast widens the high half before the shift: a high of 1 and a low of 0 give 4294967296
      // bytes.
      const auto length = (static_cast<off_t>(length_high) << 32) | length_low;
      // fcntl reads a length of 0 as "up to the end of the file", so an empty range is refused
      // instead of locking everything after the offset.
      if (!overlapped || length == 0) {
        return std::nullopt;
      }
      // Zero-initialising also clears l_pid, which the open-file-description commands require to
      // be 0.
      struct flock range {};
      range.l_type = type;
      range.l_whence = SEEK_SET;
      range.l_start = (static_cast<off_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
      range.l_len = length;
      return range;
    }

    /// Applies an open-file-description lock, so that two handles exclude
    /// each other even within one process, as on Windows.
    BOOL apply_lock(HANDLE handle, int command, struct flock range) {
      // The shared pointer keeps the descriptor open while a lock waits, even if the handle is
      // closed meanwhile.
      auto file = find_file(handle);
      if (!file) {
        return FALSE;
      }
      while (::fcntl(file->fd, command, &range) != 0) {
        if (errno == EINTR) {
          continue;
        }
        // Either value can mean that another lock holds the range.
        if (errno == EAGAIN || errno == EACCES) {
          SetLastError(ERROR_LOCK_VIOLATION);
          return FALSE;
        }
        return fail_from_errno();
      }
      return TRUE;
    }
  }  // namespace

  namespace {
    /// Every file object alive in the process, for the sharing checks.
    struct open_files_t {
      std::mutex mutex;
      // Pointers that own nothing; an entry stays valid because the destructor removes it before
      // the members go.
      std::vector<const file_object_t *> files;
    };

    open_files_t &open_files() {
      static open_files_t table;
      return table;
    }

    /// Windows refuses an open when either side does not share what the other uses.
    bool excludes(const file_object_t &held, file_use_t access, file_use_t sharing) {
      // A file held with only FILE_SHARE_READ refuses a new open for writing: access.write is true
      // and held.sharing.write is false.
      const bool held_refuses = (access.read && !held.sharing.read) || (access.write && !held.sharing.write) || (access.remove && !held.sharing.remove);
      // The other direction: a file already held for writing refuses a newcomer that shares only
      // reading.
      const bool new_refuses = (held.access.read && !sharing.read) || (held.access.write && !sharing.write) || (held.access.remove && !sharing.remove);
      return held_refuses || new_refuses;
    }

    // Compares device and inode rather than path text, so a hard or symbolic link to a held file
    // meets the same sharing rules.
    bool any_open_file_excludes(const std::string &path, file_use_t access, file_use_t sharing) {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0) {
        return false;
      }
      auto &table = open_files();
      std::lock_guard lock {table.mutex};
      return std::any_of(table.files.begin(), table.files.end(), [&](const file_object_t *held) {
        return held->device == status.st_dev && held->inode == status.st_ino && excludes(*held, access, sharing);
      });
    }
  }  // namespace

  // Takes over the descriptor, which the destructor closes. Registration waits for the body, when
  // all members are set, since other threads can read the object once the lock is released.
  file_object_t::file_object_t(int descriptor, std::string file_path, dev_t file_device, ino_t file_inode, file_use_t file_access, file_use_t file_sharing):
      fd(descriptor),
      path(std::move(file_path)),
      device(file_device),
      inode(file_inode),
      access(file_access),
      sharing(file_sharing) {
    auto &table = open_files();
    std::lock_guard lock {table.mutex};
    table.files.push_back(this);
  }

  // Leaves the table first, so that no sharing check reaches a half-destroyed object, and releases
  // the mutex before the system calls.
  file_object_t::~file_object_t() {
    {
      auto &table = open_files();
      std::lock_guard lock {table.mutex};
      std::erase(table.files, this);
    }
    if (delete_on_close) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }

  std::shared_ptr<file_object_t> find_file(HANDLE handle) {
    auto file = core::find_handle_as<file_object_t>(handle);
    if (!file) {
      SetLastError(ERROR_INVALID_HANDLE);
    }
    return file;
  }

  file_use_t use_of_access(DWORD desired_access) {
    return {(desired_access & GENERIC_READ) != 0, (desired_access & GENERIC_WRITE) != 0, (desired_access & DELETE) != 0};
  }

  file_use_t use_of_sharing(DWORD share_mode) {
    return {(share_mode & FILE_SHARE_READ) != 0, (share_mode & FILE_SHARE_WRITE) != 0, (share_mode & FILE_SHARE_DELETE) != 0};
  }

  bool sharing_conflicts(const std::string &path, file_use_t access, file_use_t sharing) {
    return any_open_file_excludes(path, access, sharing);
  }

  bool refuses_removal(const std::string &path) {
    // Asks as a newcomer that only removes and shares everything, so the answer rests solely on
    // whether each holder granted FILE_SHARE_DELETE.
    return any_open_file_excludes(path, {false, false, true}, {true, true, true});
  }
}  // namespace winsim::files

extern "C" HANDLE WINAPI CreateFileW(
  LPCWSTR lpFileName,
  DWORD dwDesiredAccess,
  DWORD dwShareMode,
  LPSECURITY_ATTRIBUTES lpSecurityAttributes,
  DWORD dwCreationDisposition,
  DWORD dwFlagsAndAttributes,
  HANDLE hTemplateFile
) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("CreateFileW")) {
    return fail_open(error);
  }
  // A name that open_device accepts returns here, ahead of the argument and sharing checks for
  // files.
  if (auto device = winsim::machine::open_device(lpFileName)) {
    return *device;
  }
  auto access = access_flags(dwDesiredAccess);
  auto disposition = disposition_flags(dwCreationDisposition);
  if (!lpFileName || !access || !disposition || hTemplateFile) {
    return fail_open(ERROR_INVALID_PARAMETER);
  }
  std::optional<mode_t> permissions;
  if (lpSecurityAttributes && lpSecurityAttributes->lpSecurityDescriptor) {
    permissions = permissions_of(lpSecurityAttributes->lpSecurityDescriptor);
    if (!permissions) {
      return fail_open(ERROR_INVALID_SECURITY_DESCR);
    }
  }

  const auto path = winsim::machine::native_path(lpFileName);
  const auto use = use_of_access(dwDesiredAccess);
  const auto sharing = use_of_sharing(dwShareMode);
  // Must come before open, because O_TRUNC would already have emptied a file that another handle
  // refuses to share.
  if (sharing_conflicts(path, use, sharing)) {
    return fail_open(ERROR_SHARING_VIOLATION);
  }
  struct stat existing {};
  // Asked before open, since afterwards a file made by O_CREAT looks like one that was there. The
  // answer steers both the fchmod and the last error.
  const bool existed = ::stat(path.c_str(), &existing) == 0;
  const int link_flags = (dwFlagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), *access | *disposition | link_flags | O_CLOEXEC, permissions.value_or(folder_default_permissions));
  if (fd < 0) {
    return fail_open(error_for_path(errno, path));
  }
  // The descriptor's access is exact: the umask does not narrow it.
  if (!existed && permissions && ::fchmod(fd, *permissions) != 0) {
    // Saved because close and unlink can overwrite errno.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail_open(error_from_errno(error));
  }
  const bool reports_existing = dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS;
  // Success sets the last error too: ERROR_ALREADY_EXISTS is how a caller learns that
  // CREATE_ALWAYS or OPEN_ALWAYS met an existing file.
  SetLastError(existed && reports_existing ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  struct stat opened {};
  ::fstat(fd, &opened);
  // The identity comes from the open descriptor, not the earlier stat, which knows nothing of a
  // file just created.
  return winsim::core::open_handle(std::make_shared<file_object_t>(fd, path, opened.st_dev, opened.st_ino, use, sharing));
}

extern "C" BOOL WINAPI WriteFile(
  HANDLE hFile,
  LPCVOID lpBuffer,
  DWORD nNumberOfBytesToWrite,
  LPDWORD lpNumberOfBytesWritten,
  LPOVERLAPPED lpOverlapped
) {
  using namespace winsim::files;
  // Cleared ahead of every failure exit, so a caller does not read a stale count.
  if (lpNumberOfBytesWritten) {
    *lpNumberOfBytesWritten = 0;
  }
  if (auto error = winsim::core::take_failure("WriteFile")) {
    SetLastError(error);
    return FALSE;
  }
  // Overlapped writes are refused; a null buffer passes only with a length of zero.
  if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto file = find_file(hFile);
  if (!file) {
    return FALSE;
  }
  const auto *bytes = static_cast<const char *>(lpBuffer);
  DWORD written = 0;
  // write may take fewer bytes than asked: with 10 bytes and a first result of 6, the next round
  // passes bytes + 6 and a length of 4. The caller's count grows each round, so after a later
  // error it still tells how much was written.
  while (written < nNumberOfBytesToWrite) {
    const auto result = ::write(file->fd, bytes + written, nNumberOfBytesToWrite - written);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result < 0) {
      return fail_from_errno();
    }
    written += static_cast<DWORD>(result);
    if (lpNumberOfBytesWritten) {
      *lpNumberOfBytesWritten = written;
    }
  }
  return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("FlushFileBuffers")) {
    SetLastError(error);
    return FALSE;
  }
  auto file = find_file(hFile);
  if (!file) {
    return FALSE;
  }
  return ::fsync(file->fd) == 0 ? TRUE : fail_from_errno();
}

extern "C" BOOL WINAPI LockFileEx(
  HANDLE hFile,
  DWORD dwFlags,
  DWORD /*dwReserved*/,
  DWORD nNumberOfBytesToLockLow,
  DWORD nNumberOfBytesToLockHigh,
  LPOVERLAPPED lpOverlapped
) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("LockFileEx")) {
    SetLastError(error);
    return FALSE;
  }
  const short type = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) ? F_WRLCK : F_RDLCK;
  auto range = lock_range(type, nNumberOfBytesToLockLow, nNumberOfBytesToLockHigh, lpOverlapped);
  if (!range) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Waits for the range unless LOCKFILE_FAIL_IMMEDIATELY is given; then a held range comes back
  // from apply_lock as ERROR_LOCK_VIOLATION.
  return apply_lock(hFile, (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) ? F_OFD_SETLK : F_OFD_SETLKW, *range);
}

extern "C" BOOL WINAPI UnlockFileEx(
  HANDLE hFile,
  DWORD /*dwReserved*/,
  DWORD nNumberOfBytesToUnlockLow,
  DWORD nNumberOfBytesToUnlockHigh,
  LPOVERLAPPED lpOverlapped
) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("UnlockFileEx")) {
    SetLastError(error);
    return FALSE;
  }
  auto range = lock_range(F_UNLCK, nNumberOfBytesToUnlockLow, nNumberOfBytesToUnlockHigh, lpOverlapped);
  if (!range) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Releasing a range does not wait for other holders, so the non-waiting command is enough.
  return apply_lock(hFile, F_OFD_SETLK, *range);
}

