/**
 * @file winsim/src/files/acl.cpp
 * @brief GetSecurityInfo, SetSecurityInfo and SetEntriesInAclA over a
 *        recorded list of grants per file and per thread.
 *
 * An access list is the 8-byte ACL header followed by fixed-size entries of
 * the substitute's own (a mask and the SID's bytes); only lists made here
 * are understood.
 */
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <aclapi.h>
#include <processthreadsapi.h>
#include <errhandlingapi.h>
#include <winbase.h>
#include <winerror.h>

#include <winsim/security.h>

#include "core/failures.h"
#include "files/file_objects.h"

namespace winsim::security {
  namespace {
    // Keeps access lists in memory, by file and by thread, without touching the permissions of the
    // real objects. A caller usually reads the current list with GetSecurityInfo, extends a copy
    // through SetEntriesInAclA and stores the result with SetSecurityInfo; file_grant and
    // thread_grant then report the mask a SID ended up with. The three API calls exchange lists as
    // memory blocks that allocate_list writes and grants_of reads, so these two must agree on the
    // layout. One mutex guards both maps, and a registered reset empties them.
    constexpr BYTE acl_revision = 2;

    // Copied as raw bytes to and from the memory behind the ACL header, so it must stay trivially
    // copyable and of fixed size.
    struct entry_t {
      DWORD mask;
      DWORD sid_size;
      BYTE sid[SECURITY_MAX_SID_SIZE];
    };

    using grants_t = std::vector<entry_t>;
    using file_key_t = std::pair<dev_t, ino_t>;

    struct recorded_t {
      std::mutex mutex;
      // Keyed by device and inode, so every path or hard link to a file reaches the same list.
      std::map<file_key_t, grants_t> files;
      // Keyed by the kernel's thread id.
      std::map<long, grants_t> threads;
    };

    // Declared early because recorded() registers it and it calls recorded() in turn.
    void forget_all();

    recorded_t &recorded() {
      static recorded_t lists;
      // A static initialiser runs once, so the reset is registered on first use only; the comma
      // expression supplies the value for the bool.
      static const bool registered = (core::register_reset(forget_all), true);
      (void) registered;
      return lists;
    }

    void forget_all() {
      auto &lists = recorded();
      std::lock_guard lock {lists.mutex};
      lists.files.clear();
      lists.threads.clear();
    }

    DWORD sid_length(const void *sid) {
      const auto *bytes = static_cast<const BYTE *>(sid);
      // A binary SID has 8 fixed bytes, then 4 for each sub-authority, with their number in byte
      // 1. S-1-5-32-544 has two, giving 8 + 4 * 2 = 16.
      return 8 + 4 * static_cast<DWORD>(bytes[1]);
    }

    std::string sid_text(const entry_t &entry) {
      std::uint64_t authority = 0;
      // The authority is stored with its highest byte first: 0 0 0 0 0 5 becomes 5.
      for (int i = 2; i < 8; ++i) {
        authority = (authority << 8) | entry.sid[i];
      }
      std::string text = "S-" + std::to_string(entry.sid[0]) + "-" + std::to_string(authority);
      for (BYTE i = 0; i < entry.sid[1]; ++i) {
        DWORD sub;
        // Sub-authorities are in the machine's own byte order, unlike the authority, so a plain
        // copy gives the number.
        std::memcpy(&sub, entry.sid + 8 + 4 * i, sizeof(sub));
        text += "-" + std::to_string(sub);
      }
      return text;
    }

    grants_t grants_of(const ACL *list) {
      // A null list counts as an empty one, which lets SetEntriesInAclA start without an old list.
      grants_t grants(list ? list->AceCount : 0);
      if (!grants.empty()) {
        std::memcpy(grants.data(), list + 1, grants.size() * sizeof(entry_t));
      }
      return grants;
    }

    /// A list in one LocalAlloc block behind `prefix` bytes; null when memory runs out.
    BYTE *allocate_list(const grants_t &grants, std::size_t prefix, PACL *list) {
      // One entry behind a 16-byte prefix takes 16 + 8 + 76 = 100 bytes. AclSize below leaves the
      // prefix out and becomes 84.
      const auto size = prefix + sizeof(ACL) + grants.size() * sizeof(entry_t);
      auto *block = static_cast<BYTE *>(LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size));
      if (!block) {
        return nullptr;
      }
      auto *header = reinterpret_cast<PACL>(block + prefix);
      header->AclRevision = acl_revision;
      header->AclSize = static_cast<WORD>(size - prefix);
      header->AceCount = static_cast<WORD>(grants.size());
      if (!grants.empty()) {
        std::memcpy(header + 1, grants.data(), grants.size() * sizeof(entry_t));
      }
      *list = header;
      // Returns the start of the block, which differs from the list when there is a prefix.
      // LocalFree needs this address.
      return block;
    }

    long current_thread_key() {
      return static_cast<long>(::syscall(SYS_gettid));
    }

