/**
 * @file winsim/src/dxgi/factory.cpp
 * @brief CreateDXGIFactory1, adapters, outputs and D3D11CreateDevice over
 *        the display world.
 */
#include <algorithm>

#include <d3d11_1.h>

#include "core/failures.h"
#include "d3d11/resources.h"
#include "dxgi/duplication.h"
#include "dxgi/objects.h"
#include "dxgi/state.h"

namespace winsim::dxgi {
  namespace {
    // Builds the chain of objects a client walks: a factory hands out adapters, an adapter its
    // outputs and an output its duplications, while D3D11CreateDevice makes a device for one of
    // these adapters. Adapters are matched to the display world by LUID and outputs by device
    // name, so an object finds its counterpart again after the world has changed. A factory stores
    // the topology generation it was created under; once IsCurrent returns FALSE, the client needs
    // a new factory to get a current one. New objects start with one reference, which passes to
    // the caller.
    class factory_object_t: public com_object_t<IDXGIFactory1> {
    public:
      explicit factory_object_t(std::uint64_t generation):
          generation_ {generation} {
      }

      // Reads the adapters present now, not those at the factory's creation. With two adapters, 0
      // and 1 succeed and 2 gives DXGI_ERROR_NOT_FOUND, which is how a caller's enumeration loop
      // ends.
      HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT Adapter, IDXGIAdapter1 **ppAdapter) override {
        if (!ppAdapter) {
          return DXGI_ERROR_INVALID_CALL;
        }
        auto &world = display::world();
        std::lock_guard lock {world.mutex};
        if (Adapter >= world.adapters.size()) {
          *ppAdapter = nullptr;
          return DXGI_ERROR_NOT_FOUND;
        }
        *ppAdapter = new adapter_object_t {world.adapters[Adapter]};
        return S_OK;
      }

      BOOL STDMETHODCALLTYPE IsCurrent() override {
        return display::topology_generation() == generation_;
      }

