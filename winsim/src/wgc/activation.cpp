/**
 * @file winsim/src/wgc/activation.cpp
 * @brief The activation factories of the capture classes and of
 *        ApiInformation, and the Direct3D interop entry point.
 */
#include <combaseapi.h>
#include <roapi.h>
#include <winstring.h>

#include <windows.foundation.metadata.h>
#include <windows.graphics.capture.interop.h>
#include <windows.graphics.directx.direct3d11.interop.h>

#include "core/failures.h"
#include "display/model.h"
#include "display/presenter.h"
#include "strings/utf.h"
#include "wgc/frame_pool.h"
#include "wgc/inspectable.h"
#include "wgc/state.h"

// Turns a class name into a factory object, and a DXGI device into a Windows Runtime device.
// RoGetActivationFactory has make_factory create the object, asks it for the wanted interface and
// then drops its own reference. Through these factories a caller gets a capture item for a
// monitor, a frame pool for a device, and answers on whether capture and its optional properties
// exist. The factories have no fields of their own; what they need from the display world and the
// capture settings is read at the time of the call. Injected failures are looked up by name.
extern "C" const IID IID_IInspectable {0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};

namespace winsim::wgc {
  namespace {
    constexpr char16_t item_class[] = u"Windows.Graphics.Capture.GraphicsCaptureItem";
    constexpr char16_t pool_class[] = u"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
    constexpr char16_t session_class[] = u"Windows.Graphics.Capture.GraphicsCaptureSession";
    constexpr char16_t api_information_class[] = u"Windows.Foundation.Metadata.ApiInformation";

    // Zero means that no failure was asked for, so callers can test the result directly. The
    // template lets both string literals and the composed name in RoGetActivationFactory pass
    // through to take_failure.
    template <class Failure>
    HRESULT injected(const Failure &function) {
      return static_cast<HRESULT>(core::take_failure(function));
    }

    // The interop interface derives from IUnknown, not IInspectable, so this class builds on
    // com_object_t and does not answer for IID_IInspectable as the other factories do.
    class item_factory_t: public dxgi::com_object_t<IGraphicsCaptureItemInterop> {
    public:
      HRESULT STDMETHODCALLTYPE CreateForWindow(HWND, REFIID, void **result) override {
        *result = nullptr;
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void **result) override {
        *result = nullptr;
        if (auto error = injected("CreateForMonitor")) {
          return error;
        }
        // make_item returns an IGraphicsCaptureItem without a QueryInterface, so no other
        // interface id may pass; the caller would get a pointer of the wrong type.
        if (riid != IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureItem) {
          return E_NOINTERFACE;
        }
        auto &world = display::world();
        // Held to the end of the method, so the output cannot change while its name and mode are
        // copied into the item.
        std::lock_guard lock {world.mutex};
        auto *output = display::output_of_monitor_locked(world, reinterpret_cast<std::uintptr_t>(monitor));
        if (!output) {
          return E_INVALIDARG;
        }
        *result = make_item(output->device_name, static_cast<std::int32_t>(display::scanout_width(output->mode)), static_cast<std::int32_t>(display::scanout_height(output->mode)));
        return S_OK;
      }

