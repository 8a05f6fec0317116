/**
 * @file winsim/include/securitybaseapi.h
 * @brief Tokens, security identifiers and impersonation, as modelled.
 *
 * A token is the console user's or the system account's (<winsim/process.h>
 * sets who the console user is and whether the host runs as the system
 * account). Only the two identifiers the host asks about are known: the
 * built-in Administrators group (a member when the token is an
 * administrator's and not UAC-limited) and the local system account.
 */
#pragma once

#include "winnt.h"

#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define GENERIC_ALL 0x10000000

#define TOKEN_ASSIGN_PRIMARY 0x0001
#define TOKEN_DUPLICATE 0x0002
#define TOKEN_IMPERSONATE 0x0004
#define TOKEN_QUERY 0x0008
#define TOKEN_ALL_ACCESS 0x000F01FF

#define SECURITY_MAX_SID_SIZE 68
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220
#define DOMAIN_ALIAS_RID_USERS 0x00000221
#define SECURITY_WORLD_RID 0x00000000
#define SECURITY_WORLD_SID_AUTHORITY \
  { 0, 0, 0, 0, 0, 1 }
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012
#define SECURITY_NT_AUTHORITY \
  { 0, 0, 0, 0, 0, 5 }

typedef PVOID PSID;

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID;

typedef enum _WELL_KNOWN_SID_TYPE {
  WinBuiltinAdministratorsSid = 26,
  WinLocalSystemSid = 22,
} WELL_KNOWN_SID_TYPE;

typedef enum _TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenElevationType = 18,
  TokenLinkedToken = 19,
  TokenElevation = 20,
} TOKEN_INFORMATION_CLASS;

typedef enum _TOKEN_ELEVATION_TYPE {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull = 2,
  TokenElevationTypeLimited = 3,
} TOKEN_ELEVATION_TYPE, *PTOKEN_ELEVATION_TYPE;

typedef struct _TOKEN_LINKED_TOKEN {
  HANDLE LinkedToken;
} TOKEN_LINKED_TOKEN, *PTOKEN_LINKED_TOKEN;

static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6);
static_assert(sizeof(SID) == 12 && offsetof(SID, SubAuthority) == 8);
static_assert(sizeof(TOKEN_LINKED_TOKEN) == 8);

#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define SE_PRIVILEGE_ENABLED 0x00000002

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

extern "C" {

// At most 8 sub-authorities (ERROR_INVALID_PARAMETER otherwise); release
// with FreeSid.
WINBASEAPI BOOL WINAPI AllocateAndInitializeSid(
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
);
WINBASEAPI PVOID WINAPI FreeSid(PSID pSid);

// WinLocalSystemSid and WinBuiltinAdministratorsSid only; DomainSid must be
// NULL. ERROR_INSUFFICIENT_BUFFER (with the size needed) when *cbSid is too
// small.
WINBASEAPI BOOL WINAPI CreateWellKnownSid(WELL_KNOWN_SID_TYPE WellKnownSidType, PSID DomainSid, PSID pSid, DWORD *cbSid);

// TokenHandle NULL asks about the calling thread: the impersonated user's
// token, else the host's own.
WINBASEAPI BOOL WINAPI CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember);

// TokenElevationType (a TOKEN_ELEVATION_TYPE) and TokenLinkedToken (a new
// token handle the caller closes: the elevated form of a limited token, the
// limited form of an elevated one; ERROR_NO_SUCH_LOGON_SESSION for a token
// of the default type). Other classes: ERROR_INVALID_PARAMETER. A buffer too
// small: ERROR_INSUFFICIENT_BUFFER with the size needed in *ReturnLength.
WINBASEAPI BOOL WINAPI GetTokenInformation(
  HANDLE TokenHandle,
  TOKEN_INFORMATION_CLASS TokenInformationClass,
  LPVOID TokenInformation,
  DWORD TokenInformationLength,
  PDWORD ReturnLength
);

// A file's security descriptor, self-relative, as the substitute models it:
// the file's access for owner, group and others. RequestedInformation must be
// DACL_SECURITY_INFORMATION (ERROR_INVALID_PARAMETER otherwise). When nLength
// is too small: FALSE, ERROR_INSUFFICIENT_BUFFER and the size needed in
// *lpnLengthNeeded. A missing file gives ERROR_FILE_NOT_FOUND.
WINBASEAPI BOOL WINAPI GetFileSecurityW(
  LPCWSTR lpFileName,
  SECURITY_INFORMATION RequestedInformation,
  PSECURITY_DESCRIPTOR pSecurityDescriptor,
  DWORD nLength,
  LPDWORD lpnLengthNeeded
);

// The calling thread acts as the token's user until RevertToSelf.
// Impersonation does not nest: one RevertToSelf ends it.
WINBASEAPI BOOL WINAPI ImpersonateLoggedOnUser(HANDLE hToken);
WINBASEAPI BOOL WINAPI RevertToSelf(void);

// Privileges are recorded per name for tests (<winsim/dxgi.h>); only
// "SeIncreaseBasePriorityPrivilege" is known to LookupPrivilegeValueA.
WINBASEAPI BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);
WINBASEAPI BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState, DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
}
