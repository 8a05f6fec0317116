/**
 * @file winsim/src/net/inet_ntop.cpp
 * @brief Windows Sockets' inet_ntop, in Windows' family numbering.
 */
#include <cstring>

#include "net/ip_text.h"

#include <errhandlingapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// Writes an address as text through format_ip, after turning the Windows family number into a v4
// or v6 flag.
PCSTR WSAAPI inet_ntop(INT Family, const VOID *pAddr, PSTR pStringBuf, std::size_t StringBufSize) {
  if (Family != AF_INET && Family != AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (!pAddr || !pStringBuf) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto text = winsim::net::format_ip(Family == AF_INET6, pAddr);
  if (text.empty() || text.size() + 1 > StringBufSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::memcpy(pStringBuf, text.c_str(), text.size() + 1);
  return pStringBuf;
}
