/**
 * @file winsim/include/ws2tcpip.h
 * @brief Windows Sockets' TCP/IP additions: address-to-text conversion.
 */
#pragma once

#include <cstddef>

#include "winsock2.h"
#include "ws2ipdef.h"

// The numeric text of an IPv4 (AF_INET, an IN_ADDR) or IPv6 (AF_INET6, an
// IN6_ADDR, written without a scope) address, terminated, in pStringBuf.
// Returns pStringBuf, or NULL with WSAEAFNOSUPPORT for another family and
// ERROR_INVALID_PARAMETER for a missing or too small buffer.
//
// Declared with C++ linkage, unlike the other functions of the substitute:
// a C symbol of this name would take the place of the C library's own
// inet_ntop, which other libraries of the process call with Linux's family
// numbers.
PCSTR WSAAPI inet_ntop(INT Family, const VOID *pAddr, PSTR pStringBuf, std::size_t StringBufSize);
