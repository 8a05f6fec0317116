/**
 * @file winsim/include/winsock2.h
 * @brief Windows Sockets: the socket type, its error codes and the host name.
 *
 * Windows Sockets' last error is the thread's last-error value, as on
 * Windows. No WSAStartup is needed before these calls.
 */
#pragma once

#include "winerror.h"
#include "winnt.h"
#include "ws2def.h"

#define WSAAPI

typedef UINT_PTR SOCKET;

#define INVALID_SOCKET ((SOCKET) (~0))
#define SOCKET_ERROR (-1)

#define WSAEINTR 10004
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEWOULDBLOCK 10035
#define WSAEAFNOSUPPORT 10047
#define WSAENETDOWN 10050
#define WSANOTINITIALISED 10093

extern "C" {

int WSAAPI WSAGetLastError(void);
void WSAAPI WSASetLastError(int iError);

// The computer's name, terminated, in a buffer of namelen wide characters.
// Returns 0, or SOCKET_ERROR with WSAEFAULT when the buffer is missing or
// too small (or the error set through <winsim/net.h>).
int WSAAPI GetHostNameW(PWSTR name, int namelen);
}
