/**
 * @file src/platform/windows/capture/codec_gate.cpp
 * @brief Which encoders the capture adapter can serve: its vendor's own, and
 *        on AMD AV1 and HDR only with a new enough AMF runtime.
 */
#include "src/platform/windows/capture/display.h"
#include "src/platform/windows/capture/dxgi_constants.h"

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/file/wide.h"

namespace platf::dxgi {
  namespace {
    // The encoder's name must end in the suffix that belongs to the adapter's vendor, and for AMD
    // the installed AMF runtime is then loaded and asked its version. Only a known mismatch
    // refuses an encoder: an unknown vendor, or a runtime that can't be loaded or queried, is let
    // through with a warning.
    constexpr UINT qualcomm_vendor_id = 0x5143;
    constexpr UINT qualcomm_acpi_vendor_id = 0x4D4F4351;

    /** The last AMF version without AV1 encoding (1.4.29.65535). */
    constexpr std::uint64_t amf_last_without_av1 = 0x10004001DFFFFull;
    /** The first AMF version with HEVC Main10 encoding (1.4.23.0). */
    constexpr std::uint64_t amf_first_with_hdr = 0x1000400170000ull;

    constexpr int video_format_h264 = 0;
    constexpr int video_format_av1 = 2;

    // The size test comes first because the unsigned subtraction would wrap for a name shorter
    // than the suffix, such as "mf" against "_amf".
    bool ends_with(std::string_view name, std::string_view suffix) {
      return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    }

    std::string amf_version_text(std::uint64_t version) {
      return std::to_string(version >> 48) + '.' + std::to_string((version >> 32) & 0xFFFF) + '.' + std::to_string((version >> 16) & 0xFFFF) + '.' + std::to_string(version & 0xFFFF);
    }

    /** Unloads the AMF runtime when the check is done. */
    class loaded_library_t {
    public:
      explicit loaded_library_t(HMODULE module):
          module_ {module} {
      }

      ~loaded_library_t() {
        if (module_) {
          FreeLibrary(module_);
        }
      }

      // A copy would free the same module twice.
      loaded_library_t(const loaded_library_t &) = delete;
      loaded_library_t &operator=(const loaded_library_t &) = delete;

      HMODULE get() const {
        return module_;
      }

    private:
      HMODULE module_;
    };

    bool amf_supports(const ::video::config_t &config) {
      loaded_library_t amf {LoadLibraryW(LV_WIDE("amfrt64.dll"))};
      if (!amf.get()) {
        BOOST_LOG(warning) << "Detected AMD GPU but AMF failed to load";
        return true;
      }
      using query_version_fn = int (*)(std::uint64_t *);
      // The pointer is valid only while `amf` keeps the library loaded, so it must not outlive
      // this call.
      auto query_version = reinterpret_cast<query_version_fn>(GetProcAddress(amf.get(), "AMFQueryVersion"));
      if (!query_version) {
        BOOST_LOG(warning) << "AMF DLL missing export: AMFQueryVersion";
        return true;
      }
      std::uint64_t version = 0;
      auto result = query_version(&version);
      if (result != 0) {
        BOOST_LOG(warning) << "AMFQueryVersion() failed: " << result;
        return true;
      }
      if (config.videoFormat == video_format_av1 && version <= amf_last_without_av1) {
        BOOST_LOG(warning) << "AV1 encoding is disabled on AMF version " << amf_version_text(version);
        BOOST_LOG(warning) << "If your AMD GPU supports AV1 encoding, update your graphics drivers!";
        return false;
      }
      if (config.dynamicRange && version < amf_first_with_hdr) {
        BOOST_LOG(warning) << "HDR encoding is disabled on AMF version " << amf_version_text(version);
        BOOST_LOG(warning) << "If your AMD GPU supports HEVC Main10 encoding, update your graphics drivers!";
        return false;
      }
      return true;
    }
  }  // namespace

  bool adapter_supports_codec(IDXGIAdapter *adapter, std::string_view name, const ::video::config_t &config) {
    DXGI_ADAPTER_DESC desc;
    adapter->GetDesc(&desc);
    switch (desc.VendorId) {
      case amd_vendor_id:
        // The suffix is tested first, so the runtime isn't loaded for another vendor's encoder.
        return ends_with(name, "_amf") && amf_supports(config);
      case nvidia_vendor_id:
        return ends_with(name, "_nvenc");
      case intel_vendor_id:
        if (!ends_with(name, "_qsv")) {
          return false;
        }
        // Intel encodes 4:4:4 only as HEVC.
        if (config.chromaSamplingType == 1) {
          return config.videoFormat != video_format_h264 && config.videoFormat != video_format_av1;
        }
        return true;
      case qualcomm_vendor_id:
      case qualcomm_acpi_vendor_id:
        return ends_with(name, "_mf");
      default:
        // The first two characters of the hex text, its "0x", are cut off.
        BOOST_LOG(warning) << "Unknown GPU vendor ID: " << util::hex(desc.VendorId).substr(2);
        return true;
    }
  }
}  // namespace platf::dxgi
