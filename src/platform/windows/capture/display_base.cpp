/**
 * @file src/platform/windows/capture/display_base.cpp
 * @brief The DXGI display base: output search, the capture device, GPU
 *        scheduling priority, the client's frame rate and the HDR queries;
 *        the shared helpers of the Windows displays.
 */
#include "src/platform/windows/capture/display.h"
#include "src/platform/windows/capture/dxgi_constants.h"

#include <array>
#include <cmath>
#include <cstring>

#include <d3dkmthk.h>
#include <MinHook.h>
#include <winuser.h>

extern "C" {
#include <libavutil/rational.h>
}

#include "src/config/config_video.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/system/misc.h"
#include "src/platform/windows/file/wide.h"

namespace platf::dxgi {
  namespace {
    // Highest level first, because device creation settles on the first entry that the adapter
    // supports.
    constexpr std::array<D3D_FEATURE_LEVEL, 7> feature_levels {
      D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
      D3D_FEATURE_LEVEL_9_3, D3D_FEATURE_LEVEL_9_2, D3D_FEATURE_LEVEL_9_1};

    // The cast makes the value negative, which is how an NTSTATUS marks failure.
    constexpr LONG status_invalid_parameter = static_cast<LONG>(0xC000000D);
    constexpr std::uint32_t wake_displays_sleep_ms = 500;

    std::string hex8(std::uint32_t value) {
      return util::hex(value);
    }

    std::string adapter_text(const WCHAR *description) {
      return wide_to_utf8(std::basic_string<WCHAR> {description});
    }

    /** A D3D11 device on `adapter` at the first feature level it offers. */
    HRESULT create_device(IDXGIAdapter *adapter, ID3D11Device **device, D3D_FEATURE_LEVEL *level, ID3D11DeviceContext **context) {
      // Direct3D requires the unknown driver type whenever an explicit adapter is given. The level
      // and context pointers may be null when the caller has no use for them.
      return D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, feature_levels.data(), static_cast<UINT>(feature_levels.size()), D3D11_SDK_VERSION, device, level, context);
    }

    /** The first attached, duplicable output, searching adapters in order. */
    bool find_output(display_base_t &display, const std::basic_string<WCHAR> &adapter_name, const std::basic_string<WCHAR> &output_name) {
      // Walks the adapters and, within each, the outputs. The display is written only once a
      // candidate has passed every test, so a failed search leaves it untouched and can simply be
      // run again.
      adapter_t::pointer adapter_p;
      for (UINT adapter_index = 0; display.factory->EnumAdapters1(adapter_index, &adapter_p) != DXGI_ERROR_NOT_FOUND; ++adapter_index) {
        // The candidate takes over the reference that enumeration returned, so every `continue`
        // releases it.
        adapter_t adapter_candidate {adapter_p};
        DXGI_ADAPTER_DESC1 adapter_desc;
        adapter_candidate->GetDesc1(&adapter_desc);
        // An empty name matches any adapter; otherwise the description must be equal in full, not
        // just in part.
        if (!adapter_name.empty() && adapter_desc.Description != adapter_name) {
          continue;
        }
        IDXGIOutput *output_p;
        for (UINT output_index = 0; adapter_candidate->EnumOutputs(output_index, &output_p) != DXGI_ERROR_NOT_FOUND; ++output_index) {
          output_t output_candidate {output_p};
          DXGI_OUTPUT_DESC desc;
          output_candidate->GetDesc(&desc);
          if (!output_name.empty() && desc.DeviceName != output_name) {
            continue;
          }
          // The duplication test comes last because it creates a device and can sleep between
          // attempts; detached outputs never get that far.
          if (!desc.AttachedToDesktop || !test_dxgi_duplication(adapter_candidate, output_candidate, false)) {
            continue;
          }
          display.output = std::move(output_candidate);
          display.offset_x = desc.DesktopCoordinates.left;
          display.offset_y = desc.DesktopCoordinates.top;
          display.width = desc.DesktopCoordinates.right - desc.DesktopCoordinates.left;
          display.height = desc.DesktopCoordinates.bottom - desc.DesktopCoordinates.top;
          display.rotation = desc.Rotation;
          // Desktop coordinates describe the picture after rotation, so a quarter turn swaps the
          // sides back. A 1920x1080 panel turned by 90 degrees has a 1080x1920 desktop area and
          // unrotated sizes of 1920 and 1080.
          auto quarter_turn = desc.Rotation == DXGI_MODE_ROTATION_ROTATE90 || desc.Rotation == DXGI_MODE_ROTATION_ROTATE270;
          display.unrotated_width = quarter_turn ? display.height : display.width;
          display.unrotated_height = quarter_turn ? display.width : display.height;
          // Desktop coordinates are relative to the primary monitor and can be negative.
          // Subtracting the virtual screen's origin makes the offset count from its top left
          // corner: with a second monitor at -1920, that one gets 0 and the primary gets 1920.
          display.offset_x -= GetSystemMetrics(SM_XVIRTUALSCREEN);
          display.offset_y -= GetSystemMetrics(SM_YVIRTUALSCREEN);
          // The inner loop still enumerates through this candidate, so it may be moved away only
          // because the function returns at once.
          display.adapter = std::move(adapter_candidate);
          return true;
        }
      }
      return false;
    }

