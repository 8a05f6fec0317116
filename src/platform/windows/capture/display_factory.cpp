/**
 * @file src/platform/windows/capture/display_factory.cpp
 * @brief The display factory, the list of capturable displays and whether
 *        the GPUs or outputs changed since the encoders were probed.
 */
#include "src/platform/windows/capture/display.h"
#include "src/platform/windows/capture/display_vram_capture.h"
#include "src/platform/windows/capture/dxgi_constants.h"
#include "src/platform/windows/capture/wgc_capture.h"

#include <mutex>

#include "src/config/config_video.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/system/misc.h"

namespace platf::dxgi {
  namespace {
    /** An initialised display of the backend, or empty (its initialisation logged why). */
    std::shared_ptr<display_t> make_display(backend_e backend, const std::string &display_name, const ::video::config_t &config) {
      // In all four cases init returns non-zero on failure, and the half-initialised display is
      // then destroyed when its local pointer goes out of scope.
      switch (backend) {
        case backend_e::ddup_ram:
          {
            auto display = std::make_shared<display_ddup_ram_t>();
            return display->init(config, display_name) ? nullptr : display;
          }
        case backend_e::wgc_ram:
          {
            auto display = std::make_shared<display_wgc_ram_t>();
            return display->init(config, display_name) ? nullptr : display;
          }
        case backend_e::wgc_vram:
          {
            auto display = std::make_shared<display_wgc_vram_t>();
            return display->init(config, display_name) ? nullptr : display;
          }
        case backend_e::ddup_vram:
          {
            auto display = std::make_shared<display_ddup_vram_t>();
            return display->init(config, display_name) ? nullptr : display;
          }
      }
      return nullptr;
    }

    // Ends with the heading for outputs, so the log_output calls for this adapter should follow
    // directly. Memory sizes come in bytes and are shifted down to MiB: 8589934592 bytes print as
    // 8192.
    void log_adapter(const DXGI_ADAPTER_DESC1 &desc) {
      BOOST_LOG(debug)
        << std::endl
        << "====== ADAPTER =====" << std::endl
        << "Device Name      : " << wide_to_utf8(desc.Description) << std::endl
        << "Device Vendor ID : " << util::hex(desc.VendorId) << std::endl
        << "Device Device ID : " << util::hex(desc.DeviceId) << std::endl
        << "Device Video Mem : " << (desc.DedicatedVideoMemory >> mib_shift) << " MiB" << std::endl
        << "Device Sys Mem   : " << (desc.DedicatedSystemMemory >> mib_shift) << " MiB" << std::endl
        << "Share Sys Mem    : " << (desc.SharedSystemMemory >> mib_shift) << " MiB" << std::endl
        << std::endl
        << "    ====== OUTPUT ======" << std::endl;
    }

    // The size is the extent of the desktop rectangle, not its position: a left edge of 1920 and a
    // right edge of 4480 give a width of 2560.
    void log_output(const std::string &name, const DXGI_OUTPUT_DESC &desc) {
      BOOST_LOG(debug)
        << "    Output Name       : " << name << std::endl
        << "    AttachedToDesktop : " << (desc.AttachedToDesktop ? "yes" : "no") << std::endl
        << "    Resolution        : " << desc.DesktopCoordinates.right - desc.DesktopCoordinates.left << 'x' << desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top << std::endl;
    }

    // Guards reprobe_factory, which encoders_need_reprobe tests and replaces as one step.
    std::mutex reprobe_mutex;
    // Outlives the calls on purpose: a DXGI factory can report whether the adapters have changed
    // since it was created, so the stored one marks the state at the last check.
    factory1_t reprobe_factory;
  }  // namespace

