/**
 * @file src/platform/windows/audio/audio_layouts.cpp
 * @brief Speaker layouts, wave format text, the default endpoint and
 *        virtual sink names.
 */
#include "src/platform/windows/audio/audio_layouts.h"

#include <fmt/format.h>

#include <ksmedia.h>

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/system/misc.h"
#include "src/platform/windows/file/wide.h"

namespace platf::audio {
  namespace {
    // A mask names one speaker per channel, and the two-channel formats use this one. The surround
    // masks are built on top of it, so a change here reaches all of them.
    constexpr DWORD mask_stereo = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    constexpr DWORD mask_surround51 = mask_stereo | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    // 5.1 with the side speakers in place of the back ones.
    constexpr DWORD mask_surround51_side = mask_stereo | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
    // Back and side pairs together give eight speakers for eight channels. Neither six-channel
    // mask has both pairs, which is what lets layout_text tell them apart.
    constexpr DWORD mask_surround71 = mask_surround51 | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;

    enum class sample_kind_e {
      f32,
      s32,
      s24in32,
      s24,
      s16,
    };

    // Builds an uncompressed format at the stream rate. The container bits are the space a sample
    // takes in memory and the valid bits are how many of them carry signal, so the byte counts
    // come from the container alone.
    WAVEFORMATEXTENSIBLE device_format(WORD channels, sample_kind_e kind, DWORD mask) {
      WORD container_bits = 32;
      WORD valid_bits = 32;
      switch (kind) {
        case sample_kind_e::f32:
        case sample_kind_e::s32:
          break;
        case sample_kind_e::s24in32:
          // Only the valid bits drop, because the 24-bit sample sits in a 32-bit container. A
          // stereo frame of this kind takes 8 bytes, while the packed s24 kind takes 6.
          valid_bits = 24;
          break;
        case sample_kind_e::s24:
          container_bits = valid_bits = 24;
          break;
        case sample_kind_e::s16:
          container_bits = valid_bits = 16;
          break;
      }
      WAVEFORMATEXTENSIBLE format {};
      format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      format.Format.nChannels = channels;
      format.Format.nSamplesPerSec = stream_sample_rate;
      format.Format.wBitsPerSample = container_bits;
      // Six channels of s24 give 6 * 24 / 8 = 18 bytes per frame, and the next line then gets 18 *
      // 48000 = 864000 bytes per second. Both values must agree with the channel count and
      // container, or Windows may reject the format.
      format.Format.nBlockAlign = static_cast<WORD>(channels * container_bits / 8);
      format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * stream_sample_rate;
      // The size of what WAVEFORMATEXTENSIBLE adds after WAVEFORMATEX: 2 bytes of sample
      // information, 4 of speaker mask and 16 of subformat GUID.
      format.Format.cbSize = 22;
      format.Samples.wValidBitsPerSample = valid_bits;
      format.dwChannelMask = mask;
      // f32 and s32 have the same sizes, so the subformat is all that distinguishes them.
      format.SubFormat = kind == sample_kind_e::f32 ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
      return format;
    }

    // Keeps the order of the kinds, which is the order of preference in the layout's device
    // formats.
    std::vector<WAVEFORMATEXTENSIBLE> formats_with_mask(WORD channels, std::initializer_list<sample_kind_e> kinds, DWORD mask) {
      std::vector<WAVEFORMATEXTENSIBLE> formats;
      for (auto kind : kinds) {
        formats.push_back(device_format(channels, kind, mask));
      }
      return formats;
    }

    // Each sample kind with the back-speaker mask first, then the side one.
    std::vector<WAVEFORMATEXTENSIBLE> surround51_formats() {
      std::vector<WAVEFORMATEXTENSIBLE> formats;
      for (auto kind : {sample_kind_e::f32, sample_kind_e::s32, sample_kind_e::s24in32, sample_kind_e::s24, sample_kind_e::s16}) {
        formats.push_back(device_format(6, kind, mask_surround51));
        formats.push_back(device_format(6, kind, mask_surround51_side));
      }
      return formats;
    }

