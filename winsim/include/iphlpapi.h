/**
 * @file winsim/include/iphlpapi.h
 * @brief The IP helper's IPv4 TCP connection table.
 *
 * The table is the machine's own, read from Linux's /proc/net/tcp, with the
 * IPv4 connections that dual-stack sockets hold (IPv4-mapped addresses in
 * /proc/net/tcp6) added. <winsim/iphlp.h> can set other rows or make the
 * call fail.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"
#include "iptypes.h"

#define ANY_SIZE 1

typedef enum {
  MIB_TCP_STATE_CLOSED = 1,
  MIB_TCP_STATE_LISTEN = 2,
  MIB_TCP_STATE_SYN_SENT = 3,
  MIB_TCP_STATE_SYN_RCVD = 4,
  MIB_TCP_STATE_ESTAB = 5,
  MIB_TCP_STATE_FIN_WAIT1 = 6,
  MIB_TCP_STATE_FIN_WAIT2 = 7,
  MIB_TCP_STATE_CLOSE_WAIT = 8,
  MIB_TCP_STATE_CLOSING = 9,
  MIB_TCP_STATE_LAST_ACK = 10,
  MIB_TCP_STATE_TIME_WAIT = 11,
  MIB_TCP_STATE_DELETE_TCB = 12,
} MIB_TCP_STATE;

// Addresses and ports are in network byte order, a port in the low 16 bits.
typedef struct _MIB_TCPROW {
  union {
    DWORD dwState;
    MIB_TCP_STATE State;
  };

  DWORD dwLocalAddr;
  DWORD dwLocalPort;
  DWORD dwRemoteAddr;
  DWORD dwRemotePort;
} MIB_TCPROW, *PMIB_TCPROW;

typedef struct _MIB_TCPTABLE {
  DWORD dwNumEntries;
  MIB_TCPROW table[ANY_SIZE];
} MIB_TCPTABLE, *PMIB_TCPTABLE;

static_assert(sizeof(MIB_TCPROW) == 20);
static_assert(sizeof(MIB_TCPTABLE) == 24);

extern "C" {

// The returned code is the error. A buffer (*SizePointer bytes) too small
// for the table gives ERROR_INSUFFICIENT_BUFFER with the needed size in
// *SizePointer; with Order the rows are sorted by local address and port,
// then remote address and port.
ULONG WINAPI GetTcpTable(PMIB_TCPTABLE TcpTable, PULONG SizePointer, BOOL Order);
}

#ifdef _WS2DEF_
extern "C" {

// Every adapter, each with its unicast addresses of the family (AF_UNSPEC:
// all), as a linked list in AdapterAddresses (*SizePointer bytes). A buffer
// too small gives ERROR_BUFFER_OVERFLOW with the needed size in *SizePointer;
// no adapter gives ERROR_NO_DATA. Flags are ignored. The adapters are the
// machine's own, read from Linux's interfaces, unless <winsim/iphlp.h> set
// others or made the call fail.
ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer);
}
#endif
