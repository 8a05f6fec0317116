/**
 * @file scripts/windows-check/compat.h
 * @brief Declarations that the Windows code uses but mingw-w64's headers
 *        lack. Used only by scripts/check-windows-build.sh, force-included
 *        before every translation unit; each entry follows the Windows SDK.
 */
#pragma once

#include <windows.h>

// processthreadsapi.h, Windows 10 1607 and later.
extern "C" WINBASEAPI HRESULT WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription);

// winerror.h: the DNS service's "request pending" answer (DnsServiceRegister).
#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif
