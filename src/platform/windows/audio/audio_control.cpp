/**
 * @file src/platform/windows/audio/audio_control.cpp
 * @brief Default sink switching, the virtual device's format and driver,
 *        sink information, and the platform start-up.
 */
#include "src/platform/windows/audio/audio_control.h"

#include <array>

#include <combaseapi.h>
#include <functiondiscoverykeys_devpkey.h>
#include <windef.h>

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/common.h"
#include "src/platform/windows/capture/shaders.h"
#include "src/platform/windows/system/misc.h"
#include "src/platform/windows/file/wide.h"

namespace platf::audio {
  namespace {
    // Switches the Windows default render device, prepares the virtual speaker's sample format and
    // reports sinks, all through two COM interfaces that `init` must obtain before any other
    // method runs. A sink name is turned into an endpoint id, either by parsing a virtual sink
    // name or by searching the active endpoints, and that id is then made the default for the
    // three roles. Start-up uses the same search to move the default off the virtual speakers and,
    // when configured, to install their driver. The mutex guards only the remembered sink name,
    // not the COM calls.
    constexpr HRESULT element_not_found = static_cast<HRESULT>(0x80070490);
    constexpr std::array roles {eConsole, eMultimedia, eCommunications};

    /** The endpoint's text property, or nothing when absent or unreadable. */
    std::optional<wide_string> text_property(IPropertyStore *store, const PROPERTYKEY &key) {
      prop_variant_t property;
      // The type must be checked before `pwszVal` is read, because the value is a union and
      // another type would leave unrelated bits there.
      if (FAILED(store->GetValue(key, &property.value)) || property.value.vt != VT_LPWSTR || !property.value.pwszVal) {
        return std::nullopt;
      }
      return wide_string {property.value.pwszVal};
    }

    /** An endpoint's values for each match field; absent ones never match. */
    struct endpoint_values_t {
      // Always filled, unlike the three names, so a device whose names are unreadable can still be
      // matched by id.
      wide_string id;
      std::optional<wide_string> friendly_name;
      std::optional<wide_string> interface_name;
      std::optional<wide_string> description;

      const std::optional<wide_string> *value_of(endpoint_field_e field) const {
        switch (field) {
          case endpoint_field_e::endpoint_id:
            // The id is not optional and has no field to point to here; `matches` compares it
            // before calling this.
            return nullptr;
          case endpoint_field_e::friendly_name:
            return &friendly_name;
          case endpoint_field_e::interface_name:
            return &interface_name;
          case endpoint_field_e::description:
            return &description;
        }
        return nullptr;
      }

      bool matches(const std::pair<endpoint_field_e, wide_string> &entry) const {
        if (entry.first == endpoint_field_e::endpoint_id) {
          return entry.second == id;
        }
        const auto *value = value_of(entry.first);
        // Three steps guard the comparison: the field has a slot, the slot holds a text, and the
        // texts are equal.
        return value && *value && **value == entry.second;
      }
    };

    /** Nothing when the endpoint's id cannot be read; names that cannot be read stay absent. */
    std::optional<endpoint_values_t> read_endpoint(IMMDevice *device) {
      auto id = endpoint_id(device);
      if (!id) {
        return std::nullopt;
      }
      endpoint_values_t values {std::move(*id), {}, {}, {}};
      IPropertyStore *raw_store = nullptr;
      if (FAILED(device->OpenPropertyStore(STGM_READ, &raw_store))) {
        // Without a property store the endpoint is still returned with its id alone, so matching
        // by id goes on working.
        return values;
      }
      com_ptr<IPropertyStore> store {raw_store};
      values.friendly_name = text_property(store.get(), PKEY_Device_FriendlyName);
      values.interface_name = text_property(store.get(), PKEY_DeviceInterface_FriendlyName);
      values.description = text_property(store.get(), PKEY_Device_DeviceDesc);
      return values;
    }