    protected:
      // Returns a bare pointer and adds no reference here. IUnknown has to give the same address
      // on each request, since COM tells objects apart by it.
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IGraphicsCaptureItemInterop) {
          return static_cast<IGraphicsCaptureItemInterop *>(this);
        }
        return nullptr;
      }
    };

    class pool_statics_t: public inspectable_t<capture::IDirect3D11CaptureFramePoolStatics2> {
    public:
      // The size is checked but not passed on: frames take theirs from the output's mode at
      // capture time. Three buffers mean that at most three frames can be unclosed at once; a
      // further one is skipped.
      HRESULT STDMETHODCALLTYPE CreateFreeThreaded(direct3d::IDirect3DDevice *device, ABI::Windows::Graphics::DirectX::DirectXPixelFormat pixelFormat, INT32 numberOfBuffers, ABI::Windows::Graphics::SizeInt32 size, capture::IDirect3D11CaptureFramePool **result) override {
        *result = nullptr;
        if (auto error = injected("CreateFreeThreaded")) {
          return error;
        }
        auto *d3d_device = device_of(device);
        // DirectXPixelFormat uses the numbers of DXGI_FORMAT, so a cast is the whole conversion.
        auto format = static_cast<DXGI_FORMAT>(pixelFormat);
        auto known_format = format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_R16G16B16A16_FLOAT;
        // device_of gives nullptr for null and for devices that make_direct3d_device did not wrap,
        // so both end here as E_INVALIDARG.
        if (!d3d_device || !known_format || numberOfBuffers < 1 || size.Width <= 0 || size.Height <= 0) {
          return E_INVALIDARG;
        }
        *result = make_frame_pool(d3d_device, format, numberOfBuffers);
        // Recorded only after the pool was made, so rejected calls leave no entry; the two lists
        // grow together and share an index.
        record([&](recorded_t &recorded) {
          recorded.pool_formats.push_back(static_cast<std::uint32_t>(format));
          recorded.pool_buffers.push_back(numberOfBuffers);
        });
        return S_OK;
      }

    protected:
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIDirect3D11CaptureFramePoolStatics2) {
          return static_cast<capture::IDirect3D11CaptureFramePoolStatics2 *>(this);
        }
        return nullptr;
      }
    };

    class session_statics_t: public inspectable_t<capture::IGraphicsCaptureSessionStatics> {
    public:
      HRESULT STDMETHODCALLTYPE IsSupported(boolean *result) override {
        if (auto error = injected("IsSupported")) {
          return error;
        }
        *result = current_settings().supported;
        return S_OK;
      }

    protected:
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CGraphics_CCapture_CIGraphicsCaptureSessionStatics) {
          return static_cast<capture::IGraphicsCaptureSessionStatics *>(this);
        }
        return nullptr;
      }
    };

    /// Knows the optional members of GraphicsCaptureSession as the settings
    /// say; everything else is absent.
    class api_information_t: public inspectable_t<ABI::Windows::Foundation::Metadata::IApiInformationStatics> {
    public:
      HRESULT STDMETHODCALLTYPE IsTypePresent(HSTRING, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsMethodPresent(HSTRING, HSTRING, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsMethodPresentWithArity(HSTRING, HSTRING, UINT32, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsEventPresent(HSTRING, HSTRING, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsPropertyPresent(HSTRING typeName, HSTRING propertyName, boolean *result) override {
        if (auto error = injected("IsPropertyPresent")) {
          return error;
        }
        *result = false;
        // Only the session class has known members; any other type name gets false with S_OK.
        if (text_of(typeName) != session_class) {
          return S_OK;
        }
        auto property = text_of(propertyName);
        // session_t::find_interface goes by the same settings, so the answer here matches what a
        // session hands out. With border_property off, IsBorderRequired is reported absent and
        // IGraphicsCaptureSession3 is refused.
        auto settings = current_settings();
        *result = property == u"IsCursorCaptureEnabled" || (property == u"IsBorderRequired" && settings.border_property) || (property == u"MinUpdateInterval" && settings.min_update_interval_property);
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE IsReadOnlyPropertyPresent(HSTRING, HSTRING, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsWriteablePropertyPresent(HSTRING, HSTRING, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsEnumNamedValuePresent(HSTRING, HSTRING, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajor(HSTRING, UINT16, boolean *result) override {
        return absent(result);
      }

      HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajorAndMinor(HSTRING, UINT16, UINT16, boolean *result) override {
        return absent(result);
      }

    protected:
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IInspectable || iid == IID___x_ABI_CWindows_CFoundation_CMetadata_CIApiInformationStatics) {
          return static_cast<ABI::Windows::Foundation::Metadata::IApiInformationStatics *>(this);
        }
        return nullptr;
      }

    private:
      // Says no with S_OK, because a failing HRESULT would tell the caller that the question
      // failed, not that the member is missing.
      static HRESULT absent(boolean *result) {
        *result = false;
        return S_OK;
      }
    };

    /// A new factory of the named class as IUnknown; nullptr when unknown.
    IUnknown *make_factory(const std::u16string &name) {
      // The new object starts with one reference, which the caller has to release;
      // RoGetActivationFactory does so after its QueryInterface.
      if (name == item_class) {
        return new item_factory_t;
      }
      if (name == pool_class) {
        return static_cast<capture::IDirect3D11CaptureFramePoolStatics2 *>(new pool_statics_t);
      }
      if (name == session_class) {
        return static_cast<capture::IGraphicsCaptureSessionStatics *>(new session_statics_t);
      }
      if (name == api_information_class) {
        return static_cast<ABI::Windows::Foundation::Metadata::IApiInformationStatics *>(new api_information_t);
      }
      return nullptr;
    }
  }  // namespace
}  // namespace winsim::wgc

using namespace winsim::wgc;

extern "C" HRESULT WINAPI RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void **factory) {
  if (!factory) {
    return E_POINTER;
  }
  *factory = nullptr;
  auto name = text_of(activatableClassId);
  // The failure name contains the class, for example
  // RoGetActivationFactory(Windows.Graphics.Capture.GraphicsCaptureItem), so one factory can fail
  // while the others work.
  if (auto error = injected("RoGetActivationFactory(" + winsim::strings::to_utf8(name) + ")")) {
    return error;
  }
  auto *made = make_factory(name);
  if (!made) {
    return REGDB_E_CLASSNOTREG;
  }
  // On success the caller's pointer holds its own reference; on failure the Release below drops
  // the last one and the factory is gone.
  auto status = made->QueryInterface(iid, factory);
  made->Release();
  return status;
}

extern "C" HRESULT WINAPI CreateDirect3D11DeviceFromDXGIDevice(IDXGIDevice *dxgiDevice, IInspectable **graphicsDevice) {
  if (!graphicsDevice) {
    return E_POINTER;
  }
  *graphicsDevice = nullptr;
  if (auto error = injected("CreateDirect3D11DeviceFromDXGIDevice")) {
    return error;
  }
  if (!dxgiDevice) {
    return E_INVALIDARG;
  }
  ID3D11Device *device;
  auto status = dxgiDevice->QueryInterface(IID_ID3D11Device, reinterpret_cast<void **>(&device));
  if (FAILED(status)) {
    return status;
  }
  *graphicsDevice = make_direct3d_device(device);
  // QueryInterface added a reference and the wrapper took one of its own, so this one must go or
  // the device would leak.
  device->Release();
  return S_OK;
}
