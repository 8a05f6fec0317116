/**
 * @file winsim/src/threads/current.cpp
 * @brief The current process and thread.
 */
#include <unistd.h>

#include <processthreadsapi.h>

// Returns the fixed pseudo-handles -1 for the process and -2 for the thread, which need no
// closing, and takes the ids straight from Linux.
extern "C" HANDLE WINAPI GetCurrentProcess(void) {
  return reinterpret_cast<HANDLE>(LONG_PTR {-1});
}

extern "C" HANDLE WINAPI GetCurrentThread(void) {
  return reinterpret_cast<HANDLE>(LONG_PTR {-2});
}

extern "C" DWORD WINAPI GetCurrentProcessId(void) {
  return static_cast<DWORD>(getpid());
}

extern "C" DWORD WINAPI GetCurrentThreadId(void) {
  return static_cast<DWORD>(gettid());
}