    /** Valid bits of the default device's own format; 32 when it cannot be read. */
    WORD default_device_bit_depth(IMMDeviceEnumerator *enumerator) {
      auto device = default_device(enumerator);
      if (!device) {
        return 32;
      }
      IPropertyStore *raw_store = nullptr;
      if (FAILED(device->OpenPropertyStore(STGM_READ, &raw_store))) {
        return 32;
      }
      com_ptr<IPropertyStore> store {raw_store};
      prop_variant_t property;
      // The blob must be large enough for the extensible structure before the cast below; a
      // shorter plain WAVEFORMATEX would be read past its end. Such a blob gives the fallback of
      // 32.
      if (FAILED(store->GetValue(PKEY_AudioEngine_DeviceFormat, &property.value)) || property.value.vt != VT_BLOB ||
          property.value.blob.cbSize < sizeof(WAVEFORMATEXTENSIBLE) || !property.value.blob.pBlobData) {
        return 32;
      }
      const auto *format = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(property.value.blob.pBlobData);
      if (format->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) {
        return 32;
      }
      // Valid bits can be fewer than the container's bits: 24-bit samples stored in 32-bit
      // containers give 24 here, and the virtual device is then matched on 24.
      const WORD bit_depth = format->Samples.wValidBitsPerSample;
      BOOST_LOG(info) << "Virtual audio device will use " << bit_depth << "-bit to match default device";
      return bit_depth;
    }

    using install_driver_fn = BOOL(WINAPI *)(HWND, LPCWSTR, DWORD, PBOOL);

