/**
 * @file winsim/include/dxgi.h
 * @brief DXGI factories, adapters, outputs, devices and keyed mutexes, as the
 *        substitute's display world offers them (<winsim/display.h>).
 */
#pragma once

#include "basetsd.h"
#include "dxgitype.h"
#include "unknwn.h"
#include "windef.h"

#define DXGI_ERROR_INVALID_CALL ((HRESULT) 0x887A0001L)
#define DXGI_ERROR_NOT_FOUND ((HRESULT) 0x887A0002L)
#define DXGI_ERROR_MORE_DATA ((HRESULT) 0x887A0003L)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT) 0x887A0004L)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT) 0x887A0005L)
#define DXGI_ERROR_WAIT_TIMEOUT ((HRESULT) 0x887A0027L)
#define DXGI_ERROR_ACCESS_LOST ((HRESULT) 0x887A0026L)
#define DXGI_ERROR_ACCESS_DENIED ((HRESULT) 0x887A002BL)

typedef struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
} DXGI_ADAPTER_DESC;

typedef struct DXGI_ADAPTER_DESC1 {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  SIZE_T DedicatedVideoMemory;
  SIZE_T DedicatedSystemMemory;
  SIZE_T SharedSystemMemory;
  LUID AdapterLuid;
  UINT Flags;
} DXGI_ADAPTER_DESC1;

typedef struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
} DXGI_OUTPUT_DESC;

extern "C" const IID IID_IDXGIObject;
extern "C" const IID IID_IDXGIDeviceSubObject;
extern "C" const IID IID_IDXGIResource;
extern "C" const IID IID_IDXGIKeyedMutex;
extern "C" const IID IID_IDXGIAdapter;
extern "C" const IID IID_IDXGIAdapter1;
extern "C" const IID IID_IDXGIOutput;
extern "C" const IID IID_IDXGIFactory;
extern "C" const IID IID_IDXGIFactory1;
extern "C" const IID IID_IDXGIDevice;
extern "C" const IID IID_IDXGIDevice1;

struct IDXGIObject: IUnknown {};

struct IDXGIDeviceSubObject: IDXGIObject {};

struct IDXGIResource: IDXGIDeviceSubObject {};

/// Serialises access to a shared texture between devices: AcquireSync waits
/// (up to dwMilliseconds, INFINITE without limit) until the texture was last
/// released with `Key`, then owns it until ReleaseSync.
struct IDXGIKeyedMutex: IDXGIDeviceSubObject {
  virtual HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 Key, DWORD dwMilliseconds) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 Key) = 0;
};

struct IDXGIOutput: IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_OUTPUT_DESC *pDesc) = 0;
};

struct IDXGIAdapter: IDXGIObject {
  /// DXGI_ERROR_NOT_FOUND past the last output.
  virtual HRESULT STDMETHODCALLTYPE EnumOutputs(UINT Output, IDXGIOutput **ppOutput) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC *pDesc) = 0;
};

struct IDXGIAdapter1: IDXGIAdapter {
  virtual HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1 *pDesc) = 0;
};

struct IDXGIFactory: IDXGIObject {};

struct IDXGIFactory1: IDXGIFactory {
  /// DXGI_ERROR_NOT_FOUND past the last adapter.
  virtual HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT Adapter, IDXGIAdapter1 **ppAdapter) = 0;
  /// FALSE once adapters or outputs changed after the factory was made.
  virtual BOOL STDMETHODCALLTYPE IsCurrent() = 0;
};

struct IDXGIDevice: IDXGIObject {
  virtual HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter **pAdapter) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetGPUThreadPriority(INT Priority) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGPUThreadPriority(INT *pPriority) = 0;
};

struct IDXGIDevice1: IDXGIDevice {
  virtual HRESULT STDMETHODCALLTYPE SetMaximumFrameLatency(UINT MaxLatency) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMaximumFrameLatency(UINT *pMaxLatency) = 0;
};

extern "C" {
// A factory over the display world as it is now.
HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void **ppFactory);
}
