/**
 * @file winsim/src/process/tokens.cpp
 * @brief Tokens, security identifiers, impersonation, the console session
 *        and profile environments.
 */
#include <cstdlib>
#include <cstring>

#include <errhandlingapi.h>
#include <processthreadsapi.h>
#include <userenv.h>
#include <winerror.h>
#include <wtsapi32.h>

#include "process/model.h"

namespace winsim::process {
  namespace {
    constexpr DWORD console_session_id = 1;
    constexpr DWORD no_session = 0xFFFFFFFF;
    constexpr BYTE sid_revision = 1;
    constexpr BYTE nt_authority = 5;
    // Matches the eight sub-authority parameters of AllocateAndInitializeSid, whose array would
    // otherwise be read past its end.
    constexpr DWORD max_sub_authorities = 8;

    // Each thread has its own impersonation, so impersonating or reverting on one thread does not
    // affect another. The shared pointer keeps the token object alive even after the handle it
    // came from is closed.
    thread_local std::shared_ptr<token_object_t> thread_impersonation;

    // The first argument is the system flag: a console user's token never has it set, whatever the
    // host itself runs as.
    std::shared_ptr<token_object_t> console_user_token(const identity_t &who) {
      return std::make_shared<token_object_t>(false, who.administrator, who.elevation_type);
    }

    std::shared_ptr<token_object_t> find_token(HANDLE handle) {
      return core::find_handle_as<token_object_t>(handle);
    }

    // The SID structure already declares one sub-authority, so counting from the offset of that
    // array avoids adding it twice. With an 8-byte header, one sub-authority gives 12 bytes and
    // two give 16.
    DWORD sid_size(DWORD sub_authorities) {
      return offsetof(SID, SubAuthority) + sub_authorities * sizeof(DWORD);
    }

    // The destination must have at least sid_size(sub_authorities.size()) bytes; callers allocate
    // or check that first. Layout is revision, count, six authority bytes, then the
    // sub-authorities, the same offsets that nt_sub_authorities reads.
    void write_sid(PSID destination, const SID_IDENTIFIER_AUTHORITY &authority, const std::vector<DWORD> &sub_authorities) {
      auto *bytes = static_cast<BYTE *>(destination);
      bytes[0] = sid_revision;
      bytes[1] = static_cast<BYTE>(sub_authorities.size());
      std::memcpy(bytes + 2, authority.Value, sizeof(authority.Value));
      std::memcpy(bytes + offsetof(SID, SubAuthority), sub_authorities.data(), sub_authorities.size() * sizeof(DWORD));
    }

    /// The sub-authorities of an NT-authority SID, or nothing for another SID.
    std::optional<std::vector<DWORD>> nt_sub_authorities(PSID sid) {
      const auto *bytes = static_cast<const BYTE *>(sid);
      // The identifier authority is a six-byte big-endian number, so the value sits in the last
      // byte.
      const BYTE nt[6] = {0, 0, 0, 0, 0, nt_authority};
      if (bytes[0] != sid_revision || std::memcmp(bytes + 2, nt, sizeof(nt)) != 0) {
        return std::nullopt;
      }
      std::vector<DWORD> sub_authorities(bytes[1]);
      std::memcpy(sub_authorities.data(), bytes + offsetof(SID, SubAuthority), sub_authorities.size() * sizeof(DWORD));
      return sub_authorities;
    }

    // The required size is reported before the buffer is checked, so a caller can ask with a null
    // buffer, allocate, and call again.
    BOOL write_token_information(LPVOID destination, DWORD length, PDWORD returned, const void *value, DWORD size) {
      if (returned) {
        *returned = size;
      }
      if (!destination || length < size) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memcpy(destination, value, size);
      return TRUE;
    }
  }  // namespace

  // Builds a new token object from the identity at the time of the call, so later identity changes
  // do not alter tokens already handed out. A system token has the default elevation type and
  // therefore no linked token.
  std::shared_ptr<token_object_t> host_token() {
    const auto who = identity();
    if (who.running_as_system) {
      return std::make_shared<token_object_t>(true, true, TokenElevationTypeDefault);
    }
    return console_user_token(who);
  }

  std::shared_ptr<token_object_t> impersonated_token() {
    return thread_impersonation;
  }

