/**
 * @file winsim/include/heapapi.h
 * @brief The process heap, over the C heap.
 */
#pragma once

#include "winnt.h"

#define HEAP_ZERO_MEMORY 0x00000008

extern "C" {

// A pseudo-handle standing for the one process heap.
WINBASEAPI HANDLE WINAPI GetProcessHeap(void);

// NULL when memory runs out (or the failure set through
// <winsim/process.h> is due; HeapAlloc does not set a last error).
WINBASEAPI LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);

// NULL is accepted.
WINBASEAPI BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
}