    protected:
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_IDXGIObject || iid == IID_IDXGIFactory || iid == IID_IDXGIFactory1) {
          return static_cast<IDXGIFactory1 *>(this);
        }
        return nullptr;
      }

    private:
      std::uint64_t generation_;
    };

    // A template because DXGI_ADAPTER_DESC and DXGI_ADAPTER_DESC1 share these fields but no base
    // type. The extra Flags field of the latter keeps the zero its caller wrote.
    template <class Desc>
    void fill_adapter_desc(Desc &desc, const display::adapter_t &adapter) {
      copy_name(desc.Description, adapter.description);
      desc.VendorId = adapter.vendor_id;
      desc.DeviceId = adapter.device_id;
      desc.SubSysId = adapter.sub_sys_id;
      desc.Revision = adapter.revision;
      desc.DedicatedVideoMemory = adapter.dedicated_video_memory;
      desc.DedicatedSystemMemory = adapter.dedicated_system_memory;
      desc.SharedSystemMemory = adapter.shared_system_memory;
      desc.AdapterLuid.LowPart = adapter.luid_low;
      desc.AdapterLuid.HighPart = adapter.luid_high;
    }

    // The output's monitor handle as GDI numbers it; null when detached.
    HMONITOR monitor_of(const display::output_t &output) {
      // Takes the world's mutex itself, so neither this function nor fill_output_desc may be
      // called with that mutex held.
      auto &world = display::world();
      std::lock_guard lock {world.mutex};
      return reinterpret_cast<HMONITOR>(display::monitor_number_locked(world, output.device_name));
    }

    template <class Desc>
    void fill_output_desc(Desc &desc, const display::output_t &output) {
      copy_name(desc.DeviceName, output.device_name);
      desc.DesktopCoordinates.left = output.left;
      desc.DesktopCoordinates.top = output.top;
      // Right and bottom lie one past the last pixel: left 1920 and width 2560 give right 4480.
      desc.DesktopCoordinates.right = output.left + static_cast<LONG>(output.mode.width);
      desc.DesktopCoordinates.bottom = output.top + static_cast<LONG>(output.mode.height);
      desc.AttachedToDesktop = output.attached;
      desc.Rotation = static_cast<DXGI_MODE_ROTATION>(output.mode.rotation);
      desc.Monitor = monitor_of(output);
    }
  }  // namespace

  adapter_object_t::adapter_object_t(display::adapter_t adapter):
      adapter_ {std::move(adapter)} {
  }

  void *adapter_object_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_IDXGIObject || iid == IID_IDXGIAdapter || iid == IID_IDXGIAdapter1) {
      return static_cast<IDXGIAdapter1 *>(this);
    }
    return nullptr;
  }

  // The adapter is searched for again because the list of outputs inside adapter_ dates from
  // enumeration. If the adapter has left the world, the answer is the same as for an index past
  // the end.
  HRESULT adapter_object_t::EnumOutputs(UINT Output, IDXGIOutput **ppOutput) {
    if (!ppOutput) {
      return DXGI_ERROR_INVALID_CALL;
    }
    *ppOutput = nullptr;
    auto &world = display::world();
    std::lock_guard lock {world.mutex};
    auto adapter = std::find_if(world.adapters.begin(), world.adapters.end(), [&](const display::adapter_t &candidate) {
      return candidate.luid_low == adapter_.luid_low && candidate.luid_high == adapter_.luid_high;
    });
    if (adapter == world.adapters.end() || Output >= adapter->outputs.size()) {
      return DXGI_ERROR_NOT_FOUND;
    }
    *ppOutput = new output_object_t {adapter->outputs[Output]};
    return S_OK;
  }

  // Needs no lock, as adapter_ is set in the constructor and not changed afterwards.
  HRESULT adapter_object_t::GetDesc(DXGI_ADAPTER_DESC *pDesc) {
    *pDesc = {};
    fill_adapter_desc(*pDesc, adapter_);
    return S_OK;
  }

  HRESULT adapter_object_t::GetDesc1(DXGI_ADAPTER_DESC1 *pDesc) {
    *pDesc = {};
    fill_adapter_desc(*pDesc, adapter_);
    return S_OK;
  }

  output_object_t::output_object_t(display::output_t output):
      output_ {std::move(output)} {
  }

  // Refreshes output_ if the output still exists and returns a copy, so callers can go on using it
  // after output_mutex_ is released, even while another thread refreshes it.
  display::output_t output_object_t::current() {
    std::lock_guard lock {output_mutex_};
    if (auto found = display::find_output(output_.device_name)) {
      output_ = *found;
    }
    return output_;
  }

  void *output_object_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_IDXGIObject || iid == IID_IDXGIOutput || iid == IID_IDXGIOutput1) {
      return static_cast<IDXGIOutput6 *>(this);
    }
    auto output = current();
    // The two newer interfaces depend on what the output offers at this moment. Refusing them
    // makes QueryInterface return E_NOINTERFACE, so a client can fall back to DuplicateOutput. The
    // pointer is the same in both branches, since IDXGIOutput6 derives from the older interfaces.
    if ((iid == IID_IDXGIOutput5 && output.offers_output5) || (iid == IID_IDXGIOutput6 && output.offers_output6)) {
      return static_cast<IDXGIOutput6 *>(this);
    }
    return nullptr;
  }

  HRESULT output_object_t::GetDesc(DXGI_OUTPUT_DESC *pDesc) {
    *pDesc = {};
    fill_output_desc(*pDesc, current());
    return S_OK;
  }

  HRESULT output_object_t::GetDesc1(DXGI_OUTPUT_DESC1 *pDesc) {
    // Read once, so that the geometry and the colour values below come from the same state.
    auto output = current();
    *pDesc = {};
    fill_output_desc(*pDesc, output);
    pDesc->BitsPerColor = output.colour.bits_per_colour;
    pDesc->ColorSpace = static_cast<DXGI_COLOR_SPACE_TYPE>(output.colour.colour_space);
    std::copy_n(output.colour.red_primary, 2, pDesc->RedPrimary);
    std::copy_n(output.colour.green_primary, 2, pDesc->GreenPrimary);
    std::copy_n(output.colour.blue_primary, 2, pDesc->BluePrimary);
    std::copy_n(output.colour.white_point, 2, pDesc->WhitePoint);
    pDesc->MinLuminance = output.colour.min_luminance;
    pDesc->MaxLuminance = output.colour.max_luminance;
    pDesc->MaxFullFrameLuminance = output.colour.max_full_frame_luminance;
    return S_OK;
  }

  // With this single format in the list, frame_format picks B8G8R8A8 whatever the output's mode
  // is.
  HRESULT output_object_t::DuplicateOutput(IUnknown *pDevice, IDXGIOutputDuplication **ppOutputDuplication) {
    return duplicate("DuplicateOutput", pDevice, {DXGI_FORMAT_B8G8R8A8_UNORM}, ppOutputDuplication);
  }

  HRESULT output_object_t::DuplicateOutput1(IUnknown *pDevice, UINT, UINT SupportedFormatsCount, const DXGI_FORMAT *pSupportedFormats, IDXGIOutputDuplication **ppOutputDuplication) {
    // Checked before duplicate, so a call refused here does not use up a pending failure. It also
    // keeps an empty list away from frame_format.
    if (SupportedFormatsCount == 0 || !pSupportedFormats) {
      return E_INVALIDARG;
    }
    return duplicate("DuplicateOutput1", pDevice, {pSupportedFormats, pSupportedFormats + SupportedFormatsCount}, ppOutputDuplication);
  }

  // Shared by both entry points; the function name selects which pending failure applies, so each
  // of them can be made to fail on its own.
  HRESULT output_object_t::duplicate(const char *function, IUnknown *device, std::vector<DXGI_FORMAT> formats, IDXGIOutputDuplication **duplication) {
    if (auto error = core::take_failure(function)) {
      return static_cast<HRESULT>(error);
    }
    // Accepts only this model's own device class; a null device also ends up as a null pointer
    // here and is refused below.
    auto *d3d_device = dynamic_cast<d3d11::device_t *>(device);
    if (!d3d_device || !duplication) {
      return E_INVALIDARG;
    }
    const auto device_name = current().device_name;
    // The name from current() may belong to an output already unplugged, because the last state
    // seen is kept. This second lookup tells whether it is really there and attached.
    auto output = display::find_output(device_name);
    if (!output || !output->attached) {
      return DXGI_ERROR_UNSUPPORTED;
    }
    *duplication = make_duplication(d3d_device, device_name, std::move(formats));
    return S_OK;
  }
}  // namespace winsim::dxgi

