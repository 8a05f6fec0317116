/**
 * @file winsim/include/ws2def.h
 * @brief Windows Sockets definitions: address families and the IPv4 and
 *        generic socket address records, in Windows' numbering and layout.
 *
 * Windows' numbers differ from Linux's (AF_INET6 is 23 here), so code that
 * includes this header must not also include the Linux socket headers.
 */
#pragma once

#ifndef _WS2DEF_
  #define _WS2DEF_

  #include <cstddef>

  #include "minwindef.h"
  #include "winnt.h"

  #define AF_UNSPEC 0
  #define AF_INET 2
  #define AF_INET6 23

typedef USHORT ADDRESS_FAMILY;

typedef struct sockaddr {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

// A socket address of any family and its length in bytes.
typedef struct _SOCKET_ADDRESS {
  LPSOCKADDR lpSockaddr;
  INT iSockaddrLength;
} SOCKET_ADDRESS, *PSOCKET_ADDRESS, *LPSOCKET_ADDRESS;

typedef struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;

    struct {
      USHORT s_w1, s_w2;
    } S_un_w;

    ULONG S_addr;
  } S_un;
} IN_ADDR, *PIN_ADDR, *LPIN_ADDR;

  #define s_addr S_un.S_addr

// The port and the address are in network byte order.
typedef struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN;

static_assert(sizeof(SOCKADDR) == 16);
static_assert(sizeof(SOCKADDR_IN) == 16);
static_assert(offsetof(SOCKADDR_IN, sin_port) == 2);
static_assert(offsetof(SOCKADDR_IN, sin_addr) == 4);
static_assert(sizeof(SOCKET_ADDRESS) == 2 * sizeof(void *));

  #define IPPROTO_IP 0
  #define IPPROTO_UDP 17
  #define IPPROTO_IPV6 41

// One buffer of a scatter/gather send.
typedef struct _WSABUF {
  ULONG len;
  CHAR *buf;
} WSABUF, *LPWSABUF;

// A message of WSASendMsg: destination, data buffers and control data.
typedef struct _WSAMSG {
  LPSOCKADDR name;
  INT namelen;
  LPWSABUF lpBuffers;
  ULONG dwBufferCount;
  WSABUF Control;
  ULONG dwFlags;
} WSAMSG, *PWSAMSG, *LPWSAMSG;

// The header of one control message; its data follows, aligned to 8 bytes.
typedef struct _WSACMSGHDR {
  SIZE_T cmsg_len;
  INT cmsg_level;
  INT cmsg_type;
} WSACMSGHDR, *PWSACMSGHDR, *LPWSACMSGHDR;

  #define WSA_CMSG_ALIGN_BYTES 8
  #define WSA_CMSGHDR_ALIGN(length) (((length) + WSA_CMSG_ALIGN_BYTES - 1) & ~(static_cast<SIZE_T>(WSA_CMSG_ALIGN_BYTES) - 1))
  #define WSA_CMSGDATA_ALIGN(length) (((length) + WSA_CMSG_ALIGN_BYTES - 1) & ~(static_cast<SIZE_T>(WSA_CMSG_ALIGN_BYTES) - 1))
  #define WSA_CMSG_DATA(cmsg) (reinterpret_cast<UCHAR *>(cmsg) + WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)))
  #define WSA_CMSG_SPACE(length) (WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR) + WSA_CMSGHDR_ALIGN(length)))
  #define WSA_CMSG_LEN(length) (WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR)) + (length))

static_assert(sizeof(WSACMSGHDR) == 16);
static_assert(sizeof(WSABUF) == 16);
static_assert(sizeof(WSAMSG) == 56);

#endif
