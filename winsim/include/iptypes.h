/**
 * @file winsim/include/iptypes.h
 * @brief The IP helper's adapter records.
 *
 * As on Windows, the records that hold socket addresses exist only when
 * <winsock2.h> was included first. Each record declares Windows' leading
 * fields, in Windows' order and layout; the fields after them are not
 * modelled.
 */
#pragma once

#include <cstddef>

#include "minwindef.h"
#include "winnt.h"

#define MAX_ADAPTER_ADDRESS_LENGTH 8

typedef ULONG IF_INDEX;

#ifdef _WS2DEF_

typedef struct _IP_ADAPTER_UNICAST_ADDRESS_LH {
  union {
    ULONGLONG Alignment;

    struct {
      ULONG Length;
      DWORD Flags;
    };
  };

  struct _IP_ADAPTER_UNICAST_ADDRESS_LH *Next;
  SOCKET_ADDRESS Address;
} IP_ADAPTER_UNICAST_ADDRESS_LH, *PIP_ADAPTER_UNICAST_ADDRESS_LH;

typedef IP_ADAPTER_UNICAST_ADDRESS_LH IP_ADAPTER_UNICAST_ADDRESS;
typedef IP_ADAPTER_UNICAST_ADDRESS_LH *PIP_ADAPTER_UNICAST_ADDRESS;

// One adapter of the list GetAdaptersAddresses writes; Next links them.
typedef struct _IP_ADAPTER_ADDRESSES_LH {
  union {
    ULONGLONG Alignment;

    struct {
      ULONG Length;
      IF_INDEX IfIndex;
    };
  };

  struct _IP_ADAPTER_ADDRESSES_LH *Next;
  PCHAR AdapterName;
  PIP_ADAPTER_UNICAST_ADDRESS_LH FirstUnicastAddress;
  struct _IP_ADAPTER_ANYCAST_ADDRESS_XP *FirstAnycastAddress;
  struct _IP_ADAPTER_MULTICAST_ADDRESS_XP *FirstMulticastAddress;
  struct _IP_ADAPTER_DNS_SERVER_ADDRESS_XP *FirstDnsServerAddress;
  PWCHAR DnsSuffix;
  PWCHAR Description;
  PWCHAR FriendlyName;
  BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
  ULONG PhysicalAddressLength;
} IP_ADAPTER_ADDRESSES_LH, *PIP_ADAPTER_ADDRESSES_LH;

typedef IP_ADAPTER_ADDRESSES_LH IP_ADAPTER_ADDRESSES;
typedef IP_ADAPTER_ADDRESSES_LH *PIP_ADAPTER_ADDRESSES;

static_assert(offsetof(IP_ADAPTER_UNICAST_ADDRESS_LH, Address) == 16);
static_assert(offsetof(IP_ADAPTER_ADDRESSES_LH, FirstUnicastAddress) == 24);
static_assert(offsetof(IP_ADAPTER_ADDRESSES_LH, PhysicalAddress) == 80);
static_assert(offsetof(IP_ADAPTER_ADDRESSES_LH, PhysicalAddressLength) == 88);

#endif
