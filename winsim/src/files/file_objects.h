/**
 * @file winsim/src/files/file_objects.h
 * @brief The open-file object behind a file handle, with the share mode it
 *        was opened with, and the process-wide table of open files that
 *        enforces Windows' sharing rules between handles of this process.
 */
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <sys/types.h>

#include <minwindef.h>

#include "core/handles.h"

namespace winsim::files {
  /// Which kinds of use a handle has or allows others: read, write, delete.
  struct file_use_t {
    bool read = false;
    bool write = false;
    bool remove = false;
  };

  /// An open file; CloseHandle drops the last reference and closes it. A file
  /// marked for deletion is removed as the object goes.
  struct file_object_t: core::kernel_object_t {
    file_object_t(int descriptor, std::string file_path, dev_t file_device, ino_t file_inode, file_use_t file_access, file_use_t file_sharing);
    ~file_object_t() override;

    file_object_t(const file_object_t &) = delete;
    file_object_t &operator=(const file_object_t &) = delete;

    const int fd;
    const std::string path;
    const dev_t device;
    const ino_t inode;
    const file_use_t access;
    const file_use_t sharing;
    std::atomic<bool> delete_on_close {false};
  };

  /// The file object of a handle; sets ERROR_INVALID_HANDLE when it is none.
  std::shared_ptr<file_object_t> find_file(HANDLE handle);

  /// What the access rights of CreateFileW ask for.
  file_use_t use_of_access(DWORD desired_access);

  /// What the share mode of CreateFileW allows.
  file_use_t use_of_sharing(DWORD share_mode);

  /// True when a handle open on the file at `path` refuses a new one with
  /// this access and sharing (false for a path that does not exist).
  bool sharing_conflicts(const std::string &path, file_use_t access, file_use_t sharing);

  /// True when a handle open on the file at `path` refuses its deletion,
  /// renaming or replacement.
  bool refuses_removal(const std::string &path);
}  // namespace winsim::files
