/**
 * @file kits/include/policyconfig.h
 * @brief The Windows audio policy configuration interface: default
 *        endpoints per role, endpoint device formats and endpoint
 *        visibility. Windows ships no header for it; the method table is the
 *        one the system's policy configuration class implements.
 */
#pragma once

#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propidl.h>

/** Class {870AF99C-171D-4F9E-AF0D-E63DF40C2BC9}. */
inline constexpr CLSID CLSID_CPolicyConfigClient {0x870AF99C, 0x171D, 0x4F9E, {0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9}};

/** Interface {F8679F50-850A-41CF-9C72-430F290290C8}. */
inline constexpr IID IID_IPolicyConfig {0xF8679F50, 0x850A, 0x41CF, {0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8}};

struct DeviceShareMode;

struct IPolicyConfig: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(PCWSTR device_id, WAVEFORMATEX **format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat(PCWSTR device_id, INT use_default, WAVEFORMATEX **format) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResetDeviceFormat(PCWSTR device_id) = 0;
  /** Method 6: the endpoint's device format (and optionally its mix format). */
  virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat(PCWSTR device_id, WAVEFORMATEX *endpoint_format, WAVEFORMATEX *mix_format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProcessingPeriod(PCWSTR device_id, INT use_default, INT64 *default_period, INT64 *minimum_period) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetProcessingPeriod(PCWSTR device_id, INT64 *period) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetShareMode(PCWSTR device_id, DeviceShareMode *mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetShareMode(PCWSTR device_id, DeviceShareMode *mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPropertyValue(PCWSTR device_id, const PROPERTYKEY &key, PROPVARIANT *value) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetPropertyValue(PCWSTR device_id, const PROPERTYKEY &key, PROPVARIANT *value) = 0;
  /** Method 13: makes the endpoint the default for one role. */
  virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR device_id, ERole role) = 0;
  /** Method 14: shows (non-zero) or hides the endpoint. */
  virtual HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR device_id, INT visible) = 0;
};
