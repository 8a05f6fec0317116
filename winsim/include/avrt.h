/**
 * @file winsim/include/avrt.h
 * @brief The multimedia class scheduler: registering a thread with a task.
 */
#pragma once

#include "minwindef.h"
#include "winnt.h"

extern "C" {

// Registers the calling thread with the task ("Pro Audio"); NULL and a last
// error on failure (injected with "AvSetMmThreadCharacteristicsA").
HANDLE WINAPI AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex);

// Ends a registration made by AvSetMmThreadCharacteristicsA.
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);
}