  bool impersonating() {
    return thread_impersonation != nullptr;
  }
}  // namespace winsim::process

using namespace winsim::process;

extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
  if (auto error = winsim::core::take_failure("OpenProcessToken")) {
    return fail(error);
  }
  // Only the pseudo handle from GetCurrentProcess is accepted, not a real handle to this or
  // another process. The requested access is ignored.
  if (!TokenHandle || ProcessHandle != GetCurrentProcess()) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  *TokenHandle = winsim::core::open_handle(host_token());
  return TRUE;
}

extern "C" DWORD WINAPI WTSGetActiveConsoleSessionId(void) {
  return identity().console_session_active ? console_session_id : no_session;
}

extern "C" BOOL WINAPI WTSQueryUserToken(ULONG SessionId, PHANDLE phToken) {
  if (auto error = winsim::core::take_failure("WTSQueryUserToken")) {
    return fail(error);
  }
  const auto who = identity();
  if (!phToken) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // The privilege is checked before the session, so a host that does not run as system gets
  // ERROR_PRIVILEGE_NOT_HELD even for a session that does not exist.
  if (!who.running_as_system) {
    return fail(ERROR_PRIVILEGE_NOT_HELD);
  }
  if (!who.console_session_active || SessionId != console_session_id) {
    return fail(ERROR_NO_TOKEN);
  }
  *phToken = winsim::core::open_handle(console_user_token(who));
  return TRUE;
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  auto token = find_token(TokenHandle);
  if (!token) {
    return fail(ERROR_INVALID_HANDLE);
  }
  switch (TokenInformationClass) {
    case TokenElevationType:
      {
        if (auto error = winsim::core::take_failure("GetTokenInformation(TokenElevationType)")) {
          return fail(error);
        }
        const TOKEN_ELEVATION_TYPE type = token->elevation_type;
        return write_token_information(TokenInformation, TokenInformationLength, ReturnLength, &type, sizeof(type));
      }
    case TokenLinkedToken:
      {
        if (auto error = winsim::core::take_failure("GetTokenInformation(TokenLinkedToken)")) {
          return fail(error);
        }
        // Linked tokens come in limited and full pairs; a token of the default type has no
        // counterpart.
        if (token->elevation_type == TokenElevationTypeDefault) {
          return fail(ERROR_NO_SUCH_LOGON_SESSION);
        }
        // Handled before the linked token is opened, because a handle opened for a call that then
        // fails would never reach the caller to be closed. The null buffer makes the helper report
        // the size and fail.
        if (!TokenInformation || TokenInformationLength < sizeof(TOKEN_LINKED_TOKEN)) {
          return write_token_information(nullptr, 0, ReturnLength, nullptr, sizeof(TOKEN_LINKED_TOKEN));
        }
        // Only the elevation type is swapped; the system and administrator flags carry over. Each
        // successful query opens a new handle that the caller must close.
        const auto linked_type = token->elevation_type == TokenElevationTypeLimited ? TokenElevationTypeFull : TokenElevationTypeLimited;
        const TOKEN_LINKED_TOKEN linked {winsim::core::open_handle(std::make_shared<token_object_t>(token->system, token->administrator, linked_type))};
        return write_token_information(TokenInformation, TokenInformationLength, ReturnLength, &linked, sizeof(linked));
      }
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
}

extern "C" BOOL WINAPI AllocateAndInitializeSid(
  PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority,
  BYTE nSubAuthorityCount,
  DWORD nSubAuthority0,
  DWORD nSubAuthority1,
  DWORD nSubAuthority2,
  DWORD nSubAuthority3,
  DWORD nSubAuthority4,
  DWORD nSubAuthority5,
  DWORD nSubAuthority6,
  DWORD nSubAuthority7,
  PSID *pSid
) {
  if (auto error = winsim::core::take_failure("AllocateAndInitializeSid")) {
    return fail(error);
  }
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount > max_sub_authorities) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const DWORD all[max_sub_authorities] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3, nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
  auto *sid = std::malloc(sid_size(nSubAuthorityCount));
  if (!sid) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  // The two pointers select the vector's range constructor, so just the first nSubAuthorityCount
  // values are written and the other arguments are ignored.
  write_sid(sid, *pIdentifierAuthority, {all, all + nSubAuthorityCount});
  *pSid = sid;
  return TRUE;
}

