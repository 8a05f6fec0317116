/**
 * @file winsim/include/mmdeviceapi.h
 * @brief Audio endpoints: the enumerator, devices, collections and
 *        endpoint notifications.
 */
#pragma once

#include "guiddef.h"
#include "propsys.h"
#include "unknwn.h"

// Declares the COM interfaces through which a program finds audio endpoints and hears of changes
// to them. The enumerator hands out one device or a collection through out-parameters, and a
// device then gives its id, state, property store or an activated interface. Notifications run the
// other way: the program implements the client interface and registers it with the enumerator. The
// order of the virtual methods fixes their vtable slots, so it must not change.
typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0001 {
  eRender = 0,
  eCapture = 1,
  eAll = 2,
  EDataFlow_enum_count = 3,
} EDataFlow;

typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0002 {
  eConsole = 0,
  eMultimedia = 1,
  eCommunications = 2,
  ERole_enum_count = 3,
} ERole;

// Each state is one bit, so a filter can combine them: active or unplugged is 0x1 | 0x8 = 0x9, and
// the full mask is 0xF.
#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
#define DEVICE_STATEMASK_ALL 0x0000000F

extern "C" const CLSID CLSID_MMDeviceEnumerator;
extern "C" const IID IID_IMMDeviceEnumerator;
extern "C" const IID IID_IMMNotificationClient;
// The device's own format (a blob holding a wave format).
extern "C" const PROPERTYKEY PKEY_AudioEngine_DeviceFormat;

struct IMMNotificationClient: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR pwstrDeviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR pwstrDeviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;

protected:
  // Protected and not virtual: deleting through the interface pointer does not compile, so
  // lifetime stays with Release, and no destructor slot enters the vtable.
  ~IMMNotificationClient() = default;
};

struct IMMDevice: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD dwClsCtx, PROPVARIANT *pActivationParams, void **ppInterface) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess, IPropertyStore **ppProperties) = 0;
  // The id in task memory (CoTaskMemFree).
  virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR *ppstrId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetState(DWORD *pdwState) = 0;

protected:
  ~IMMDevice() = default;
};

struct IMMDeviceCollection: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT *pcDevices) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice **ppDevice) = 0;

protected:
  ~IMMDeviceCollection() = default;
};

struct IMMDeviceEnumerator: IUnknown {
  // dwStateMask takes DEVICE_STATE_ bits, while dataFlow is a plain value, with eAll for both
  // directions.
  virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection **ppDevices) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice **ppEndpoint) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice **ppDevice) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient *pClient) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient *pClient) = 0;

protected:
  ~IMMDeviceEnumerator() = default;
};