    // Goes by the speaker mask and not the channel count, so the two 5.1 arrangements read
    // differently. Six channels under some other mask give "6 channels (unrecognized)".
    std::string layout_text(const WAVEFORMATEXTENSIBLE &format) {
      switch (format.dwChannelMask) {
        case mask_stereo:
          return "2.0";
        case mask_surround51:
          return "5.1";
        case mask_surround51_side:
          return "5.1 (sidespeakers)";
        case mask_surround71:
          return "7.1";
        default:
          return fmt::format("{} channels (unrecognized)", format.Format.nChannels);
      }
    }

    // A text shorter than the prefix is simply unequal, since substr from position 0 clamps the
    // length instead of throwing.
    bool starts_with(std::string_view text, std::string_view prefix) {
      return text.substr(0, prefix.size()) == prefix;
    }
  }  // namespace

  // Stereo prefers the 24-bit kinds while the surround layouts start with float.
  // parse_virtual_sink hands out references to these elements, so they must stay in place for the
  // life of the process.
  const std::vector<layout_t> layouts {
    {2, "Stereo", mask_stereo, formats_with_mask(2, {sample_kind_e::s24in32, sample_kind_e::s24, sample_kind_e::s16, sample_kind_e::f32, sample_kind_e::s32}, mask_stereo)},
    {6, "Surround 5.1", mask_surround51, surround51_formats()},
    {8, "Surround 7.1", mask_surround71, formats_with_mask(8, {sample_kind_e::f32, sample_kind_e::s32, sample_kind_e::s24in32, sample_kind_e::s24, sample_kind_e::s16}, mask_surround71)},
  };

  std::string hresult_text(HRESULT status) {
    // HRESULT is signed and failure codes are negative; the cast keeps the bit pattern and makes
    // it a plain 32-bit value for the hex text.
    return util::hex(static_cast<std::uint32_t>(status));
  }

  com_ptr<IMMDevice> default_device(IMMDeviceEnumerator *enumerator) {
    IMMDevice *device = nullptr;
    const auto status = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't get default audio endpoint [" << hresult_text(status) << "]";
      return nullptr;
    }
    // The call above already returned a counted reference, so the pointer takes it over without
    // AddRef.
    return com_ptr<IMMDevice> {device};
  }

  // Repeats one text under the four fields, so a sink may be given in any of these forms. The id
  // leads because it identifies a single endpoint, whereas several devices can share a name.
  match_list_t match_by_any_name(const wide_string &name) {
    return {
      {endpoint_field_e::endpoint_id, name},
      {endpoint_field_e::friendly_name, name},
      {endpoint_field_e::description, name},
      {endpoint_field_e::interface_name, name},
    };
  }

  match_list_t match_virtual_speakers() {
    return {{endpoint_field_e::interface_name, LV_WIDE("Steam Streaming Speakers")}};
  }

  // "virtual-Surround 5.1{id}" loses its prefix, matches the layout name "Surround 5.1" and yields
  // the id "{id}". The match is case-sensitive, and an ordinary device name or an unknown layout
  // gives nothing.
  std::optional<virtual_sink_t> parse_virtual_sink(const std::string &sink) {
    constexpr std::string_view prefix = "virtual-";
    if (!starts_with(sink, prefix)) {
      return std::nullopt;
    }
    const std::string_view rest = std::string_view {sink}.substr(prefix.size());
    for (const auto &layout : layouts) {
      // The first match wins, which is unambiguous only while no layout name is the beginning of
      // another. A new name such as "Stereo Wide" would be taken for "Stereo" with an id starting
      // " Wide".
      if (starts_with(rest, layout.name)) {
        return virtual_sink_t {utf8_to_wide(std::string {rest.substr(layout.name.size())}), layout};
      }
    }
    return std::nullopt;
  }

  std::string describe_waveformat(const WAVEFORMATEXTENSIBLE &format) {
    std::string text;
    if (format.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
      text = "F";
    } else if (format.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) {
      text = "S";
    } else {
      text = "UNKNOWN";
    }
    // Shows the valid bits and not the container, so s24 and s24in32 both read "S24 48000" here.
    text += fmt::format("{} {} ", format.Samples.wValidBitsPerSample, format.Format.nSamplesPerSec);
    return text + layout_text(format);
  }

  std::optional<wide_string> endpoint_id(IMMDevice *device) {
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)) || !id) {
      return std::nullopt;
    }
    // Takes ownership before the copy is made, so the id is freed even if building the string
    // throws.
    task_memory_ptr<WCHAR> owned {id};
    return wide_string {owned.get()};
  }
}  // namespace platf::audio
