/**
 * @file winsim/include/bcrypt.h
 * @brief CNG hashing: SHA-256 only, over OpenSSL.
 *
 * Each function can be made to fail through `winsim::fail_next` under its
 * own name with an NTSTATUS value.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

typedef LONG NTSTATUS;
typedef UCHAR *PUCHAR;
typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_HASH_HANDLE;

#define BCRYPT_SUCCESS(status) (((NTSTATUS) (status)) >= 0)
#define BCRYPT_SHA256_ALGORITHM u"SHA256"

#define STATUS_INVALID_PARAMETER ((NTSTATUS) 0xC000000DL)
#define STATUS_INVALID_HANDLE ((NTSTATUS) 0xC0000008L)
#define STATUS_NOT_FOUND ((NTSTATUS) 0xC0000225L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS) 0xC0000023L)

extern "C" {

// "SHA256" with the default implementation and no flags; any other
// algorithm gives STATUS_NOT_FOUND.
NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *phAlgorithm, LPCWSTR pszAlgId, LPCWSTR pszImplementation, ULONG dwFlags);

NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);

// The hash object lives in the substitute: pbHashObject is ignored. A
// secret (HMAC) gives STATUS_INVALID_PARAMETER.
NTSTATUS WINAPI BCryptCreateHash(
  BCRYPT_ALG_HANDLE hAlgorithm,
  BCRYPT_HASH_HANDLE *phHash,
  PUCHAR pbHashObject,
  ULONG cbHashObject,
  PUCHAR pbSecret,
  ULONG cbSecret,
  ULONG dwFlags
);

NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);

// cbOutput must be 32 (STATUS_INVALID_PARAMETER otherwise).
NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);

NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash);
}