    // Missing driver files are logged at info level because a machine without Steam is an ordinary
    // case; the other errors are warnings.
    void log_install_failure(DWORD error) {
      switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
          BOOST_LOG(info) << "Steam audio drivers not found. This is expected if you don't have Steam installed.";
          return;
        case ERROR_ACCESS_DENIED:
          BOOST_LOG(warning) << "Administrator privileges are required to install Steam Streaming Speakers";
          return;
        default:
          BOOST_LOG(warning) << "Failed to install Steam audio drivers: " << error;
      }
    }
  }  // namespace

  co_init_t::~co_init_t() {
    // COM counts initialisation per thread, so the guard has to be destroyed on the thread that
    // called `CoInitializeEx`.
    CoUninitialize();
  }

  // Returns 0 when both interfaces are held and -1 otherwise. The calling thread must have COM
  // initialised. After a failure the object must not be used, since the other methods dereference
  // both pointers without checking them.
  int audio_control_t::init() {
    void *policy_config = nullptr;
    auto status = CoCreateInstance(CLSID_CPolicyConfigClient, nullptr, CLSCTX_ALL, IID_IPolicyConfig, &policy_config);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't create audio policy config: [" << hresult_text(status) << "]";
      return -1;
    }
    _policy_config.reset(static_cast<IPolicyConfig *>(policy_config));

    void *enumerator = nullptr;
    status = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &enumerator);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't create Device Enumerator: [" << hresult_text(status) << "]";
      return -1;
    }
    _enumerator.reset(static_cast<IMMDeviceEnumerator *>(enumerator));
    return 0;
  }

  // Returns 0 on success, -1 when the name resolves to no usable endpoint, or the number of roles
  // that failed, 1 to 3. For a virtual sink, the device format has already been changed before the
  // default is switched.
  int audio_control_t::set_sink(const std::string &sink) {
    const auto endpoint = match_virtual_sink_format(sink);
    if (!endpoint) {
      return -1;
    }
    const int failures = set_default_for_all_roles(*endpoint, sink);
    if (failures == 0) {
      // The name is remembered only when every role was switched; after a partial failure
      // `current_sink` still gives the previous name. The lock covers just this assignment.
      std::lock_guard lock {_current_sink_mutex};
      _current_sink = sink;
    }
    return failures;
  }

  std::string audio_control_t::current_sink() const {
    std::lock_guard lock {_current_sink_mutex};
    return _current_sink;
  }

  // Tries every role even after a failure, without undoing earlier ones: if only eCommunications
  // is refused, the other two stay switched and the result is 1.
  int audio_control_t::set_default_for_all_roles(const wide_string &endpoint_id, const std::string &sink) {
    int failures = 0;
    for (auto role : roles) {
      const auto status = _policy_config->SetDefaultEndpoint(endpoint_id.c_str(), role);
      if (SUCCEEDED(status)) {
        continue;
      }
      ++failures;
      if (status == element_not_found || status == E_INVALIDARG) {
        BOOST_LOG(warning) << "Audio sink not found: " << sink;
      } else {
        BOOST_LOG(warning) << "Couldn't set [" << sink << "] to role [" << static_cast<int>(role) << "]: " << hresult_text(status);
      }
    }
    return failures;
  }

  // Used to put back a default that was read earlier. It ignores failures and leaves
  // `_current_sink` alone, so that name keeps meaning the last sink chosen through `set_sink`.
  void audio_control_t::set_default_quietly(const wide_string &endpoint_id) {
    for (auto role : roles) {
      _policy_config->SetDefaultEndpoint(endpoint_id.c_str(), role);
    }
  }

  // Resolves a sink name to an endpoint id. For a virtual sink this also changes the device's
  // format, so it is not a pure lookup.
  std::optional<wide_string> audio_control_t::match_virtual_sink_format(const std::string &sink) {
    if (sink.empty()) {
      return std::nullopt;
    }
    if (auto virtual_sink = parse_virtual_sink(sink)) {
      // The depth comes from whatever device is the default now, so it must be read before
      // `set_sink` switches the default.
      const WORD bit_depth = default_device_bit_depth(_enumerator.get());
      for (auto format : virtual_sink->layout.device_formats) {
        // Only formats of exactly that depth are tried, in list order, until the device accepts
        // one. With a 24-bit default, 16-bit and 32-bit entries are skipped; if no 24-bit entry is
        // accepted, the result is nothing.
        if (format.Samples.wValidBitsPerSample != bit_depth) {
          continue;
        }
        if (SUCCEEDED(_policy_config->SetDeviceFormat(virtual_sink->endpoint_id.c_str(), &format.Format, nullptr))) {
          BOOST_LOG(info) << "Changed virtual audio sink format to " << logging::in_brackets(describe_waveformat(format));
          return virtual_sink->endpoint_id;
        }
      }
      BOOST_LOG(error) << "Couldn't set virtual audio sink waveformat";
      return std::nullopt;
    }
    if (auto found = find_device_id(match_by_any_name(utf8_to_wide(sink)))) {
      return std::move(found->second);
    }
    BOOST_LOG(error) << "Couldn't find audio sink " << sink;
    return std::nullopt;
  }

  // Searches active render endpoints only and changes no format, unlike
  // `match_virtual_sink_format`.
  bool audio_control_t::is_sink_available(const std::string &sink) {
    return find_device_id(match_by_any_name(utf8_to_wide(sink))).has_value();
  }

  // Returns the matched field and the endpoint id. The order of `match_list` is the priority, not
  // the order in which Windows lists the devices.
  std::optional<std::pair<endpoint_field_e, wide_string>> audio_control_t::find_device_id(const match_list_t &match_list) {
    if (match_list.empty()) {
      return std::nullopt;
    }
    IMMDeviceCollection *raw_collection = nullptr;
    const auto status = _enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &raw_collection);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't enumerate: [" << hresult_text(status) << "]";
      return std::nullopt;
    }
    com_ptr<IMMDeviceCollection> collection {raw_collection};
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) {
      return std::nullopt;
    }

    // One slot per match entry; an empty text means that nothing has matched it yet.
    std::vector<wide_string> found_ids(match_list.size());
    for (UINT index = 0; index < count; ++index) {
      IMMDevice *raw_device = nullptr;
      if (FAILED(collection->Item(index, &raw_device))) {
        continue;
      }
      com_ptr<IMMDevice> device {raw_device};
      const auto values = read_endpoint(device.get());
      if (!values) {
        continue;
      }
      for (std::size_t entry = 0; entry < match_list.size(); ++entry) {
        // The first device that fits an entry keeps the slot, so later duplicates of the same name
        // do not replace it.
        if (found_ids[entry].empty() && values->matches(match_list[entry])) {
          found_ids[entry] = values->id;
        }
      }
    }
    // Slots are examined only after all devices were seen. If entry 1 matched device 0 and entry 0
    // matched device 2, device 2 is returned.
    for (std::size_t entry = 0; entry < match_list.size(); ++entry) {
      if (!found_ids[entry].empty()) {
        return std::pair {match_list[entry].first, std::move(found_ids[entry])};
      }
    }
    return std::nullopt;
  }

  // Returns nothing when there is no default device. An unreadable default id or a missing virtual
  // device merely leaves that part of the result unset.
  std::optional<sink_info_t> audio_control_t::sink_info() {
    auto device = default_device(_enumerator.get());
    if (!device) {
      return std::nullopt;
    }
    sink_info_t info;
    if (auto id = endpoint_id(device.get())) {
      info.default_sink = wide_to_utf8(*id);
    }

    const auto &configured = config::audio.virtual_sink;
    // A configured name replaces the built-in search for the virtual speakers entirely; there is
    // no fallback to it when the name is not found.
    const auto match_list = configured.empty() ? match_virtual_speakers() : match_by_any_name(utf8_to_wide(configured));
    if (auto found = find_device_id(match_list)) {
      const auto id = wide_to_utf8(found->second);
      // All three names point to the same endpoint and differ only in the layout name between the
      // prefix and the id. `match_virtual_sink_format` takes such names apart again to select the
      // layout's formats.
      info.virtual_sinks = sink_info_t::virtual_sinks_t {
        "virtual-" + layouts[0].name + id,
        "virtual-" + layouts[1].name + id,
        "virtual-" + layouts[2].name + id,
      };
    } else if (!configured.empty()) {
      BOOST_LOG(warning) << "Couldn't find the specified virtual audio sink " << configured;
    }
    return info;
  }

  // Acts only when the virtual speakers are the current default. Hiding them forces Windows to
  // choose another device, which is then made the default explicitly.
  void audio_control_t::reset_default_device() {
    const auto virtual_device = find_device_id(match_virtual_speakers());
    if (!virtual_device) {
      return;
    }
    const auto &virtual_id = virtual_device->second;
    {
      auto device = default_device(_enumerator.get());
      // An unreadable id compares unequal to the virtual id, so the device is left untouched in
      // that case too.
      if (!device || endpoint_id(device.get()) != virtual_id) {
        return;
      }
    }

    auto status = _policy_config->SetEndpointVisibility(virtual_id.c_str(), FALSE);
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Failed to disable Steam audio device: " << hresult_text(status).substr(2);
      return;
    }
    // Windows has now picked another default (or none).
    auto replacement = default_device(_enumerator.get());
    // The replacement has to be read before this call, because Windows may return to the virtual
    // device once it is visible again.
    status = _policy_config->SetEndpointVisibility(virtual_id.c_str(), TRUE);
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Failed to enable Steam audio device: " << hresult_text(status).substr(2);
      return;
    }
    if (!replacement) {
      return;
    }
    if (auto replacement_id = endpoint_id(replacement.get())) {
      set_default_quietly(*replacement_id);
      BOOST_LOG(info) << "Successfully reset default audio device";
    }
  }

  void audio_control_t::install_virtual_speakers_driver() {
    // The search is limited to the system folder, so a file of the same name elsewhere is not
    // loaded.
    HMODULE newdev = LoadLibraryExW(LV_WIDE("newdev.dll"), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!newdev) {
      BOOST_LOG(error) << "newdev.dll failed to load";
      return;
    }
    auto install_driver = reinterpret_cast<install_driver_fn>(GetProcAddress(newdev, "DiInstallDriverW"));
    if (!install_driver) {
      BOOST_LOG(error) << "DiInstallDriverW() is missing";
      FreeLibrary(newdev);
      return;
    }

    // Read before the installation, since the new endpoint may become the default as soon as it
    // appears.
    std::optional<wide_string> old_default;
    if (auto device = default_device(_enumerator.get())) {
      old_default = endpoint_id(device.get());
    }

    WCHAR driver_path[MAX_PATH] {};
    ExpandEnvironmentStringsW(LV_WIDE("%CommonProgramFiles(x86)%\\Steam\\drivers\\Windows10\\x64\\SteamStreamingSpeakers.inf"), driver_path, MAX_PATH);
    if (install_driver(nullptr, driver_path, 0, nullptr)) {
      BOOST_LOG(info) << "Successfully installed Steam Streaming Speakers";
      // Give Windows time to bring the new endpoint up before the old
      // default is put back over it.
      Sleep(5000);
      if (old_default) {
        set_default_quietly(*old_default);
      }
    } else {
      // The error code is read straight after the failed call; `FreeLibrary` below could overwrite
      // it.
      log_install_failure(GetLastError());
    }
    FreeLibrary(newdev);
  }
}  // namespace platf::audio

namespace platf {
  // The calling thread needs COM initialised. Returns null only when `init` fails; a failed driver
  // installation still yields a usable control. A successful installation holds the caller for at
  // least five seconds.
  std::unique_ptr<platf::audio_control_t> make_audio_control() {
    auto control = std::make_unique<audio::audio_control_t>();
    if (control->init() != 0) {
      return nullptr;
    }
    if (config::audio.install_steam_audio_drivers && !control->find_device_id(audio::match_virtual_speakers())) {
      control->install_virtual_speakers_driver();
    }
    return control;
  }

  std::unique_ptr<deinit_t> init() {
    // Runs before COM is initialised, so failing here leaves nothing to undo.
    if (dxgi::init() != 0) {
      return nullptr;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY);
    auto guard = std::make_unique<audio::co_init_t>();
    {
      // The inner scope releases the control's COM interfaces before the guard is handed out, so
      // none outlives `CoUninitialize`. An audio failure here does not fail the start-up.
      audio::audio_control_t control;
      if (control.init() == 0) {
        control.reset_default_device();
      }
    }
    return guard;
  }
}  // namespace platf
