/**
 * @file winsim/include/ioapiset.h
 * @brief I/O completion ports, modelled only as objects to associate.
 */
#pragma once

#include "winnt.h"

extern "C" {

// With FileHandle INVALID_HANDLE_VALUE and no existing port: a new port.
// Associating real files is not modelled (ERROR_INVALID_PARAMETER). No
// packet is ever queued.
WINBASEAPI HANDLE WINAPI CreateIoCompletionPort(
  HANDLE FileHandle,
  HANDLE ExistingCompletionPort,
  ULONG_PTR CompletionKey,
  DWORD NumberOfConcurrentThreads
);
}
