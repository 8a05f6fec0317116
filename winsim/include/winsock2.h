/**
 * @file winsim/include/winsock2.h
 * @brief Windows Sockets: start-up and clean-up, the socket type, its error
 *        codes and the host name.
 *
 * Windows Sockets' last error is the thread's last-error value, as on
 * Windows. GetHostNameW needs Windows Sockets started (WSAStartup), as on
 * Windows; the datagram calls below do not.
 */
#pragma once

#include "winerror.h"
#include "winnt.h"
#include "minwinbase.h"
#include "ws2def.h"

#define WSAAPI

typedef UINT_PTR SOCKET;

#define INVALID_SOCKET ((SOCKET) (~0))
#define SOCKET_ERROR (-1)

#define WSAEINTR 10004
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEWOULDBLOCK 10035
#define WSAEMSGSIZE 10040
#define WSAEAFNOSUPPORT 10047
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENOBUFS 10055
#define WSANOTINITIALISED 10093

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

// The 64-bit layout.
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char *lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

extern "C" {

// Starts Windows Sockets 2.2 for the process: every successful call counts
// one use. Returns 0 and fills *lpWSAData, or WSAEFAULT without a record.
// The count is the process's, as on Windows: winsim::reset_all leaves it.
int WSAAPI WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData);

// Ends one use. Returns 0, or SOCKET_ERROR with WSANOTINITIALISED when no
// use is left.
int WSAAPI WSACleanup(void);

int WSAAPI WSAGetLastError(void);
void WSAAPI WSASetLastError(int iError);

// The computer's name, terminated, in a buffer of namelen wide characters.
// Returns 0, or SOCKET_ERROR with WSANOTINITIALISED while Windows Sockets
// is not started, WSAEFAULT when the buffer is missing or too small (or
// the error set through <winsim/net.h>).
int WSAAPI GetHostNameW(PWSTR name, int namelen);
}

typedef OVERLAPPED WSAOVERLAPPED, *LPWSAOVERLAPPED;
typedef void(CALLBACK *LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD dwError, DWORD cbTransferred, LPWSAOVERLAPPED lpOverlapped, DWORD dwFlags);

extern "C" {
// Sends the message's buffers as one datagram, or as several when a
// UDP_SEND_MSG_SIZE control message gives the segment size; IP_PKTINFO and
// IPV6_PKTINFO choose the source address. Only blocking sends (no
// overlapped structure, no completion routine). Returns 0, or SOCKET_ERROR
// with the socket error (or the one set through winsim::fail_next
// ("WSASendMsg", error)); see <winsim/sockets.h>.
int WSAAPI WSASendMsg(SOCKET Handle, LPWSAMSG lpMsg, DWORD dwFlags, LPDWORD lpNumberOfBytesSent, LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
}

// Associates a datagram socket with one destination; an AF_INET6 address of
// all zero bytes dissolves the association. Returns 0 or SOCKET_ERROR.
// Declared with C++ linkage, as inet_ntop is, so that it never takes the
// place of the C library's connect for the rest of the process.
int WSAAPI connect(SOCKET s, const struct sockaddr *name, int namelen);

inline USHORT htons(USHORT value) {
  return static_cast<USHORT>((value >> 8) | (value << 8));
}

inline USHORT ntohs(USHORT value) {
  return htons(value);
}