// Pairs with the malloc in AllocateAndInitializeSid, so a SID that CreateWellKnownSid wrote into
// the caller's own buffer must not be passed here. Null is harmless, and the result is null as
// success.
extern "C" PVOID WINAPI FreeSid(PSID pSid) {
  std::free(pSid);
  return nullptr;
}

extern "C" BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid, PSID pSid, DWORD *cbSid) {
  if (auto error = winsim::core::take_failure("CreateWellKnownSid")) {
    return fail(error);
  }
  std::vector<DWORD> sub_authorities;
  switch (WellKnownSidType) {
    case WinLocalSystemSid:
      sub_authorities = {SECURITY_LOCAL_SYSTEM_RID};
      break;
    case WinBuiltinAdministratorsSid:
      sub_authorities = {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  if (DomainSid || !cbSid) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // One sub-authority for the local system needs 12 bytes, two for the administrators group need
  // 16. *cbSid receives this size on success and when the buffer is too small.
  const auto needed = sid_size(static_cast<DWORD>(sub_authorities.size()));
  if (!pSid || *cbSid < needed) {
    *cbSid = needed;
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  write_sid(pSid, SECURITY_NT_AUTHORITY, sub_authorities);
  *cbSid = needed;
  return TRUE;
}

extern "C" BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  if (auto error = winsim::core::take_failure("CheckTokenMembership")) {
    return fail(error);
  }
  if (!SidToCheck || !IsMember) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // A null handle means the calling thread's impersonated token, or the host's own when it is not
  // impersonating. A non-null handle that is no token gets no such fallback and fails below.
  auto token = TokenHandle ? find_token(TokenHandle) : impersonated_token();
  if (!TokenHandle && !token) {
    token = host_token();
  }
  if (!token) {
    return fail(ERROR_INVALID_HANDLE);
  }
  const auto sub_authorities = nt_sub_authorities(SidToCheck);
  const std::vector<DWORD> administrators {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS};
  const std::vector<DWORD> local_system {SECURITY_LOCAL_SYSTEM_RID};
  bool member = false;
  // An empty optional equals neither list, so a SID of another authority is reported as a
  // non-member with the call still succeeding. The order of sub-authorities matters.
  if (sub_authorities == administrators) {
    member = token->in_administrators();
  } else if (sub_authorities == local_system) {
    member = token->system;
  }
  *IsMember = member ? TRUE : FALSE;
  return TRUE;
}

extern "C" BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken) {
  if (auto error = winsim::core::take_failure("ImpersonateLoggedOnUser")) {
    return fail(error);
  }
  auto token = find_token(hToken);
  if (!token) {
    return fail(ERROR_INVALID_HANDLE);
  }
  // Replaces an earlier impersonation instead of stacking on it, so a single RevertToSelf ends it.
  thread_impersonation = token;
  return TRUE;
}

extern "C" BOOL WINAPI RevertToSelf(void) {
  if (auto error = winsim::core::take_failure("RevertToSelf")) {
    return fail(error);
  }
  thread_impersonation.reset();
  return TRUE;
}

extern "C" BOOL WINAPI CreateEnvironmentBlock(LPVOID *lpEnvironment, HANDLE hToken, BOOL bInherit) {
  if (auto error = winsim::core::take_failure("CreateEnvironmentBlock")) {
    return fail(error);
  }
  if (!lpEnvironment) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // The token is only checked for validity; the variables added below do not depend on which token
  // it is. Null is accepted.
  if (hToken && !find_token(hToken)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  std::vector<std::string> texts;
  if (bInherit) {
    texts = host_environment_strings();
  }
  // Profile variables are appended after the inherited ones, so the order of the list tells them
  // apart when both define a name.
  for (const auto &[name, value] : user_profile_environment()) {
    texts.push_back(name + '=' + value);
  }
  *lpEnvironment = make_environment_block(texts);
  return *lpEnvironment ? TRUE : fail(ERROR_NOT_ENOUGH_MEMORY);
}

// Releases with free, so make_environment_block has to allocate the block with malloc or a related
// function.
extern "C" BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment) {
  std::free(lpEnvironment);
  return TRUE;
}
