/**
 * @file winsim/include/minwinbase.h
 * @brief Security attributes, overlapped I/O records and the exit status of a
 *        running process.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

// The exit code a process reports while it runs.
#define STILL_ACTIVE 259

// Only CreateFileW honours lpSecurityDescriptor (a descriptor of
// ConvertStringSecurityDescriptorToSecurityDescriptorW or GetFileSecurityW);
// elsewhere it must be NULL. bInheritHandle is recorded but changes nothing.
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

// Overlapped I/O is not modelled; the record exists for the signatures that
// take one, and callers pass NULL.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;

  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };

    PVOID Pointer;
  };

  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

static_assert(sizeof(OVERLAPPED) == 32 && offsetof(OVERLAPPED, hEvent) == 24);