  // The order of the result is the order in which display() tries the backends. An empty setting
  // with dxgi memory gives ddup_vram and then wgc_vram, while "ddx" with system memory gives
  // ddup_ram alone. Other memory types and unknown settings give an empty list, so no display is
  // created.
  std::vector<backend_e> capture_backends(std::string_view capture_setting, mem_type_e type) {
    if (type != mem_type_e::dxgi && type != mem_type_e::system) {
      return {};
    }
    auto gpu_memory = type == mem_type_e::dxgi;
    auto duplication = gpu_memory ? backend_e::ddup_vram : backend_e::ddup_ram;
    auto graphics_capture = gpu_memory ? backend_e::wgc_vram : backend_e::wgc_ram;
    if (capture_setting == "ddx") {
      return {duplication};
    }
    if (capture_setting == "wgc") {
      return {graphics_capture};
    }
    if (capture_setting.empty()) {
      return {duplication, graphics_capture};
    }
    return {};
  }
}  // namespace platf::dxgi

namespace platf {
  std::shared_ptr<display_t> display(mem_type_e hwdevice_type, const std::string &display_name, const video::config_t &config) {
    for (auto backend : dxgi::capture_backends(config::video.capture, hwdevice_type)) {
      // The first backend that initialises wins. With an explicit capture setting the list has one
      // entry, so a failure there has no fallback and the result is null.
      if (auto display = dxgi::make_display(backend, display_name, config)) {
        return display;
      }
    }
    return nullptr;
  }

  // Walks the outputs of each adapter and keeps the names of those that are attached to the
  // desktop and pass a duplication test. The result is empty when the factory cannot be created.
  std::vector<std::string> display_names(mem_type_e hwdevice_type) {
    (void) hwdevice_type;
    std::vector<std::string> names;
    BOOST_LOG(debug) << "Detecting monitors...";
    // Desktop duplication works only from a thread attached to the current input desktop, so this
    // has to precede the tests in the loop.
    sync_thread_to_input_desktop();

    IDXGIFactory1 *factory_p;
    auto status = CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory_p));
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create DXGIFactory1 [" << util::hex(status) << ']';
      return names;
    }
    dxgi::factory1_t factory {factory_p};

    dxgi::adapter_t::pointer adapter_p;
    for (UINT adapter_index = 0; factory->EnumAdapters1(adapter_index, &adapter_p) != DXGI_ERROR_NOT_FOUND; ++adapter_index) {
      // Takes over the reference that EnumAdapters1 added, so it is released at the end of this
      // pass. The outputs below are handled the same way.
      dxgi::adapter_t adapter {adapter_p};
      DXGI_ADAPTER_DESC1 adapter_desc;
      adapter->GetDesc1(&adapter_desc);
      dxgi::log_adapter(adapter_desc);

      IDXGIOutput *output_p;
      for (UINT output_index = 0; adapter->EnumOutputs(output_index, &output_p) != DXGI_ERROR_NOT_FOUND; ++output_index) {
        dxgi::output_t output {output_p};
        DXGI_OUTPUT_DESC desc;
        output->GetDesc(&desc);
        auto name = wide_to_utf8(desc.DeviceName);
        dxgi::log_output(name, desc);
        // The attachment test comes first, which spares detached outputs the duplication attempt.
        // The name was already logged, so it can be moved.
        if (desc.AttachedToDesktop && dxgi::test_dxgi_duplication(adapter, output, true)) {
          names.push_back(std::move(name));
        }
      }
    }
    return names;
  }

  // Answers true once per change: the call that notices it also stores a new factory, and later
  // calls return false while that one is current. The first call returns true because no factory
  // is stored yet.
  bool encoders_need_reprobe() {
    std::lock_guard lock {dxgi::reprobe_mutex};
    if (dxgi::reprobe_factory && dxgi::reprobe_factory->IsCurrent()) {
      return false;
    }
    // Clearing first means that a failed creation leaves no factory behind, so the next call
    // reports true again and retries.
    dxgi::reprobe_factory.reset();
    IDXGIFactory1 *factory_p;
    auto status = CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory_p));
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create DXGIFactory1 [" << util::hex(status) << ']';
    }
    else {
      dxgi::reprobe_factory.reset(factory_p);
    }
    BOOST_LOG(info) << "Encoder reenumeration is required";
    return true;
  }
}  // namespace platf
