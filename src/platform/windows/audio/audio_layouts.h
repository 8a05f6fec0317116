/**
 * @file src/platform/windows/audio/audio_layouts.h
 * @brief The speaker layouts the host streams, wave format text, finding
 *        the default playback endpoint and the names of virtual sinks.
 *
 * Everything here runs on the caller's thread in the process's
 * multithreaded COM apartment.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

#include <mmdeviceapi.h>
#include <mmreg.h>

#include "src/platform/windows/audio/com_ptr.h"

namespace platf::audio {
  using wide_string = std::basic_string<WCHAR>;

  /** The rate every stream and virtual device format runs at. */
  inline constexpr DWORD stream_sample_rate = 48000;

  /** An HRESULT for log lines: "0x" and eight upper-case hexadecimal digits. */
  std::string hresult_text(HRESULT status);

  /** One streamed speaker layout. */
  struct layout_t {
    WORD channels;
    /** Layout name, also the middle part of a virtual sink name. */
    std::string name;
    /** Speaker mask asked for capture. */
    DWORD capture_mask;
    /** Device formats to try, in order, when the virtual device is set to this layout. */
    std::vector<WAVEFORMATEXTENSIBLE> device_formats;
  };

  /** "Stereo", "Surround 5.1" and "Surround 7.1", in that order; built once. */
  extern const std::vector<layout_t> layouts;

  /** The endpoint value a match entry compares with. */
  enum class endpoint_field_e : std::int32_t {
    endpoint_id = 0,
    friendly_name = 1,  ///< PKEY_Device_FriendlyName
    interface_name = 2,  ///< PKEY_DeviceInterface_FriendlyName
    description = 3,  ///< PKEY_Device_DeviceDesc
  };

  /** Ordered (field, text) pairs; the order is the precedence of the fields. */
  using match_list_t = std::vector<std::pair<endpoint_field_e, wide_string>>;

  /** The default playback endpoint (render, console role); empty, after an error line, when there is none. */
  com_ptr<IMMDevice> default_device(IMMDeviceEnumerator *enumerator);

  /** Matches by id, friendly name, description and interface name, in that order. */
  match_list_t match_by_any_name(const wide_string &name);

  /** Matches the virtual device by its interface name "Steam Streaming Speakers". */
  match_list_t match_virtual_speakers();

  /** A parsed virtual sink name. */
  struct virtual_sink_t {
    /** Not validated; may be empty. */
    wide_string endpoint_id;
    const layout_t &layout;
  };

  /** The endpoint id and layout of a virtual sink name ("virtual-" + layout name + id); nothing for other text. */
  std::optional<virtual_sink_t> parse_virtual_sink(const std::string &sink);

  /** Display text of a wave format for log lines, such as "F32 48000 2.0". */
  std::string describe_waveformat(const WAVEFORMATEXTENSIBLE &format);

  /** The endpoint id in UTF-16; nothing when it cannot be read. */
  std::optional<wide_string> endpoint_id(IMMDevice *device);
}  // namespace platf::audio
