/**
 * @file winsim/include/ioapiset.h
 * @brief I/O completion ports, modelled only as objects to associate.
 */
#pragma once

#include "minwinbase.h"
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

// The storage requests of <winioctl.h> on a volume or disk that CreateFileW
// opened from the machine model ("\\.\C:", "\\.\PhysicalDrive0",
// "\\?\Volume{...}"): ERROR_INSUFFICIENT_BUFFER when the output does not
// fit the record, ERROR_MORE_DATA when a volume's extents do not fit,
// ERROR_INVALID_FUNCTION for a request the device does not answer.
WINBASEAPI BOOL WINAPI DeviceIoControl(
  HANDLE hDevice,
  DWORD dwIoControlCode,
  LPVOID lpInBuffer,
  DWORD nInBufferSize,
  LPVOID lpOutBuffer,
  DWORD nOutBufferSize,
  LPDWORD lpBytesReturned,
  LPOVERLAPPED lpOverlapped
);
}