    /// The recorded list of an object; false (with the error) for an object the model does not know.
    DWORD with_object_grants(HANDLE handle, SE_OBJECT_TYPE type, const std::function<void(grants_t &)> &use) {
      auto &lists = recorded();
      if (type == SE_KERNEL_OBJECT) {
        // Only the current-thread handle is accepted, so a thread can reach no list but its own.
        if (handle != GetCurrentThread()) {
          return ERROR_INVALID_HANDLE;
        }
        std::lock_guard lock {lists.mutex};
        // Indexing creates an empty list on first access. The callback runs under the lock and
        // must not call anything that takes it again.
        use(lists.threads[current_thread_key()]);
        return ERROR_SUCCESS;
      }
      if (type != SE_FILE_OBJECT) {
        return ERROR_INVALID_PARAMETER;
      }
      auto file = files::find_file(handle);
      if (!file) {
        return ERROR_INVALID_HANDLE;
      }
      std::lock_guard lock {lists.mutex};
      use(lists.files[{file->device, file->inode}]);
      return ERROR_SUCCESS;
    }

    std::uint32_t mask_for(const grants_t &grants, const std::string &sid) {
      std::uint32_t mask = 0;
      for (const auto &entry : grants) {
        if (sid_text(entry) == sid) {
          // Several entries for one SID add up: masks 0x1 and 0x4 give 0x5.
          mask |= entry.mask;
        }
      }
      return mask;
    }
  }  // namespace

  std::uint32_t file_grant(const std::string &path, const std::string &sid) {
    struct stat status {};
    // Follows symbolic links, so the grant is that of the target. A file that cannot be examined
    // gives 0, the same as one without grants.
    if (::stat(path.c_str(), &status) != 0) {
      return 0;
    }
    auto &lists = recorded();
    std::lock_guard lock {lists.mutex};
    // Uses find rather than indexing, so asking leaves no empty list behind.
    auto found = lists.files.find({status.st_dev, status.st_ino});
    return found == lists.files.end() ? 0 : mask_for(found->second, sid);
  }

  std::uint32_t thread_grant(const std::string &sid) {
    auto &lists = recorded();
    std::lock_guard lock {lists.mutex};
    auto found = lists.threads.find(current_thread_key());
    return found == lists.threads.end() ? 0 : mask_for(found->second, sid);
  }
}  // namespace winsim::security

extern "C" DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo, PSID *ppsidOwner, PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl, PSECURITY_DESCRIPTOR *ppSecurityDescriptor) {
  using namespace winsim::security;
  if (auto error = winsim::core::take_failure("GetSecurityInfo")) {
    return error;
  }
  // Only the access list can be asked for, and both the list and the descriptor pointer are
  // required.
  if (SecurityInfo != DACL_SECURITY_INFORMATION || ppsidOwner || ppsidGroup || ppSacl || !ppDacl || !ppSecurityDescriptor) {
    return ERROR_INVALID_PARAMETER;
  }
  grants_t grants;
  // Copies the list out under the lock; the allocation happens after it is released.
  if (auto error = with_object_grants(handle, ObjectType, [&](grants_t &held) { grants = held; })) {
    return error;
  }
  // Room for a descriptor in front of the list. Both lie in one block, so freeing the descriptor
  // also frees the list that ppDacl points into.
  constexpr std::size_t descriptor_header = 16;
  auto *block = allocate_list(grants, descriptor_header, ppDacl);
  if (!block) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *ppSecurityDescriptor = block;
  return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl) {
  using namespace winsim::security;
  if (auto error = winsim::core::take_failure("SetSecurityInfo")) {
    return error;
  }
  // The revision check turns away lists whose header was not filled in as allocate_list does it.
  if (SecurityInfo != DACL_SECURITY_INFORMATION || psidOwner || psidGroup || pSacl || !pDacl || pDacl->AclRevision != acl_revision) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto grants = grants_of(pDacl);
  // Replaces the whole list. Entries that should survive must already be in pDacl.
  return with_object_grants(handle, ObjectType, [&](grants_t &held) { held = grants; });
}

extern "C" DWORD WINAPI SetEntriesInAclA(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_A pListOfExplicitEntries, PACL OldAcl, PACL *NewAcl) {
  using namespace winsim::security;
  if (auto error = winsim::core::take_failure("SetEntriesInAclA")) {
    return error;
  }
  if (!NewAcl || (cCountOfExplicitEntries && !pListOfExplicitEntries) || (OldAcl && OldAcl->AclRevision != acl_revision)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Works on a copy, so OldAcl stays as it was. New entries are appended without merging, and
  // mask_for combines those of the same SID later.
  auto grants = grants_of(OldAcl);
  for (ULONG i = 0; i < cCountOfExplicitEntries; ++i) {
    const auto &explicit_entry = pListOfExplicitEntries[i];
    const auto *sid = explicit_entry.Trustee.ptstrName;
    // One unsupported entry rejects the call before NewAcl is written.
    if (explicit_entry.grfAccessMode != GRANT_ACCESS || explicit_entry.Trustee.TrusteeForm != TRUSTEE_IS_SID || !sid) {
      return ERROR_INVALID_PARAMETER;
    }
    entry_t entry {};
    entry.mask = explicit_entry.grfAccessPermissions;
    entry.sid_size = sid_length(sid);
    std::memcpy(entry.sid, sid, entry.sid_size);
    grants.push_back(entry);
  }
  // With no prefix the list starts the block, so the caller can pass NewAcl itself to LocalFree.
  return allocate_list(grants, 0, NewAcl) ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}
