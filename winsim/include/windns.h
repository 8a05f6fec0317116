/**
 * @file winsim/include/windns.h
 * @brief DNS service registration (DNS-SD over mDNS) as "dnsapi.dll"
 *        exports it.
 *
 * The functions are not linked: programs load "dnsapi.dll" and look them up
 * with GetProcAddress, so only their types are declared here. The simulated
 * module and its test control are in <winsim/dnsapi.h>.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

extern "C" {

typedef DWORD IP4_ADDRESS, *PIP4_ADDRESS;

typedef union {
  DWORD IP6Dword[4];
  WORD IP6Word[8];
  BYTE IP6Byte[16];
} IP6_ADDRESS, *PIP6_ADDRESS;

// One service instance: "<instance>.<service>.<domain>" on a host and port,
// with `dwPropertyCount` TXT keys and values.
typedef struct _DNS_SERVICE_INSTANCE {
  LPWSTR pszInstanceName;
  LPWSTR pszHostName;
  IP4_ADDRESS *ip4Address;
  IP6_ADDRESS *ip6Address;
  WORD wPort;
  WORD wPriority;
  WORD wWeight;
  DWORD dwPropertyCount;
  PWSTR *keys;
  PWSTR *values;
  DWORD dwInterfaceIndex;
} DNS_SERVICE_INSTANCE, *PDNS_SERVICE_INSTANCE;

// Completion of a registration or withdrawal, on a thread of the DNS
// service. `pInstance` is the service's own copy, released by the receiver
// with DnsServiceFreeInstance; it may be NULL.
typedef VOID WINAPI DNS_SERVICE_REGISTER_COMPLETE(DWORD Status, PVOID pQueryContext, PDNS_SERVICE_INSTANCE pInstance);
typedef DNS_SERVICE_REGISTER_COMPLETE *PDNS_SERVICE_REGISTER_COMPLETE;

typedef struct _DNS_SERVICE_REGISTER_REQUEST {
  ULONG Version;
  ULONG InterfaceIndex;
  PDNS_SERVICE_INSTANCE pServiceInstance;
  PDNS_SERVICE_REGISTER_COMPLETE pRegisterCompletionCallback;
  PVOID pQueryContext;
  HANDLE hCredentials;
  BOOL unicastEnabled;
} DNS_SERVICE_REGISTER_REQUEST, *PDNS_SERVICE_REGISTER_REQUEST;

typedef struct _DNS_SERVICE_CANCEL {
  PVOID reserved;
} DNS_SERVICE_CANCEL, *PDNS_SERVICE_CANCEL;

// DNS_REQUEST_PENDING when the completion will follow; any other result is
// a refusal and no completion follows.
DWORD WINAPI DnsServiceRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
DWORD WINAPI DnsServiceDeRegister(PDNS_SERVICE_REGISTER_REQUEST pRequest, PDNS_SERVICE_CANCEL pCancel);
VOID WINAPI DnsServiceFreeInstance(PDNS_SERVICE_INSTANCE pInstance);

}  // extern "C"
