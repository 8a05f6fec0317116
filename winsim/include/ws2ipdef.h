/**
 * @file winsim/include/ws2ipdef.h
 * @brief The IPv6 address and socket address records and the longest
 *        address texts, in Windows' layout.
 */
#pragma once

#include <cstddef>

#include "ws2def.h"

#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

typedef struct in6_addr {
  union {
    UCHAR Byte[16];
    USHORT Word[8];
  } u;
} IN6_ADDR, *PIN6_ADDR, *LPIN6_ADDR;

#define s6_addr u.Byte

// The port is in network byte order.
typedef struct sockaddr_in6 {
  ADDRESS_FAMILY sin6_family;
  USHORT sin6_port;
  ULONG sin6_flowinfo;
  IN6_ADDR sin6_addr;
  ULONG sin6_scope_id;
} SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;

static_assert(sizeof(IN6_ADDR) == 16);
static_assert(sizeof(SOCKADDR_IN6) == 28);
static_assert(offsetof(SOCKADDR_IN6, sin6_port) == 2);
static_assert(offsetof(SOCKADDR_IN6, sin6_addr) == 8);
static_assert(offsetof(SOCKADDR_IN6, sin6_scope_id) == 24);

// Control messages of a send: the source address (IP_PKTINFO, IPV6_PKTINFO)
// and, at level IPPROTO_UDP, the segment size that cuts one send into
// datagrams (UDP_SEND_MSG_SIZE, a DWORD).
#define IP_PKTINFO 19
#define IPV6_PKTINFO 19
#define UDP_SEND_MSG_SIZE 2

typedef struct in_pktinfo {
  IN_ADDR ipi_addr;
  ULONG ipi_ifindex;
} IN_PKTINFO, *PIN_PKTINFO;

typedef struct in6_pktinfo {
  IN6_ADDR ipi6_addr;
  ULONG ipi6_ifindex;
} IN6_PKTINFO, *PIN6_PKTINFO;

static_assert(sizeof(IN_PKTINFO) == 8);
static_assert(sizeof(IN6_PKTINFO) == 20);
