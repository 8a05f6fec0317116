/**
 * @file kits/include/windows.graphics.capture.h
 * @brief Windows.Graphics.Capture through its ABI interfaces: capture
 *        items, Direct3D 11 frame pools and their frames, and capture
 *        sessions. Windows Runtime errors arrive as failing HRESULTs.
 *
 * Classes are reached through RoGetActivationFactory with their names:
 * "Windows.Graphics.Capture.GraphicsCaptureItem" (IGraphicsCaptureItemInterop),
 * "Windows.Graphics.Capture.Direct3D11CaptureFramePool"
 * (IDirect3D11CaptureFramePoolStatics2) and
 * "Windows.Graphics.Capture.GraphicsCaptureSession"
 * (IGraphicsCaptureSessionStatics). Frames, pools and sessions close
 * through Windows.Foundation's IClosable.
 */
#pragma once

#include <eventtoken.h>
#include <inspectable.h>

#include <windows.graphics.directx.direct3d11.h>
#include <windows.graphics.directx.h>
#include <windows.graphics.h>

// The two Windows.Foundation types used here. mingw-w64's
// windows.foundation.h does not compile as C++, so they are declared here.
namespace ABI::Windows::Foundation {
  /** A duration in 100-ns ticks. */
  struct TimeSpan {
    INT64 Duration;
  };

  /** {30D5A829-7FA4-4026-83BB-D75BAE4EA99E}: an object that can be closed. */
  struct IClosable: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  };
}  // namespace ABI::Windows::Foundation

inline constexpr IID IID___x_ABI_CWindows_CFoundation_CIClosable {0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};

namespace ABI::Windows::System {
  struct IDispatcherQueue;
}  // namespace ABI::Windows::System

namespace ABI::Windows::Graphics::Capture {
  struct IDirect3D11CaptureFramePool;
  struct IGraphicsCaptureItem;
  struct IGraphicsCaptureSession;
}  // namespace ABI::Windows::Graphics::Capture

/** {51A947F7-79CF-5A3E-A3A5-1289CFA6DFE8}: TypedEventHandler<Direct3D11CaptureFramePool, Object>. */
struct __FITypedEventHandler_2_Windows__CGraphics__CCapture__CDirect3D11CaptureFramePool_IInspectable: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ABI::Windows::Graphics::Capture::IDirect3D11CaptureFramePool *sender, IInspectable *args) = 0;
};

/** {E9C610C0-A68C-5BD9-8021-8589346EEEE2}: TypedEventHandler<GraphicsCaptureItem, Object>. */
struct __FITypedEventHandler_2_Windows__CGraphics__CCapture__CGraphicsCaptureItem_IInspectable: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ABI::Windows::Graphics::Capture::IGraphicsCaptureItem *sender, IInspectable *args) = 0;
};

