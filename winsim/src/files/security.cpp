/**
 * @file winsim/src/files/security.cpp
 * @brief ConvertStringSecurityDescriptorToSecurityDescriptorW and
 *        GetFileSecurityW over Linux permission bits.
 *
 * A descriptor is a small self-relative record carrying the permission bits
 * (owner, group, others) it stands for, behind a tag that tells it apart from
 * memory the substitute did not make.
 */
#include "files/security.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include <errhandlingapi.h>
#include <sddl.h>
#include <securitybaseapi.h>
#include <winbase.h>
#include <winerror.h>

#include "core/failures.h"
#include "files/errors.h"
#include "strings/utf.h"

namespace winsim::files {
  namespace {
    // Represents file security as a tagged eight-byte record holding Linux permission bits. A
    // known descriptor string or the mode of an existing file is turned into such a record by
    // descriptor_for, and permissions_of checks a record and reads the bits back. The records live
    // in memory that callers hold, so they are copied in and out byte by byte, and the tag is
    // tested before the bits are used.
    constexpr std::uint32_t descriptor_tag = 0x46534457;  // "WDSF"
    constexpr mode_t permission_bits = 0777;
    constexpr mode_t owner_only = 0600;

    struct descriptor_t {
      std::uint32_t tag;
      std::uint32_t permissions;
    };

    struct known_descriptor_t {
      std::u16string_view text;
      mode_t permissions;
    };

    // Maps exact strings to modes. This entry, a protected list granting the owner full access,
    // becomes read and write for the owner and nothing for others.
    constexpr known_descriptor_t known_descriptors[] = {
      {u"D:P(A;;FA;;;OW)", owner_only},
    };

    descriptor_t descriptor_for(mode_t permissions) {
      // The mask drops the file type and special bits: a st_mode of 0100644 leaves 0644.
      return {descriptor_tag, static_cast<std::uint32_t>(permissions & permission_bits)};
    }
  }  // namespace

  // Reads the full record before testing the tag, so the pointer must lead to at least eight
  // readable bytes. Bits outside 0777 make the record invalid rather than being masked off.
  std::optional<mode_t> permissions_of(PSECURITY_DESCRIPTOR descriptor) {
    if (!descriptor) {
      return std::nullopt;
    }
    descriptor_t record;
    // Copying avoids any demand on the alignment of the caller's memory.
    std::memcpy(&record, descriptor, sizeof(record));
    if (record.tag != descriptor_tag || (record.permissions & ~permission_bits)) {
      return std::nullopt;
    }
    return static_cast<mode_t>(record.permissions);
  }
}  // namespace winsim::files

extern "C" BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
  LPCWSTR StringSecurityDescriptor,
  DWORD StringSDRevision,
  PSECURITY_DESCRIPTOR *SecurityDescriptor,
  PULONG SecurityDescriptorSize
) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("ConvertStringSecurityDescriptorToSecurityDescriptorW")) {
    SetLastError(error);
    return FALSE;
  }
  if (!StringSecurityDescriptor || !SecurityDescriptor || StringSDRevision != SDDL_REVISION_1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::u16string_view text {StringSecurityDescriptor};
  for (const auto &known : known_descriptors) {
    // The text must match character for character; an equivalent descriptor spelled differently is
    // refused below as an invalid parameter.
    if (known.text != text) {
      continue;
    }
    // Allocated with LocalAlloc because Windows callers release this result with LocalFree;
    // ownership passes to the caller.
    auto *block = LocalAlloc(LMEM_FIXED, sizeof(descriptor_t));
    if (!block) {
      return FALSE;
    }
    const auto record = descriptor_for(known.permissions);
    std::memcpy(block, &record, sizeof(record));
    *SecurityDescriptor = block;
    if (SecurityDescriptorSize) {
      *SecurityDescriptorSize = sizeof(record);
    }
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

extern "C" BOOL WINAPI GetFileSecurityW(
  LPCWSTR lpFileName,
  SECURITY_INFORMATION RequestedInformation,
  PSECURITY_DESCRIPTOR pSecurityDescriptor,
  DWORD nLength,
  LPDWORD lpnLengthNeeded
) {
  using namespace winsim::files;
  if (auto error = winsim::core::take_failure("GetFileSecurityW")) {
    SetLastError(error);
    return FALSE;
  }
  // Only a request for exactly the access list is accepted; combined with owner or group
  // information it fails.
  if (!lpFileName || !lpnLengthNeeded || RequestedInformation != DACL_SECURITY_INFORMATION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat status {};
  if (::stat(winsim::strings::to_utf8(lpFileName).c_str(), &status) != 0) {
    return fail_from_errno();
  }
  *lpnLengthNeeded = sizeof(descriptor_t);
  // Supports the usual two calls: the first, without a buffer, fails with
  // ERROR_INSUFFICIENT_BUFFER but has already stored the length, and the second passes a buffer of
  // that size.
  if (!pSecurityDescriptor || nLength < sizeof(descriptor_t)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const auto record = descriptor_for(status.st_mode);
  std::memcpy(pSecurityDescriptor, &record, sizeof(record));
  return TRUE;
}