extern "C" HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void **ppFactory) {
  if (!ppFactory) {
    return E_POINTER;
  }
  *ppFactory = nullptr;
  if (auto error = winsim::core::take_failure("CreateDXGIFactory1")) {
    return static_cast<HRESULT>(error);
  }
  auto *factory = new winsim::dxgi::factory_object_t {winsim::display::topology_generation()};
  // QueryInterface adds the caller's reference and the Release after it drops the one from
  // creation. If riid is not offered, that Release destroys the factory and *ppFactory stays null.
  auto result = factory->QueryInterface(riid, ppFactory);
  factory->Release();
  return result;
}

extern "C" HRESULT WINAPI D3D11CreateDevice(
  IDXGIAdapter *pAdapter,
  D3D_DRIVER_TYPE,
  HMODULE,
  UINT,
  const D3D_FEATURE_LEVEL *pFeatureLevels,
  UINT FeatureLevels,
  UINT SDKVersion,
  ID3D11Device **ppDevice,
  D3D_FEATURE_LEVEL *pFeatureLevel,
  ID3D11DeviceContext **ppImmediateContext) {
  if (auto error = winsim::core::take_failure("D3D11CreateDevice")) {
    return static_cast<HRESULT>(error);
  }
  auto *adapter = dynamic_cast<winsim::dxgi::adapter_object_t *>(pAdapter);
  // An adapter from this model is required: a null pAdapter fails the cast and gives E_INVALIDARG
  // instead of selecting a default adapter.
  if (!adapter || SDKVersion != D3D11_SDK_VERSION) {
    return E_INVALIDARG;
  }
  // The first requested level is granted without looking at the rest: a list of 11_1 and 11_0
  // yields 11_1. No list yields 11_0.
  auto level = FeatureLevels > 0 && pFeatureLevels ? pFeatureLevels[0] : D3D_FEATURE_LEVEL_11_0;
  auto *device = new winsim::d3d11::device_t {adapter, level, adapter->model().offers_device1};
  if (pFeatureLevel) {
    *pFeatureLevel = level;
  }
  if (ppImmediateContext) {
    device->GetImmediateContext(ppImmediateContext);
  }
  // The reference from creation goes to the caller. A caller that wants no device has it released
  // here, after the context was fetched, since that call needs a living device.
  if (ppDevice) {
    *ppDevice = device;
  }
  else {
    device->Release();
  }
  return S_OK;
}
