/**
 * @file winsim/include/volumeapi.h
 * @brief Volumes and drive letters of the machine model (<winsim/machine.h>):
 *        what Windows' fileapi.h and winbase.h declare for them.
 *
 * Without a machine model there are no volumes: the enumeration finds none
 * and the queries fail with ERROR_PATH_NOT_FOUND. Each function can be made
 * to fail through `winsim::fail_next` under its own name.
 */
#pragma once

#include "minwinbase.h"
#include "winnt.h"

#define ERROR_NO_MORE_FILES 18
#define ERROR_DIR_NOT_EMPTY 145

extern "C" {

// Bit n for each drive letter 'A' + n that names a volume (X: always, with
// a machine model).
WINBASEAPI DWORD WINAPI GetLogicalDrives(VOID);

// The model's numbers for the volume whose root is given ("C:\", or a volume
// GUID path).
WINBASEAPI BOOL WINAPI GetDiskFreeSpaceExW(
  LPCWSTR lpDirectoryName,
  PULARGE_INTEGER lpFreeBytesAvailableToCaller,
  PULARGE_INTEGER lpTotalNumberOfBytes,
  PULARGE_INTEGER lpTotalNumberOfFreeBytes
);

// The volume's file-system name; the other outputs are zero or empty.
WINBASEAPI BOOL WINAPI GetVolumeInformationW(
  LPCWSTR lpRootPathName,
  LPWSTR lpVolumeNameBuffer,
  DWORD nVolumeNameSize,
  LPDWORD lpVolumeSerialNumber,
  LPDWORD lpMaximumComponentLength,
  LPDWORD lpFileSystemFlags,
  LPWSTR lpFileSystemNameBuffer,
  DWORD nFileSystemNameSize
);

// Volume GUID paths ("\\?\Volume{...}\"), in the order the model holds
// them; ERROR_NO_MORE_FILES after the last.
WINBASEAPI HANDLE WINAPI FindFirstVolumeW(LPWSTR lpszVolumeName, DWORD cchBufferLength);
WINBASEAPI BOOL WINAPI FindNextVolumeW(HANDLE hFindVolume, LPWSTR lpszVolumeName, DWORD cchBufferLength);
WINBASEAPI BOOL WINAPI FindVolumeClose(HANDLE hFindVolume);

// Gives the volume the drive letter of lpszVolumeMountPoint ("D:\"); a
// letter in use gives ERROR_DIR_NOT_EMPTY.
WINBASEAPI BOOL WINAPI SetVolumeMountPointW(LPCWSTR lpszVolumeMountPoint, LPCWSTR lpszVolumeName);
}
