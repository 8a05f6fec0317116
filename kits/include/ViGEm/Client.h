/**
 * @file kits/include/ViGEm/Client.h
 * @brief The part of the ViGEmClient library's interface the host calls:
 *        the bus client's life cycle and unplugging virtual controllers.
 *
 * Declared by us with the library's own spelling; a Windows build may use
 * the library's header in its place.
 */
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Results of the library's calls. */
typedef enum _VIGEM_ERRORS {
  VIGEM_ERROR_NONE = 0x20000000,
  VIGEM_ERROR_BUS_NOT_FOUND = (int) 0xE0000001,
  VIGEM_ERROR_NO_FREE_SLOT = (int) 0xE0000002,
  VIGEM_ERROR_INVALID_TARGET = (int) 0xE0000003,
  VIGEM_ERROR_REMOVAL_FAILED = (int) 0xE0000004,
  VIGEM_ERROR_ALREADY_CONNECTED = (int) 0xE0000005,
  VIGEM_ERROR_TARGET_UNINITIALIZED = (int) 0xE0000006,
  VIGEM_ERROR_TARGET_NOT_PLUGGED_IN = (int) 0xE0000007,
  VIGEM_ERROR_BUS_VERSION_MISMATCH = (int) 0xE0000008,
  VIGEM_ERROR_BUS_ACCESS_FAILED = (int) 0xE0000009,
  VIGEM_ERROR_BUS_INVALID_HANDLE = (int) 0xE0000010,
  VIGEM_ERROR_INVALID_PARAMETER = (int) 0xE0000011,
  VIGEM_ERROR_NOT_SUPPORTED = (int) 0xE0000012,
} VIGEM_ERROR;

/** True when the call succeeded. */
#define VIGEM_SUCCESS(_val_) ((_val_) == VIGEM_ERROR_NONE)

/** The connection to the bus driver; opaque. */
typedef struct _VIGEM_CLIENT_T *PVIGEM_CLIENT;

/** One virtual controller; opaque. */
typedef struct _VIGEM_TARGET_T *PVIGEM_TARGET;

/** A new, unconnected bus client; NULL when memory runs out. */
PVIGEM_CLIENT vigem_alloc(void);

/** Frees a client made by vigem_alloc (disconnect it first). */
void vigem_free(PVIGEM_CLIENT vigem);

/** Connects the client to the bus driver. */
VIGEM_ERROR vigem_connect(PVIGEM_CLIENT vigem);

/** Ends the client's connection; its controllers are unplugged. */
void vigem_disconnect(PVIGEM_CLIENT vigem);

/** Frees a controller made by one of the target allocators. */
void vigem_target_free(PVIGEM_TARGET target);

/** Unplugs a controller from the bus. */
VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT vigem, PVIGEM_TARGET target);

/** TRUE while the controller is plugged into the bus. */
BOOL vigem_target_is_attached(PVIGEM_TARGET target);

#ifdef __cplusplus
}
#endif
