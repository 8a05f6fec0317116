/**
 * @file winsim/src/com/com.cpp
 * @brief COM start-up, object creation of the modelled classes, task memory
 *        and property values.
 */
#include <atomic>
#include <cstdlib>

#include <combaseapi.h>
#include <propidl.h>
#include <winerror.h>

#include "audio/classes.h"
#include "com/com_object.h"
#include "core/failures.h"
#include "winsim/audio.h"

// Provides the COM basics: an initialization count, object creation, task memory and clearing of
// property values. Creation searches the audio model's class table and calls the matching entry's
// factory, but only while the count is above zero. The count is one atomic shared by the whole
// process rather than kept per thread. Property values free their contents through the same
// allocator that CoTaskMemAlloc uses.
extern "C" const IID IID_IUnknown {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace winsim::com {
  namespace {
    std::atomic<int> initializations {0};
  }  // namespace

  bool is_initialized() {
    return initializations > 0;
  }
}  // namespace winsim::com

namespace winsim::audio {
  int com_initializations() {
    return com::initializations;
  }
}  // namespace winsim::audio

extern "C" HRESULT WINAPI CoInitializeEx(LPVOID, DWORD) {
  if (auto error = winsim::core::take_failure("CoInitializeEx")) {
    return static_cast<HRESULT>(error);
  }
  // The first call returns S_OK and nested ones S_FALSE; both count and need their own
  // CoUninitialize. An injected failure returns earlier and leaves the count alone.
  return ++winsim::com::initializations > 1 ? S_FALSE : S_OK;
}

extern "C" void WINAPI CoUninitialize(void) {
  auto current = winsim::com::initializations.load();
  // The exchange loop stops at zero, so surplus calls can't push the count negative and spoil a
  // later initialization.
  while (current > 0 && !winsim::com::initializations.compare_exchange_weak(current, current - 1)) {
  }
}

extern "C" HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, IUnknown *pUnkOuter, DWORD, REFIID riid, LPVOID *ppv) {
  if (!ppv) {
    return E_POINTER;
  }
  *ppv = nullptr;
  if (pUnkOuter) {
    return E_INVALIDARG;
  }
  for (const auto &entry : winsim::audio::com_classes()) {
    if (*entry.clsid != rclsid) {
      continue;
    }
    // Asked under the matched class's own name and before the initialization check, so an injected
    // error wins over CO_E_NOTINITIALIZED.
    if (auto error = winsim::core::take_failure(entry.failure_name)) {
      return static_cast<HRESULT>(error);
    }
    if (!winsim::com::is_initialized()) {
      return CO_E_NOTINITIALIZED;
    }
    return entry.create(riid, ppv);
  }
  return REGDB_E_CLASSNOTREG;
}

extern "C" LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  // malloc may return null for zero bytes, which a caller would take for lack of memory, so at
  // least one byte is requested.
  return std::malloc(cb == 0 ? 1 : cb);
}

extern "C" void WINAPI CoTaskMemFree(LPVOID pv) {
  std::free(pv);
}

extern "C" HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar) {
  if (!pvar) {
    return S_OK;
  }
  // Only strings and blobs have memory to free here; other types are just reset.
  if (pvar->vt == VT_LPWSTR) {
    CoTaskMemFree(pvar->pwszVal);
  } else if (pvar->vt == VT_BLOB) {
    CoTaskMemFree(pvar->blob.pBlobData);
  }
  // Resetting to empty drops the freed pointer, so clearing the same value twice is harmless.
  PropVariantInit(pvar);
  return S_OK;
}
