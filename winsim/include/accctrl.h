/**
 * @file winsim/include/accctrl.h
 * @brief Explicit access entries, trustees and the kinds of securable
 *        objects, as the access-control list helpers take them.
 */
#pragma once

#include "securitybaseapi.h"
#include "winnt.h"

/* The values are part of the Windows interface and have gaps, so they are written out. */
typedef enum _SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT = 1,
  SE_KERNEL_OBJECT = 6,
} SE_OBJECT_TYPE;

typedef enum _MULTIPLE_TRUSTEE_OPERATION {
  NO_MULTIPLE_TRUSTEE = 0,
} MULTIPLE_TRUSTEE_OPERATION;

typedef enum _TRUSTEE_FORM {
  TRUSTEE_IS_SID = 0,
  TRUSTEE_IS_NAME = 1,
} TRUSTEE_FORM;

typedef enum _TRUSTEE_TYPE {
  TRUSTEE_IS_UNKNOWN = 0,
  TRUSTEE_IS_USER = 1,
  TRUSTEE_IS_GROUP = 2,
  TRUSTEE_IS_WELL_KNOWN_GROUP = 5,
} TRUSTEE_TYPE;

typedef enum _ACCESS_MODE {
  NOT_USED_ACCESS = 0,
  GRANT_ACCESS = 1,
  SET_ACCESS = 2,
  DENY_ACCESS = 3,
} ACCESS_MODE;

#define NO_INHERITANCE 0x0

/* With TRUSTEE_IS_SID, ptstrName carries a pointer to the SID cast to LPSTR, not text, so
   TrusteeForm has to be looked at before it is read. */
typedef struct _TRUSTEE_A {
  struct _TRUSTEE_A *pMultipleTrustee;
  MULTIPLE_TRUSTEE_OPERATION MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPSTR ptstrName;
} TRUSTEE_A, *PTRUSTEE_A;

/* The trustee is embedded by value but only points to its SID or name, so that memory has to stay
   valid while the entry is in use. */
typedef struct _EXPLICIT_ACCESS_A {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_A Trustee;
} EXPLICIT_ACCESS_A, *PEXPLICIT_ACCESS_A;
