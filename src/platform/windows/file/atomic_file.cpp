/**
 * @file src/platform/windows/file/atomic_file.cpp
 * @brief Atomic file replacement: a new file beside the target, flushed,
 *        closed and moved over it.
 *
 * This sits below the host's core (whose file helpers call it), so it keeps
 * to the Windows API and reports failures by value only.
 */
#include "src/platform/file.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <windows.h>
#include <sddl.h>

#include "src/platform/windows/file/wide_path.h"
#include "src/platform/windows/file/wide.h"

namespace platf {
  namespace {
    using file_paths::to_wide;
    using file_paths::wide_string_t;
    using security_descriptor_t = std::vector<BYTE>;

    /// Tries at a free temporary name before giving up; a clash needs another
    /// writer drawing the same random name.
    constexpr int temporary_name_attempts = 16;
    constexpr std::size_t largest_write_bytes = std::size_t {1} << 30;

    /// `target` with ".tmp-" and eight random hexadecimal digits appended.
    wide_string_t temporary_path_beside(const wide_string_t &target) {
      static thread_local std::mt19937 generator {std::random_device {}()};
      constexpr char digits[] = "0123456789abcdef";
      auto path = target + LV_WIDE(".tmp-");
      auto value = static_cast<std::uint32_t>(generator());
      for (int digit = 0; digit < 8; ++digit, value >>= 4) {
        path += static_cast<WCHAR>(digits[value & 0xf]);
      }
      return path;
    }

    /// The access of an existing file, so that its replacement keeps it;
    /// empty when the file is missing or its access cannot be read.
    security_descriptor_t security_of(const wide_string_t &path) {
      DWORD needed = 0;
      if (GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed) ||
          GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return {};
      }
      security_descriptor_t descriptor(needed);
      if (!GetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed)) {
        return {};
      }
      return descriptor;
    }

    /// Full access for the file's owner and none for anybody else; empty
    /// (last error set) when it cannot be built.
    security_descriptor_t owner_only_security() {
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      ULONG size = 0;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(LV_WIDE("D:P(A;;FA;;;OW)"), SDDL_REVISION_1, &descriptor, &size)) {
        return {};
      }
      // Self-relative, so a copy of its bytes is the same descriptor.
      const auto *bytes = static_cast<const BYTE *>(descriptor);
      security_descriptor_t copy(bytes, bytes + size);
      LocalFree(descriptor);
      return copy;
    }
  }  // namespace

  struct atomic_file_t::state_t {
    HANDLE handle = INVALID_HANDLE_VALUE;
    wide_string_t temporary_path;
    wide_string_t target_path;
    DWORD error = ERROR_SUCCESS;

    state_t() = default;
    state_t(const state_t &) = delete;
    state_t &operator=(const state_t &) = delete;

    ~state_t() {
      discard();
    }

    /// Creates the temporary file with `security`, under a name nobody holds.
    bool create_temporary(security_descriptor_t security) {
      SECURITY_ATTRIBUTES attributes {sizeof(attributes), security.data(), FALSE};
      for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        auto candidate = temporary_path_beside(target_path);
        handle = CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
          temporary_path = std::move(candidate);
          return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
          break;
        }
      }
      return fail();
    }

    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(bytes.size(), largest_write_bytes));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
          return fail();
        }
        if (written == 0) {
          SetLastError(ERROR_GEN_FAILURE);
          return fail();
        }
        bytes.remove_prefix(written);
      }
      return true;
    }

    bool commit() {
      if (!FlushFileBuffers(handle)) {
        return fail();
      }
      const bool closed = CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
      if (!closed || !MoveFileExW(temporary_path.c_str(), target_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return fail();
      }
      temporary_path.clear();
      return true;
    }

    /// Keeps the last error as the reason, removes the temporary file; false.
    bool fail() {
      error = GetLastError();
      discard();
      return false;
    }

    void discard() {
      if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
      }
      if (!temporary_path.empty()) {
        DeleteFileW(temporary_path.c_str());
        temporary_path.clear();
      }
    }
  };

  atomic_file_t::atomic_file_t(const std::string &target_path):
      state(std::make_unique<state_t>()) {
    state->target_path = to_wide(target_path);
    if (state->target_path.empty()) {
      state->fail();
      return;
    }
    auto security = security_of(state->target_path);
    if (security.empty()) {
      security = owner_only_security();
    }
    if (security.empty()) {
      state->fail();
      return;
    }
    state->create_temporary(std::move(security));
  }

  atomic_file_t::~atomic_file_t() = default;

  bool atomic_file_t::is_open() const {
    return state->handle != INVALID_HANDLE_VALUE;
  }

  bool atomic_file_t::write(std::string_view bytes) {
    return is_open() && state->write(bytes);
  }

  bool atomic_file_t::commit() {
    return is_open() && state->commit();
  }

  std::uint32_t atomic_file_t::error_code() const {
    return state->error;
  }

  bool write_file_atomically(const std::string &target_path, std::string_view content) {
    atomic_file_t file {target_path};
    return file.write(content) && file.commit();
  }
}  // namespace platf
