// A stand-in for the WinUHid client library ("WinUHid.dll") for runs of the
// cross-built HID bridge under wine, where no driver exists: devices live in
// memory, and when WINUHID_STANDIN_LOG names a file each call appends one
// line to it. Built with STANDIN_WITHOUT_DRIVER, every create fails with
// ERROR_FILE_NOT_FOUND, as the client library does without its driver.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <windows.h>

#include <WinUHid.h>

struct _WINUHID_DEVICE {
  bool started = false;
};

namespace {
  void log_call(const std::string &line) {
    const char *log_path = std::getenv("WINUHID_STANDIN_LOG");
    if (!log_path || !*log_path) {
      return;
    }
    if (std::FILE *log = std::fopen(log_path, "ab")) {
      std::fprintf(log, "%s\n", line.c_str());
      std::fclose(log);
    }
  }

  std::string hex_bytes(const BYTE *bytes, DWORD length) {
    std::string text;
    char byte_text[4];
    for (DWORD index = 0; index < length; ++index) {
      std::snprintf(byte_text, sizeof byte_text, " %02X", bytes[index]);
      text += byte_text;
    }
    return text;
  }
}  // namespace

extern "C" PWINUHID_DEVICE WINAPI WinUHidCreateDevice(PCWINUHID_DEVICE_CONFIG Config) {
  if (!Config) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  log_call("create vendor=" + std::to_string(Config->VendorID) + " product=" + std::to_string(Config->ProductID) +
           " version=" + std::to_string(Config->VersionNumber) + " events=" + std::to_string(Config->SupportedEvents) +
           " descriptor=" + std::to_string(Config->ReportDescriptorLength));
#ifdef STANDIN_WITHOUT_DRIVER
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
#else
  return new _WINUHID_DEVICE;
#endif
}

extern "C" BOOL WINAPI WinUHidStartDevice(PWINUHID_DEVICE Device, PWINUHID_EVENT_CALLBACK EventCallback, PVOID) {
  log_call(EventCallback ? "start callback" : "start");
  if (!Device || Device->started) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Device->started = true;
  return TRUE;
}

extern "C" BOOL WINAPI WinUHidSubmitInputReport(PWINUHID_DEVICE Device, LPCVOID Report, DWORD ReportSize) {
  if (!Device || !Report || !Device->started) {
    log_call("submit refused");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  log_call("submit" + hex_bytes(static_cast<const BYTE *>(Report), ReportSize));
  return TRUE;
}

extern "C" VOID WINAPI WinUHidDestroyDevice(PWINUHID_DEVICE Device) {
  log_call("destroy");
  delete Device;
}
