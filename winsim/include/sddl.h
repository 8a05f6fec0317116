/**
 * @file winsim/include/sddl.h
 * @brief Security descriptors from their text form.
 */
#pragma once

#include "winnt.h"

#define SDDL_REVISION_1 1

extern "C" {

// Only the descriptor the host gives its private files is known:
// "D:P(A;;FA;;;OW)", a protected DACL that grants the owner full access and
// nobody else any (on a file: read and write for the owner). Any other text,
// or a revision other than SDDL_REVISION_1, gives ERROR_INVALID_PARAMETER.
// The descriptor is self-relative; release it with LocalFree.
// SecurityDescriptorSize may be NULL.
WINBASEAPI BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(
  LPCWSTR StringSecurityDescriptor,
  DWORD StringSDRevision,
  PSECURITY_DESCRIPTOR *SecurityDescriptor,
  PULONG SecurityDescriptorSize
);
}
