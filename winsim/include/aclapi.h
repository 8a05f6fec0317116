/**
 * @file winsim/include/aclapi.h
 * @brief Reading and changing the access list of a file or kernel object.
 *
 * The substitute keeps, per file (and per thread for SE_KERNEL_OBJECT),
 * the entries granted through these calls; Linux permissions are not
 * changed. Only DACL_SECURITY_INFORMATION is modelled. Each call can be
 * made to fail through `winsim::fail_next` under its own name; they report
 * failure by their result, a Win32 error.
 */
#pragma once

#include "accctrl.h"
#include "winnt.h"

typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

static_assert(sizeof(ACL) == 8);

extern "C" {

// The object's access list and a descriptor that holds it; free the
// descriptor with LocalFree. Owner, group and system list must be NULL.
WINBASEAPI DWORD WINAPI GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo, PSID *ppsidOwner, PSID *ppsidGroup, PACL *ppDacl, PACL *ppSacl, PSECURITY_DESCRIPTOR *ppSecurityDescriptor);

// Sets the object's access list.
WINBASEAPI DWORD WINAPI SetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE ObjectType, SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup, PACL pDacl, PACL pSacl);

// A new list (free with LocalFree): the old one with the entries merged in.
// Only GRANT_ACCESS entries with TRUSTEE_IS_SID are modelled.
WINBASEAPI DWORD WINAPI SetEntriesInAclA(ULONG cCountOfExplicitEntries, PEXPLICIT_ACCESS_A pListOfExplicitEntries, PACL OldAcl, PACL *NewAcl);
}
