/**
 * @file src/platform/windows/host_services/undo_file.cpp
 * @brief Opening, creating, writing, reading and deleting the undo file.
 */
#include "src/platform/windows/host_services/undo_file.h"

#include <utility>

#include <aclapi.h>

#include "src/core/logging.h"
#include "src/platform/windows/file/wide.h"

namespace nvprefs {
  namespace {
    /** Larger files are not undo files the host wrote. */
    constexpr LONGLONG max_undo_file_size = 1024;

    /** Held open alone: no other opener, no replace and no delete while it is held. */
    constexpr DWORD exclusive = 0;

    wide_path_t temporary_path_of(const wide_path_t &path) {
      return path + LV_WIDE(".tmp");
    }

    /** Grants the local Users group read, write and delete on the open file; false when a step fails. */
    bool grant_users_access(HANDLE file) {
      PACL current_list = nullptr;
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current_list, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
      }
      SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
      PSID users = nullptr;
      if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0, 0, 0, &users)) {
        LocalFree(descriptor);
        return false;
      }
      EXPLICIT_ACCESS_A entry {};
      entry.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE | DELETE;
      entry.grfAccessMode = GRANT_ACCESS;
      entry.grfInheritance = NO_INHERITANCE;
      entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
      entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
      entry.Trustee.ptstrName = static_cast<LPSTR>(users);
      PACL merged_list = nullptr;
      bool granted = SetEntriesInAclA(1, &entry, current_list, &merged_list) == ERROR_SUCCESS;
      granted = granted && SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged_list, nullptr) == ERROR_SUCCESS;
      LocalFree(merged_list);
      LocalFree(descriptor);
      FreeSid(users);
      return granted;
    }

    /** A new file that no other opener shares; never follows a link at the path. */
    HANDLE create_new_exclusive(const wide_path_t &path) {
      return CreateFileW(path.c_str(), GENERIC_WRITE | STANDARD_RIGHTS_ALL, exclusive, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    }

    /**
     * A new temporary file beside the undo file. The host may run as the
     * system account in a folder where users may create files: a link found
     * there is refused, a stale file of ours is removed, and the file is
     * created new, so a link planted in between makes the creation fail
     * instead of leading the write elsewhere.
     */
    HANDLE create_temporary_file(const wide_path_t &temporary_path) {
      if (is_reparse_point(temporary_path)) {
        BOOST_LOG(error) << "nvprefs: Couldn't write undo file: its temporary path is a link";
        return INVALID_HANDLE_VALUE;
      }
      DeleteFileW(temporary_path.c_str());
      HANDLE temporary = create_new_exclusive(temporary_path);
      if (temporary == INVALID_HANDLE_VALUE) {
        const auto code = GetLastError();
        BOOST_LOG(error) << "nvprefs: Couldn't write undo file: " << code;
      }
      return temporary;
    }

    bool write_all(HANDLE file, const std::string &text) {
      DWORD written = 0;
      return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    }

    /** The record's text in a new temporary file (with the Users grant), flushed and closed; false after an error line. */
    bool write_temporary_file(const wide_path_t &temporary_path, const std::string &text) {
      HANDLE temporary = create_temporary_file(temporary_path);
      if (temporary == INVALID_HANDLE_VALUE) {
        return false;
      }
      if (!grant_users_access(temporary)) {
        BOOST_LOG(error) << "nvprefs: Failed to relax permissions on undo file";
      }
      if (!write_all(temporary, text)) {
        BOOST_LOG(error) << "nvprefs: Couldn't write undo file";
        CloseHandle(temporary);
        DeleteFileW(temporary_path.c_str());
        return false;
      }
      if (!FlushFileBuffers(temporary)) {
        BOOST_LOG(error) << "nvprefs: Failed to flush undo file";
      }
      CloseHandle(temporary);
      return true;
    }
  }  // namespace

  bool is_reparse_point(const wide_path_t &path) {
    const auto attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  }

  undo_store_t::undo_store_t(HANDLE handle, wide_path_t path):
      handle_ {handle},
      path_ {std::move(path)} {
  }

  undo_store_t::undo_store_t(undo_store_t &&other) noexcept:
      handle_ {std::exchange(other.handle_, nullptr)},
      path_ {std::move(other.path_)} {
  }

  undo_store_t &undo_store_t::operator=(undo_store_t &&other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
      path_ = std::move(other.path_);
    }
    return *this;
  }

  undo_store_t::~undo_store_t() {
    close();
  }

  void undo_store_t::close() {
    if (holds_file()) {
      CloseHandle(handle_);
    }
    handle_ = nullptr;
  }

  bool undo_store_t::holds_file() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }

  std::optional<undo_store_t> undo_store_t::open(const wide_path_t &path, bool &other_failure) {
    // The host runs as the system account in a folder users may write: a
    // link planted there must not lead it to another file.
    if (is_reparse_point(path)) {
      other_failure = true;
      return std::nullopt;
    }
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | DELETE, exclusive, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const auto code = GetLastError();
      other_failure = code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
      return std::nullopt;
    }
    other_failure = false;
    // A write interrupted before its replace leaves the old record in force
    // and its temporary file behind.
    DeleteFileW(temporary_path_of(path).c_str());
    return undo_store_t {handle, path};
  }

  std::optional<undo_store_t> undo_store_t::create(const wide_path_t &path) {
    HANDLE handle = create_new_exclusive(path);
    if (handle == INVALID_HANDLE_VALUE) {
      return std::nullopt;
    }
    if (!grant_users_access(handle)) {
      BOOST_LOG(error) << "nvprefs: Failed to relax permissions on undo file";
    }
    return undo_store_t {handle, path};
  }

  bool undo_store_t::remove() {
    if (!holds_file()) {
      return false;
    }
    FILE_DISPOSITION_INFO disposition {};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition, sizeof(disposition))) {
      return false;
    }
    close();
    return true;
  }

  bool undo_store_t::write_record(const undo_record_t &record) {
    if (!holds_file()) {
      return false;
    }
    const auto text = undo_record_t::write(record);
    if (!text) {
      BOOST_LOG(error) << "nvprefs: Couldn't serialize undo data";
      return false;
    }
    const auto temporary_path = temporary_path_of(path_);
    if (!write_temporary_file(temporary_path, *text)) {
      return false;
    }

    // Windows replaces no file held with share mode 0: let go for the replace only.
    close();
    const bool replaced = ReplaceFileW(path_.c_str(), temporary_path.c_str(), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr, nullptr);
    if (!replaced) {
      const auto code = GetLastError();
      BOOST_LOG(error) << "nvprefs: Couldn't replace undo file: " << code;
      DeleteFileW(temporary_path.c_str());
    }
    handle_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE | STANDARD_RIGHTS_ALL, exclusive, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!holds_file()) {
      const auto code = GetLastError();
      BOOST_LOG(error) << "nvprefs: Couldn't reopen undo file: " << code;
      handle_ = nullptr;
      return false;
    }
    return replaced;
  }

  std::optional<undo_record_t> undo_store_t::read_record() {
    if (!holds_file()) {
      return std::nullopt;
    }
    LARGE_INTEGER size {};
    if (!GetFileSizeEx(handle_, &size)) {
      BOOST_LOG(error) << "nvprefs: Couldn't get undo file size";
      return std::nullopt;
    }
    if (size.QuadPart > max_undo_file_size) {
      BOOST_LOG(error) << "nvprefs: Undo file size is unexpectedly large, aborting";
      return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!ReadFile(handle_, text.data(), static_cast<DWORD>(text.size()), &read, nullptr) || read != text.size()) {
      BOOST_LOG(error) << "nvprefs: Couldn't read undo file";
      return std::nullopt;
    }
    auto record = undo_record_t::read(text.data(), text.size());
    if (!record) {
      BOOST_LOG(error) << "nvprefs: Couldn't parse undo file";
    }
    return record;
  }
}  // namespace nvprefs