namespace ABI::Windows::Graphics::Capture {
  /** {79C3F95B-31F7-4EC2-A464-632EF5D30760}: what can be captured (a monitor, a window). */
  struct IGraphicsCaptureItem: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(ABI::Windows::Graphics::SizeInt32 *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Closed(__FITypedEventHandler_2_Windows__CGraphics__CCapture__CGraphicsCaptureItem_IInspectable *handler, EventRegistrationToken *token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
  };

  /** {FA50C623-38DA-4B32-ACF3-FA9734AD800E}: one captured frame; closing it returns its buffer. */
  struct IDirect3D11CaptureFrame: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Surface(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DSurface **value) = 0;
    /** The frame's time in 100-ns ticks of the performance counter's time base. */
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(ABI::Windows::Foundation::TimeSpan *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(ABI::Windows::Graphics::SizeInt32 *value) = 0;
  };

  /** {24EB6D22-1975-422E-82E7-780DBD8DDF24}: the buffers frames are captured into. */
  struct IDirect3D11CaptureFramePool: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Recreate(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice *device, ABI::Windows::Graphics::DirectX::DirectXPixelFormat pixelFormat, INT32 numberOfBuffers, ABI::Windows::Graphics::SizeInt32 size) = 0;
    /** The oldest captured frame not yet taken; null when none. */
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame **result) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(__FITypedEventHandler_2_Windows__CGraphics__CCapture__CDirect3D11CaptureFramePool_IInspectable *handler, EventRegistrationToken *token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem *item, IGraphicsCaptureSession **result) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(ABI::Windows::System::IDispatcherQueue **value) = 0;
  };

  /** {7784056A-67AA-4D53-AE54-1088D5A8CA21}: frame pools whose events run on a dispatcher. */
  struct IDirect3D11CaptureFramePoolStatics: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Create(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice *device, ABI::Windows::Graphics::DirectX::DirectXPixelFormat pixelFormat, INT32 numberOfBuffers, ABI::Windows::Graphics::SizeInt32 size, IDirect3D11CaptureFramePool **result) = 0;
  };

  /** {589B103F-6BBC-5DF5-A991-02E28B3B66D5}: free-threaded frame pools, whose events run on system threads. */
  struct IDirect3D11CaptureFramePoolStatics2: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice *device, ABI::Windows::Graphics::DirectX::DirectXPixelFormat pixelFormat, INT32 numberOfBuffers, ABI::Windows::Graphics::SizeInt32 size, IDirect3D11CaptureFramePool **result) = 0;
  };

  /** {814E42A9-F70F-4AD7-939B-FDDCC6EB880D}: a capture of one item into one pool. */
  struct IGraphicsCaptureSession: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
  };

  /** {2C39AE40-7D2E-5044-804E-8B6799D4CF9E}: whether the pointer is drawn into the frames. */
  struct IGraphicsCaptureSession2: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
  };

  /** {F2CDD966-22AE-5EA1-9596-3A289344C3BE}: whether the system draws a border around the captured area. */
  struct IGraphicsCaptureSession3: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
  };

  /** {67C0EA62-1F85-5061-925A-239BE0AC09CB}: the shortest time between two frames. */
  struct IGraphicsCaptureSession5: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(ABI::Windows::Foundation::TimeSpan *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(ABI::Windows::Foundation::TimeSpan value) = 0;
  };

  /** {2224A540-5974-49AA-B232-0882536F4CB5}: the static members of GraphicsCaptureSession. */
  struct IGraphicsCaptureSessionStatics: IInspectable {
    virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean *result) = 0;
  };
}  // namespace ABI::Windows::Graphics::Capture

inline constexpr IID IID___FITypedEventHandler_2_Windows__CGraphics__CCapture__CDirect3D11CaptureFramePool_IInspectable {0x51A947F7, 0x79CF, 0x5A3E, {0xA3, 0xA5, 0x12, 0x89, 0xCF, 0xA6, 0xDF, 0xE8}};
inline constexpr IID IID___FITypedEventHandler_2_Windows__CGraphics__CCapture__CGraphicsCaptureItem_IInspectable {0xE9C610C0, 0xA68C, 0x5BD9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6E, 0xEE, 0xE2}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureItem {0x79C3F95B, 0x31F7, 0x4EC2, {0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFrame {0xFA50C623, 0x38DA, 0x4B32, {0xAC, 0xF3, 0xFA, 0x97, 0x34, 0xAD, 0x80, 0x0E}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePool {0x24EB6D22, 0x1975, 0x422E, {0x82, 0xE7, 0x78, 0x0D, 0xBD, 0x8D, 0xDF, 0x24}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePoolStatics {0x7784056A, 0x67AA, 0x4D53, {0xAE, 0x54, 0x10, 0x88, 0xD5, 0xA8, 0xCA, 0x21}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePoolStatics2 {0x589B103F, 0x6BBC, 0x5DF5, {0xA9, 0x91, 0x02, 0xE2, 0x8B, 0x3B, 0x66, 0xD5}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession {0x814E42A9, 0xF70F, 0x4AD7, {0x93, 0x9B, 0xFD, 0xDC, 0xC6, 0xEB, 0x88, 0x0D}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession2 {0x2C39AE40, 0x7D2E, 0x5044, {0x80, 0x4E, 0x8B, 0x67, 0x99, 0xD4, 0xCF, 0x9E}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession3 {0xF2CDD966, 0x22AE, 0x5EA1, {0x95, 0x96, 0x3A, 0x28, 0x93, 0x44, 0xC3, 0xBE}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSession5 {0x67C0EA62, 0x1F85, 0x5061, {0x92, 0x5A, 0x23, 0x9B, 0xE0, 0xAC, 0x09, 0xCB}};
inline constexpr IID IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSessionStatics {0x2224A540, 0x5974, 0x49AA, {0xB2, 0x32, 0x08, 0x82, 0x53, 0x6F, 0x4C, 0xB5}};
