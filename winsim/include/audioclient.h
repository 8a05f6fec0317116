/**
 * @file winsim/include/audioclient.h
 * @brief WASAPI: the audio client of a stream and its capture service.
 */
#pragma once

#include "basetsd.h"
#include "mmreg.h"
#include "unknwn.h"

// Counts units of 100 ns, so 10 ms is 100,000.
typedef LONGLONG REFERENCE_TIME;

typedef enum _AUDCLNT_SHAREMODE {
  AUDCLNT_SHAREMODE_SHARED = 0,
  AUDCLNT_SHAREMODE_EXCLUSIVE = 1,
} AUDCLNT_SHAREMODE;

// Each stream flag is a single bit, so several can be combined in the StreamFlags argument of
// Initialize.
#define AUDCLNT_STREAMFLAGS_LOOPBACK 0x00020000
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000
#define AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY 0x08000000
#define AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM 0x80000000

// These are also single bits. GetBuffer reports them together through pdwFlags, so test them with
// a mask, not for equality.
#define AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY 0x1
#define AUDCLNT_BUFFERFLAGS_SILENT 0x2
#define AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR 0x4

// The top bit is set, so the cast turns each of these codes into a negative HRESULT, which FAILED
// recognises.
#define AUDCLNT_E_NOT_INITIALIZED ((HRESULT) 0x88890001L)
#define AUDCLNT_E_ALREADY_INITIALIZED ((HRESULT) 0x88890002L)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT) 0x88890004L)
#define AUDCLNT_E_NOT_STOPPED ((HRESULT) 0x88890005L)
#define AUDCLNT_E_UNSUPPORTED_FORMAT ((HRESULT) 0x88890008L)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET ((HRESULT) 0x88890014L)
#define AUDCLNT_E_OUT_OF_ORDER ((HRESULT) 0x88890007L)

extern "C" const IID IID_IAudioClient;
extern "C" const IID IID_IAudioCaptureClient;

// Callers reach these methods by their place in the virtual table, so reordering them or adding
// one in between breaks code built against the old layout.
struct IAudioClient: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE ShareMode, DWORD StreamFlags, REFERENCE_TIME hnsBufferDuration, REFERENCE_TIME hnsPeriodicity, const WAVEFORMATEX *pFormat, LPCGUID AudioSessionGuid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32 *pNumBufferFrames) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME *phnsLatency) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32 *pNumPaddingFrames) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE ShareMode, const WAVEFORMATEX *pFormat, WAVEFORMATEX **ppClosestMatch) = 0;
  // The shared-mode format in task memory (CoTaskMemFree).
  virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX **ppDeviceFormat) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME *phnsDefaultDevicePeriod, REFERENCE_TIME *phnsMinimumDevicePeriod) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
  // The capture client is obtained here by passing IID_IAudioCaptureClient. It comes back as a
  // counted reference that the caller has to release.
  virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void **ppv) = 0;

protected:
  // The destructor is protected so that nobody deletes through the interface; lifetime ends
  // through Release. It is not virtual because that would add entries to the virtual table.
  ~IAudioClient() = default;
};

struct IAudioCaptureClient: IUnknown {
  // Each packet obtained here is given back with ReleaseBuffer before the next one is taken, and
  // the data pointer is not to be used after that.
  virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE **ppData, UINT32 *pNumFramesToRead, DWORD *pdwFlags, UINT64 *pu64DevicePosition, UINT64 *pu64QPCPosition) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 NumFramesRead) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32 *pNumFramesInNextPacket) = 0;

protected:
  ~IAudioCaptureClient() = default;
};
