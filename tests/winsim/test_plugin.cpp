// A real shared library for the loader tests to open with LoadLibraryExW.
// It calls the substitute itself, as a driver's plug-in calls Windows.

#include <windows.h>
#include <winsock2.h>

extern "C" __attribute__((visibility("default"))) int winsim_test_plugin_answer() {
  return 42;
}

extern "C" __attribute__((visibility("default"))) void winsim_test_plugin_set_last_error(DWORD error) {
  SetLastError(error);
}

/// GetHostNameW as the plug-in sees it: 0 or SOCKET_ERROR.
extern "C" __attribute__((visibility("default"))) int winsim_test_plugin_read_host_name() {
  WCHAR name[256];
  return GetHostNameW(name, 256);
}
