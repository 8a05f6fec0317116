/**
 * @file winsim/include/dxgi1_2.h
 * @brief Desktop duplication: IDXGIOutput1 and IDXGIOutputDuplication.
 */
#pragma once

#include "dxgi.h"
#include "minwinbase.h"

// Declares desktop duplication. DuplicateOutput gives an object for one output; its user then
// loops over AcquireNextFrame, reading the frame and perhaps the pointer shape, and ReleaseFrame,
// which must come before the next acquire. IDXGIResource1 lets a texture be handed to another
// device.
typedef struct DXGI_OUTDUPL_DESC {
  DXGI_MODE_DESC ModeDesc;
  DXGI_MODE_ROTATION Rotation;
  BOOL DesktopImageInSystemMemory;
} DXGI_OUTDUPL_DESC;

typedef struct DXGI_OUTDUPL_POINTER_POSITION {
  POINT Position;
  BOOL Visible;
} DXGI_OUTDUPL_POINTER_POSITION;

typedef struct DXGI_OUTDUPL_FRAME_INFO {
  // In Direct3D's duplication, zero means that the desktop image did not change and only the
  // pointer did.
  LARGE_INTEGER LastPresentTime;
  LARGE_INTEGER LastMouseUpdateTime;
  UINT AccumulatedFrames;
  BOOL RectsCoalesced;
  BOOL ProtectedContentMaskedOut;
  DXGI_OUTDUPL_POINTER_POSITION PointerPosition;
  UINT TotalMetadataBufferSize;
  // Zero when there is no new pointer shape; otherwise the buffer size GetFramePointerShape needs.
  UINT PointerShapeBufferSize;
} DXGI_OUTDUPL_FRAME_INFO;

typedef enum DXGI_OUTDUPL_POINTER_SHAPE_TYPE {
  // Holds an AND mask followed by an XOR mask, 1 bit per pixel, so Height is twice the visible
  // height: 64 for a 32-row pointer.
  DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME = 1,
  DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR = 2,
  DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR = 4,
} DXGI_OUTDUPL_POINTER_SHAPE_TYPE;

typedef struct DXGI_OUTDUPL_POINTER_SHAPE_INFO {
  UINT Type;
  UINT Width;
  UINT Height;
  UINT Pitch;
  POINT HotSpot;
} DXGI_OUTDUPL_POINTER_SHAPE_INFO;

// 8 + 8 + 4 + 4 + 4 + 12 + 4 + 4 = 48 bytes; a member of another width would break the build here.
static_assert(sizeof(DXGI_OUTDUPL_FRAME_INFO) == 48);
static_assert(sizeof(DXGI_OUTDUPL_POINTER_SHAPE_INFO) == 24);

extern "C" const IID IID_IDXGIOutput1;
extern "C" const IID IID_IDXGIOutputDuplication;

struct IDXGIOutputDuplication: IDXGIObject {
  virtual void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC *pDesc) = 0;
  /// Waits up to TimeoutInMilliseconds for a new desktop frame or pointer
  /// update; the frame stays acquired until ReleaseFrame.
  virtual HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT TimeoutInMilliseconds, DXGI_OUTDUPL_FRAME_INFO *pFrameInfo, IDXGIResource **ppDesktopResource) = 0;
  // Belongs between AcquireNextFrame and ReleaseFrame, as the shape is that of the acquired frame.
  virtual HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT PointerShapeBufferSize, void *pPointerShapeBuffer, UINT *pPointerShapeBufferSizeRequired, DXGI_OUTDUPL_POINTER_SHAPE_INFO *pPointerShapeInfo) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReleaseFrame() = 0;
};

struct IDXGIOutput1: IDXGIOutput {
  virtual HRESULT STDMETHODCALLTYPE DuplicateOutput(IUnknown *pDevice, IDXGIOutputDuplication **ppOutputDuplication) = 0;
};

#define DXGI_SHARED_RESOURCE_READ (0x80000000L)
#define DXGI_SHARED_RESOURCE_WRITE (1)

extern "C" const IID IID_IDXGIResource1;

/// A shareable texture: CreateSharedHandle gives an NT handle that
/// ID3D11Device1::OpenSharedResource1 opens on another device.
struct IDXGIResource1: IDXGIResource {
  // The caller owns the handle and closes it with CloseHandle.
  virtual HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES *pAttributes, DWORD dwAccess, LPCWSTR lpName, HANDLE *pHandle) = 0;
};
