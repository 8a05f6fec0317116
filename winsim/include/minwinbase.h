/**
 * @file winsim/include/minwinbase.h
 * @brief Security attributes and the exit status of a running process.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

// The exit code a process reports while it runs.
#define STILL_ACTIVE 259

// Security descriptors are not modelled: lpSecurityDescriptor must be NULL,
// and bInheritHandle is recorded but changes nothing.
typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);