    // Reads the adapter, feature level and geometry from the display, so the output search and
    // device creation must both be done before it is called.
    void log_device(const display_base_t &display) {
      DXGI_ADAPTER_DESC desc;
      display.adapter->GetDesc(&desc);
      BOOST_LOG(info)
        << std::endl
        << "Device Description : " << adapter_text(desc.Description) << std::endl
        << "Device Vendor ID   : " << hex8(desc.VendorId) << std::endl
        << "Device Device ID   : " << hex8(desc.DeviceId) << std::endl
        << "Device Video Mem   : " << (desc.DedicatedVideoMemory >> mib_shift) << " MiB" << std::endl
        << "Device Sys Mem     : " << (desc.DedicatedSystemMemory >> mib_shift) << " MiB" << std::endl
        << "Share Sys Mem      : " << (desc.SharedSystemMemory >> mib_shift) << " MiB" << std::endl
        << "Feature Level      : " << hex8(static_cast<std::uint32_t>(display.feature_level)) << std::endl
        << "Capture size       : " << display.width << 'x' << display.height << std::endl
        << "Offset             : " << display.offset_x << 'x' << display.offset_y << std::endl
        << "Virtual Desktop    : " << display.desktop_width << 'x' << display.desktop_height;
    }

    // Has to run before the scheduling class is raised, which may depend on this privilege. Every
    // failure here is tolerated: capture still works at a lower priority.
    void enable_gpu_priority_privilege() {
      HANDLE token;
      if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        return;
      }
      TOKEN_PRIVILEGES privileges {};
      // The privilege's identifier is assigned per system, so it is looked up by name. If the
      // lookup fails, the token is left as it was.
      if (LookupPrivilegeValueA(nullptr, "SeIncreaseBasePriorityPrivilege", &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)) {
          BOOST_LOG(warning) << "Could not set privilege to increase GPU priority";
        }
      }
      CloseHandle(token);
    }

    /** Whether hardware-accelerated GPU scheduling is on for the adapter; false when it cannot be told. */
    bool hags_enabled(HMODULE gdi32, const LUID &adapter_luid) {
      // The entry points are resolved at run time, so a system lacking one of them gets the answer
      // false here instead of failing to load the program.
      auto open_adapter = reinterpret_cast<PFND3DKMT_OPENADAPTERFROMLUID>(GetProcAddress(gdi32, "D3DKMTOpenAdapterFromLuid"));
      auto query_adapter_info = reinterpret_cast<PFND3DKMT_QUERYADAPTERINFO>(GetProcAddress(gdi32, "D3DKMTQueryAdapterInfo"));
      auto close_adapter = reinterpret_cast<PFND3DKMT_CLOSEADAPTER>(GetProcAddress(gdi32, "D3DKMTCloseAdapter"));
      if (!open_adapter || !query_adapter_info || !close_adapter) {
        BOOST_LOG(error) << "Couldn't load d3dkmt functions from gdi32.dll to determine GPU HAGS status";
        return false;
      }
      D3DKMT_OPENADAPTERFROMLUID open {};
      open.AdapterLuid = adapter_luid;
      // These calls return an NTSTATUS, where a negative value is a failure.
      if (open_adapter(&open) < 0) {
        BOOST_LOG(error) << "D3DKMTOpenAdapterFromLuid() failed while trying to determine GPU HAGS status";
        return false;
      }
      D3DKMT_WDDM_2_7_CAPS caps {};
      D3DKMT_QUERYADAPTERINFO query {};
      query.hAdapter = open.hAdapter;
      query.Type = KMTQAITYPE_WDDM_2_7_CAPS;
      // The query writes its answer into `caps`, which therefore has to outlive the call and be
      // described by its exact size.
      query.pPrivateDriverData = &caps;
      query.PrivateDriverDataSize = sizeof(caps);
      auto enabled = false;
      if (query_adapter_info(&query) < 0) {
        BOOST_LOG(warning) << "D3DKMTQueryAdapterInfo() failed while trying to determine GPU HAGS status";
      }
      else {
        // Only bit 1 decides: a value of 0x3 counts as enabled, 0x1 does not.
        enabled = (caps.Value & 0x2) != 0;
      }
      // The adapter handle is closed whether or not the query succeeded. A failure to close is
      // logged but does not change the answer.
      D3DKMT_CLOSEADAPTER close {};
      close.hAdapter = open.hAdapter;
      if (close_adapter(&close) < 0) {
        BOOST_LOG(error) << "D3DKMTCloseAdapter() failed while trying to determine GPU HAGS status";
      }
      return enabled;
    }

    // Picks between two scheduling classes and applies one to the whole process, not just to this
    // display. Problems are logged or passed over, and initialisation goes on.
    void raise_gpu_scheduling_priority(const display_base_t &display) {
      // This takes no reference on the module, so there is nothing to free afterwards.
      auto gdi32 = GetModuleHandleA("GDI32");
      if (!gdi32) {
        return;
      }
      auto set_priority_class = reinterpret_cast<PFND3DKMT_SETPROCESSSCHEDULINGPRIORITYCLASS>(GetProcAddress(gdi32, "D3DKMTSetProcessSchedulingPriorityClass"));
      if (!set_priority_class) {
        BOOST_LOG(error) << "Couldn't load D3DKMTSetProcessSchedulingPriorityClass function from gdi32.dll to adjust GPU priority";
        return;
      }
      DXGI_ADAPTER_DESC desc;
      display.adapter->GetDesc(&desc);
      auto hags = hags_enabled(gdi32, desc.AdapterLuid);
      // With HAGS on NVIDIA, realtime priority can starve the encoder unless asked for.
      auto high = desc.VendorId == nvidia_vendor_id && hags && !config::video.nvenc_realtime_hags;
      auto priority = high ? D3DKMT_SCHEDULINGPRIORITYCLASS_HIGH : D3DKMT_SCHEDULINGPRIORITYCLASS_REALTIME;
      BOOST_LOG(info) << "Active GPU has HAGS " << (hags ? "enabled" : "disabled");
      BOOST_LOG(info) << "Using " << (high ? "high" : "realtime") << " GPU priority";
      if (set_priority_class(GetCurrentProcess(), priority) < 0) {
        BOOST_LOG(warning) << "Failed to adjust GPU priority. Please run application as administrator for optimal performance.";
      }
    }

    // Purely informative: an output without the newer interface is passed over silently, whereas
    // `read_output_desc1` warns, because its callers need the values.
    void log_output_colour(IDXGIOutput *output) {
      IDXGIOutput6 *output6_p;
      if (FAILED(output->QueryInterface(IID_IDXGIOutput6, reinterpret_cast<void **>(&output6_p)))) {
        return;
      }
      output6_t output6 {output6_p};
      DXGI_OUTPUT_DESC1 desc;
      output6->GetDesc1(&desc);
      BOOST_LOG(info)
        << std::endl
        << "Colorspace         : " << colorspace_to_string(desc.ColorSpace) << std::endl
        << "Bits Per Color     : " << desc.BitsPerColor << std::endl
        << "Red Primary        : [" << desc.RedPrimary[0] << ',' << desc.RedPrimary[1] << ']' << std::endl
        << "Green Primary      : [" << desc.GreenPrimary[0] << ',' << desc.GreenPrimary[1] << ']' << std::endl
        << "Blue Primary       : [" << desc.BluePrimary[0] << ',' << desc.BluePrimary[1] << ']' << std::endl
        << "White Point        : [" << desc.WhitePoint[0] << ',' << desc.WhitePoint[1] << ']' << std::endl
        << "Min Luminance      : " << desc.MinLuminance << " nits" << std::endl
        << "Max Luminance      : " << desc.MaxLuminance << " nits" << std::endl
        << "Max Full Luminance : " << desc.MaxFullFrameLuminance << " nits";
    }

    /** The output's colour description; false after a warning when it offers none. */
    bool read_output_desc1(IDXGIOutput *output, DXGI_OUTPUT_DESC1 &desc) {
      // On success the query adds a reference, which the wrapper below releases. `desc` is left
      // unwritten when the function returns false, so callers must test the result before reading
      // it.
      IDXGIOutput6 *output6_p;
      if (FAILED(output->QueryInterface(IID_IDXGIOutput6, reinterpret_cast<void **>(&output6_p)))) {
        BOOST_LOG(warning) << "Failed to query IDXGIOutput6 from the output";
        return false;
      }
      output6_t output6 {output6_p};
      output6->GetDesc1(&desc);
      return true;
    }

    // Indexed directly by the enumerator's value, so the order must follow the enumeration without
    // gaps: entry 87 is B8G8R8A8_UNORM and entry 115 the last. Inserting or dropping a name would
    // mislabel all that follow.
    constexpr std::array<const char *, 116> format_names {
      "DXGI_FORMAT_UNKNOWN", "DXGI_FORMAT_R32G32B32A32_TYPELESS", "DXGI_FORMAT_R32G32B32A32_FLOAT", "DXGI_FORMAT_R32G32B32A32_UINT",
      "DXGI_FORMAT_R32G32B32A32_SINT", "DXGI_FORMAT_R32G32B32_TYPELESS", "DXGI_FORMAT_R32G32B32_FLOAT", "DXGI_FORMAT_R32G32B32_UINT",
      "DXGI_FORMAT_R32G32B32_SINT", "DXGI_FORMAT_R16G16B16A16_TYPELESS", "DXGI_FORMAT_R16G16B16A16_FLOAT", "DXGI_FORMAT_R16G16B16A16_UNORM",
      "DXGI_FORMAT_R16G16B16A16_UINT", "DXGI_FORMAT_R16G16B16A16_SNORM", "DXGI_FORMAT_R16G16B16A16_SINT", "DXGI_FORMAT_R32G32_TYPELESS",
      "DXGI_FORMAT_R32G32_FLOAT", "DXGI_FORMAT_R32G32_UINT", "DXGI_FORMAT_R32G32_SINT", "DXGI_FORMAT_R32G8X24_TYPELESS",
      "DXGI_FORMAT_D32_FLOAT_S8X24_UINT", "DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS", "DXGI_FORMAT_X32_TYPELESS_G8X24_UINT", "DXGI_FORMAT_R10G10B10A2_TYPELESS",
      "DXGI_FORMAT_R10G10B10A2_UNORM", "DXGI_FORMAT_R10G10B10A2_UINT", "DXGI_FORMAT_R11G11B10_FLOAT", "DXGI_FORMAT_R8G8B8A8_TYPELESS",
      "DXGI_FORMAT_R8G8B8A8_UNORM", "DXGI_FORMAT_R8G8B8A8_UNORM_SRGB", "DXGI_FORMAT_R8G8B8A8_UINT", "DXGI_FORMAT_R8G8B8A8_SNORM",
      "DXGI_FORMAT_R8G8B8A8_SINT", "DXGI_FORMAT_R16G16_TYPELESS", "DXGI_FORMAT_R16G16_FLOAT", "DXGI_FORMAT_R16G16_UNORM",
      "DXGI_FORMAT_R16G16_UINT", "DXGI_FORMAT_R16G16_SNORM", "DXGI_FORMAT_R16G16_SINT", "DXGI_FORMAT_R32_TYPELESS",
      "DXGI_FORMAT_D32_FLOAT", "DXGI_FORMAT_R32_FLOAT", "DXGI_FORMAT_R32_UINT", "DXGI_FORMAT_R32_SINT",
      "DXGI_FORMAT_R24G8_TYPELESS", "DXGI_FORMAT_D24_UNORM_S8_UINT", "DXGI_FORMAT_R24_UNORM_X8_TYPELESS", "DXGI_FORMAT_X24_TYPELESS_G8_UINT",
      "DXGI_FORMAT_R8G8_TYPELESS", "DXGI_FORMAT_R8G8_UNORM", "DXGI_FORMAT_R8G8_UINT", "DXGI_FORMAT_R8G8_SNORM",
      "DXGI_FORMAT_R8G8_SINT", "DXGI_FORMAT_R16_TYPELESS", "DXGI_FORMAT_R16_FLOAT", "DXGI_FORMAT_D16_UNORM",
      "DXGI_FORMAT_R16_UNORM", "DXGI_FORMAT_R16_UINT", "DXGI_FORMAT_R16_SNORM", "DXGI_FORMAT_R16_SINT",
      "DXGI_FORMAT_R8_TYPELESS", "DXGI_FORMAT_R8_UNORM", "DXGI_FORMAT_R8_UINT", "DXGI_FORMAT_R8_SNORM",
      "DXGI_FORMAT_R8_SINT", "DXGI_FORMAT_A8_UNORM", "DXGI_FORMAT_R1_UNORM", "DXGI_FORMAT_R9G9B9E5_SHAREDEXP",
      "DXGI_FORMAT_R8G8_B8G8_UNORM", "DXGI_FORMAT_G8R8_G8B8_UNORM", "DXGI_FORMAT_BC1_TYPELESS", "DXGI_FORMAT_BC1_UNORM",
      "DXGI_FORMAT_BC1_UNORM_SRGB", "DXGI_FORMAT_BC2_TYPELESS", "DXGI_FORMAT_BC2_UNORM", "DXGI_FORMAT_BC2_UNORM_SRGB",
      "DXGI_FORMAT_BC3_TYPELESS", "DXGI_FORMAT_BC3_UNORM", "DXGI_FORMAT_BC3_UNORM_SRGB", "DXGI_FORMAT_BC4_TYPELESS",
      "DXGI_FORMAT_BC4_UNORM", "DXGI_FORMAT_BC4_SNORM", "DXGI_FORMAT_BC5_TYPELESS", "DXGI_FORMAT_BC5_UNORM",
      "DXGI_FORMAT_BC5_SNORM", "DXGI_FORMAT_B5G6R5_UNORM", "DXGI_FORMAT_B5G5R5A1_UNORM", "DXGI_FORMAT_B8G8R8A8_UNORM",
      "DXGI_FORMAT_B8G8R8X8_UNORM", "DXGI_FORMAT_R10G10B10_XR_BIAS_A2_UNORM", "DXGI_FORMAT_B8G8R8A8_TYPELESS", "DXGI_FORMAT_B8G8R8A8_UNORM_SRGB",
      "DXGI_FORMAT_B8G8R8X8_TYPELESS", "DXGI_FORMAT_B8G8R8X8_UNORM_SRGB", "DXGI_FORMAT_BC6H_TYPELESS", "DXGI_FORMAT_BC6H_UF16",
      "DXGI_FORMAT_BC6H_SF16", "DXGI_FORMAT_BC7_TYPELESS", "DXGI_FORMAT_BC7_UNORM", "DXGI_FORMAT_BC7_UNORM_SRGB",
      "DXGI_FORMAT_AYUV", "DXGI_FORMAT_Y410", "DXGI_FORMAT_Y416", "DXGI_FORMAT_NV12",
      "DXGI_FORMAT_P010", "DXGI_FORMAT_P016", "DXGI_FORMAT_420_OPAQUE", "DXGI_FORMAT_YUY2",
      "DXGI_FORMAT_Y210", "DXGI_FORMAT_Y216", "DXGI_FORMAT_NV11", "DXGI_FORMAT_AI44",
      "DXGI_FORMAT_IA44", "DXGI_FORMAT_P8", "DXGI_FORMAT_A8P8", "DXGI_FORMAT_B4G4R4A4_UNORM",
    };

    // Indexed by value like the format names, from 0 to 24; entry 12 is the colour space that
    // `hdr_active` looks for.
    constexpr std::array<const char *, 25> colorspace_names {
      "DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709", "DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709",
      "DXGI_COLOR_SPACE_RGB_STUDIO_G22_NONE_P709", "DXGI_COLOR_SPACE_RGB_STUDIO_G22_NONE_P2020",
      "DXGI_COLOR_SPACE_RESERVED", "DXGI_COLOR_SPACE_YCBCR_FULL_G22_NONE_P709_X601",
      "DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601", "DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601",
      "DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709", "DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709",
      "DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020", "DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020",
      "DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020", "DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_LEFT_P2020",
      "DXGI_COLOR_SPACE_RGB_STUDIO_G2084_NONE_P2020", "DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_TOPLEFT_P2020",
      "DXGI_COLOR_SPACE_YCBCR_STUDIO_G2084_TOPLEFT_P2020", "DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P2020",
      "DXGI_COLOR_SPACE_YCBCR_STUDIO_GHLG_TOPLEFT_P2020", "DXGI_COLOR_SPACE_YCBCR_FULL_GHLG_TOPLEFT_P2020",
      "DXGI_COLOR_SPACE_RGB_STUDIO_G24_NONE_P709", "DXGI_COLOR_SPACE_RGB_STUDIO_G24_NONE_P2020",
      "DXGI_COLOR_SPACE_YCBCR_STUDIO_G24_LEFT_P709", "DXGI_COLOR_SPACE_YCBCR_STUDIO_G24_LEFT_P2020",
      "DXGI_COLOR_SPACE_YCBCR_STUDIO_G24_TOPLEFT_P2020",
    };
  }  // namespace

  // The constructor cannot report a failed timer, so `init` checks it and fails there.
  display_base_t::display_base_t():
      timer {make_precise_timer()} {
  }

  display_base_t::~display_base_t() {
    // The timer goes first, then the device context, device, output,
    // adapter and factory (members are destroyed in reverse order).
    timer.reset();
  }

  // Each step relies on the ones before it: the factory feeds the output search, the adapter found
  // there gets the device, and the device takes the priority settings. On -1 the members set so
  // far stay filled and are released by the destructor.
  int display_base_t::init(const ::video::config_t &config, const std::string &display_name) {
    // This comes first because a process that is not DPI aware is given scaled screen sizes by the
    // metrics below, and because the query hook should be in place before DXGI enumerates
    // adapters.
    process_display_setup();

    desktop_width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    desktop_height = GetSystemMetrics(SM_CYVIRTUALSCREEN);

    IDXGIFactory1 *factory_p;
    auto status = CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory_p));
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create DXGIFactory1 [" << hex8(status) << ']';
      return -1;
    }
    // The search below enumerates through this member, so it must be set by now.
    factory.reset(factory_p);

    // The adapter comes from the configuration and the output from the caller; either may be empty
    // to accept the first that fits.
    auto adapter_name = utf8_to_wide(config::video.adapter_name);
    auto output_name = utf8_to_wide(display_name);
    if (!find_output(*this, adapter_name, output_name)) {
      // The displays may be asleep; wake them once and look again.
      SetThreadExecutionState(ES_DISPLAY_REQUIRED);
      // Blocks the caller for half a second, giving the displays time to attach before the only
      // other search.
      Sleep(wake_displays_sleep_ms);
      if (!find_output(*this, adapter_name, output_name)) {
        BOOST_LOG(error) << "Failed to locate an output device";
        return -1;
      }
    }

    IDXGIAdapter *adapter_p;
    if (FAILED(adapter->QueryInterface(IID_IDXGIAdapter, reinterpret_cast<void **>(&adapter_p)))) {
      BOOST_LOG(error) << "Failed to query IDXGIAdapter interface";
      return -1;
    }
    com_ptr<IDXGIAdapter> plain_adapter {adapter_p};
    ID3D11Device *device_p;
    ID3D11DeviceContext *context_p;
    // This is the device that capture keeps; those made during the output search were thrown away
    // after their test. The feature level is stored at the same time, for the log that follows.
    status = create_device(plain_adapter.get(), &device_p, &feature_level, &context_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create D3D11 device [" << hex8(status) << ']';
      return -1;
    }
    device.reset(device_p);
    device_ctx.reset(context_p);

    log_device(*this);
    // The privilege goes first so that the priority request after it can benefit.
    enable_gpu_priority_privilege();
    raise_gpu_scheduling_priority(*this);

    IDXGIDevice *dxgi_device_p;
    status = device->QueryInterface(IID_IDXGIDevice, reinterpret_cast<void **>(&dxgi_device_p));
    // Lacking the interface ends initialisation, while a refused priority further down costs only
    // a warning, since capture can run without it.
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Failed to query DXGI interface from device [" << hex8(status) << ']';
      return -1;
    }
    dxgi_device_t dxgi_device {dxgi_device_p};
    // 7 is the top of the range, which runs from -7 to 7.
    if (FAILED(dxgi_device->SetGPUThreadPriority(7))) {
      BOOST_LOG(warning) << "Failed to increase capture GPU thread priority. Please run application as administrator for optimal performance.";
    }

    IDXGIDevice1 *dxgi_device1_p;
    status = device->QueryInterface(IID_IDXGIDevice1, reinterpret_cast<void **>(&dxgi_device1_p));
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to query DXGI interface from device [" << hex8(status) << ']';
      return -1;
    }
    dxgi_device1_t dxgi_device1 {dxgi_device1_p};
    // Lets only one frame queue up for rendering, which keeps latency down; a refusal is not
    // fatal.
    status = dxgi_device1->SetMaximumFrameLatency(1);
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Failed to set maximum frame latency [" << hex8(status) << ']';
    }

    // Both forms of the client's rate are kept: the whole number as given, and a fraction that
    // stays 0/0 when the finer value is absent.
    client_fps = config.framerate;
    client_fps_exact = client_fps_exact_from(config.framerateX100);

    log_output_colour(output.get());

    if (!timer || !timer->is_valid()) {
      BOOST_LOG(error) << "Uninitialized high precision timer";
      return -1;
    }
    return 0;
  }

  // The description is read only if the query succeeded, so an output that cannot report its
  // colour space counts as not HDR. HDR here means exactly the PQ curve with BT.2020 primaries.
  bool display_base_t::hdr_active() {
    DXGI_OUTPUT_DESC1 desc;
    return read_output_desc1(output.get(), desc) && desc.ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  }

  bool display_base_t::read_hdr_metadata(hdr_metadata_t &metadata) {
    // Clearing first means that a caller sees zeros, not leftovers, when the function returns
    // false.
    std::memset(&metadata, 0, sizeof(metadata));
    DXGI_OUTPUT_DESC1 desc;
    if (!read_output_desc1(output.get(), desc)) {
      return false;
    }
    // The stream always carries BT.2020 primaries with the D65 white point.
    metadata.display_primaries[0] = {35400, 14600};
    // Coordinates are in steps of 1/50000, ordered red, green, blue. This green is 8500 / 50000 =
    // 0.17 and 39850 / 50000 = 0.797.
    metadata.display_primaries[1] = {8500, 39850};
    metadata.display_primaries[2] = {6550, 2300};
    metadata.white_point = {15635, 16450};
    // The two maxima are in whole nits with the fraction cut off.
    metadata.max_display_luminance = static_cast<std::uint16_t>(desc.MaxLuminance);
    // The minimum is in steps of 1/10000 nit, so 0.5 nits becomes 5000 and 16 bits reach up to
    // 6.5535 nits.
    metadata.min_display_luminance = static_cast<std::uint16_t>(desc.MinLuminance * 10000);
    metadata.max_full_frame_luminance = static_cast<std::uint16_t>(desc.MaxFullFrameLuminance);
    return true;
  }

  // Turns a rate times 100 into a fraction, restoring the 1001-based broadcast rates that two
  // decimals can only approximate. Pacing from the rounded value would slowly drift away from the
  // real rate.
  rational_t client_fps_exact_from(std::int32_t framerate_x100) {
    if (framerate_x100 <= 0) {
      return {};
    }
    // Catches 29.97 and its multiples: 5994 / 2997 = 2 gives 60000/1001, and 11988 gives
    // 120000/1001.
    if (framerate_x100 % 2997 == 0) {
      return {static_cast<std::uint32_t>(framerate_x100 / 2997 * 30000), 1001};
    }
    // 23.976 is not a multiple of 29.97 and may arrive cut to 23.97 or rounded to 23.98, so both
    // spellings are accepted.
    if (framerate_x100 == 2397 || framerate_x100 == 2398) {
      return {24000, 1001};
    }
    // Other rates become the nearest fraction within the given bound: 6000 gives 60/1 and 5950
    // gives 119/2.
    auto approximation = av_d2q(framerate_x100 / 100.0, 1 << 26);
    return {static_cast<std::uint32_t>(approximation.num), static_cast<std::uint32_t>(approximation.den)};
  }

  // Changes the state of the whole process and runs at every `init`. Results are ignored
  // throughout, since a repeat finds the work already done and a failure still leaves capture
  // worth trying.
  void process_display_setup() {
    if (auto user32 = LoadLibraryA("user32.dll")) {
      using set_context_fn = BOOL(WINAPI *)(DPI_AWARENESS_CONTEXT);
      // Looked up by name because older Windows releases do not export it; there the process keeps
      // its present awareness.
      auto set_context = reinterpret_cast<set_context_fn>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"));
      if (set_context) {
        set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
      }
      FreeLibrary(user32);
    }
    // Hybrid-GPU laptops would otherwise steer the process to one GPU and
    // leave the other's outputs uncapturable. Repeats report "already done".
    MH_Initialize();
    // Initialise, create and enable must come in this order. The last argument is null because the
    // detour answers by itself and never calls the original function.
    MH_CreateHookApi(LV_WIDE("win32u.dll"), "NtGdiDdDDIGetCachedHybridQueryValue", reinterpret_cast<LPVOID>(&hybrid_query_value_detour), nullptr);
    // Enables every hook created through MinHook in this process, not only the one above.
    MH_EnableHook(MH_ALL_HOOKS);
  }

  // Runs in place of the system function, so its signature and calling convention must match what
  // that function's callers expect.
  LONG WINAPI hybrid_query_value_detour(std::uint32_t *gpu_preference) {
    if (!gpu_preference) {
      return status_invalid_parameter;
    }
    *gpu_preference = D3DKMT_GPU_PREFERENCE_STATE_UNSPECIFIED;
    return 0;
  }

  // Proves the point by really duplicating the output on a throwaway device; all that it creates
  // is released before it returns.
  bool test_dxgi_duplication(adapter_t &adapter, output_t &output, bool enumeration_only) {
    ID3D11Device *device_p;
    auto status = create_device(adapter.get(), &device_p, nullptr, nullptr);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create D3D11 device for DD test [" << hex8(status) << ']';
      return false;
    }
    device_t test_device {device_p};
    IDXGIOutput1 *output1_p;
    if (FAILED(output->QueryInterface(IID_IDXGIOutput1, reinterpret_cast<void **>(&output1_p)))) {
      BOOST_LOG(error) << "Failed to query IDXGIOutput1 from the output";
      return false;
    }
    output1_t output1 {output1_p};
    // At most two attempts, as a refusal can be temporary, for example while the desktop is
    // switching.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!enumeration_only) {
        // Duplication needs the thread to be on the desktop that currently receives input, which
        // may have changed since the last attempt. A mere enumeration leaves the thread's desktop
        // alone.
        sync_thread_to_input_desktop();
      }
      IDXGIOutputDuplication *dup_p;
      status = output1->DuplicateOutput(test_device.get(), &dup_p);
      if (SUCCEEDED(status)) {
        // Released at once so that the test does not hold the output when the real duplication is
        // opened.
        dup_p->Release();
        return true;
      }
      // Without the desktop switch above, a second attempt would most likely be denied too, so
      // enumeration skips the wait. Other errors are still retried.
      if (status == E_ACCESSDENIED && enumeration_only) {
        break;
      }
      Sleep(duplication_retry_sleep_ms);
    }
    BOOST_LOG(error) << "DuplicateOutput() test failed [" << hex8(status) << ']';
    return false;
  }

  const char *dxgi_format_to_string(DXGI_FORMAT format) {
    // Converting to unsigned turns a negative value into a huge one, so a single comparison covers
    // both ends of the table.
    auto index = static_cast<std::uint32_t>(format);
    return index < format_names.size() ? format_names[index] : "UNKNOWN";
  }

  const char *colorspace_to_string(DXGI_COLOR_SPACE_TYPE type) {
    auto index = static_cast<std::uint32_t>(type);
    return index < colorspace_names.size() ? colorspace_names[index] : "UNKNOWN";
  }

  // The contents are fixed at creation, so a changed value needs a new buffer. Direct3D wants the
  // size of a constant buffer to be a multiple of 16, which callers must ensure.
  buf_t make_buffer(ID3D11Device *device, const void *value, std::uint32_t size) {
    D3D11_BUFFER_DESC desc {};
    desc.ByteWidth = size;
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    D3D11_SUBRESOURCE_DATA initial {};
    // The data is copied during the creation call, so `value` need not live any longer than that.
    initial.pSysMem = value;
    ID3D11Buffer *buffer_p;
    auto status = device->CreateBuffer(&desc, &initial, &buffer_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create buffer: [" << hex8(status) << ']';
      return nullptr;
    }
    return buf_t {buffer_p};
  }
}  // namespace platf::dxgi
