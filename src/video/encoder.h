/**
 * @file src/video/encoder.h
 * @brief The encoder catalogue: the five encoder descriptors in probe order,
 *        their codecs, option lists, platform formats and flags, and the
 *        descriptor the probe selected.
 */
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/platform/capture.h"
#include "src/video/video_capabilities.h"

struct AVBufferRef;
struct AVDictionary;

namespace video {
  /** Capability bits of one codec entry, in bit order; the names are printed by the probe. */
  enum encoder_capability_e : int {
    PASSED = 0,  ///< the codec encoded a trial stream on this machine
    REF_FRAMES_RESTRICT = 1,  ///< the encoder honours a reference-frame limit
    DYNAMIC_RANGE = 2,  ///< 10-bit HDR encoding works
    YUV444 = 3,  ///< 4:4:4 encoding works
    VUI_PARAMETERS = 4,  ///< the encoder's sequence parameter set carries VUI
    MAX_CAPABILITY = 5,
  };

  /** The printed name of a capability bit. */
  const char *capability_name(encoder_capability_e capability);

  /** Flags of one descriptor. */
  enum encoder_flag_e : std::uint32_t {
    ASYNC_CAPTURE = 0x2,
    H264_CODEC_ONLY = 0x4,
    SHORT_GOP = 0x8,
    ONE_SLICE = 0x10,
    VBR_AS_CBR = 0x20,
    UNOFFICIAL_COMPLIANCE = 0x40,
    NO_RC_BUFFER = 0x80,
    RFI_SUPPORT = 0x100,
    REPROBE_EACH_LAUNCH = 0x200,
    MAY_SUPPORT_YUV444 = 0x400,
    DETACHED_TEARDOWN = 0x800,
    FIXED_GOP_120 = 0x1000,
  };

  /** One encoder option: an FFmpeg option name and a value of one of seven kinds. */
  struct codec_option_t {
    using value_t = std::variant<
      int,  // integer
      int *,  // integer setting
      std::optional<int> *,  // optional integer setting
      std::function<int()>,  // integer callback
      std::string,  // text
      std::string *,  // text setting
      std::function<std::string(const config_t &)>  // text callback
      >;

    codec_option_t(std::string name, value_t value):
        name {std::move(name)},
        value {std::move(value)} {
    }

    std::string name;
    value_t value;
  };

  using option_list_t = std::vector<codec_option_t>;

  /** Adds one option to the dictionary by its kind; empty settings are skipped. */
  void apply_codec_option(AVDictionary **options, const config_t &config, const codec_option_t &option);

  /** Capability bits read while the probe may write them; copying takes a snapshot. */
  struct capability_bits_t {
    capability_bits_t() = default;

    capability_bits_t(const capability_bits_t &other):
        bits {other.bits.load()} {
    }

    capability_bits_t &operator=(const capability_bits_t &other) {
      bits = other.bits.load();
      return *this;
    }

    std::atomic<std::uint32_t> bits {0};
  };

  /** One codec of a descriptor. */
  struct encoder_codec_t {
    option_list_t common;
    option_list_t sdr;
    option_list_t hdr;
    option_list_t sdr444;
    option_list_t hdr444;
    option_list_t fallback;
    /** FFmpeg encoder name; empty when the descriptor has no encoder for this codec. */
    std::string name;
    /** Capability bits (`encoder_capability_e`); written only by the probe. */
    capability_bits_t capabilities;

    bool has(encoder_capability_e capability) const {
      return (capabilities.bits.load() >> capability) & 1u;
    }

    void set(encoder_capability_e capability, bool value) {
      if (value) {
        capabilities.bits.fetch_or(1u << capability);
      } else {
        capabilities.bits.fetch_and(~(1u << capability));
      }
    }

    void set_all(bool value) {
      capabilities.bits = value ? (1u << MAX_CAPABILITY) - 1 : 0u;
    }
  };

  /**
   * Adds the codec's option lists for the stream to the dictionary in the
   * order common, sdr or hdr, sdr444 or hdr444 (4:4:4 streams only), then
   * fallback when `with_fallback`. A later setting of an option replaces an
   * earlier one, so a 4:4:4 profile replaces the 4:2:0 one.
   */
  void apply_codec_options(AVDictionary **options, const config_t &config, const encoder_codec_t &entry, bool with_fallback);

  /** How captured frames reach an encoder. */
  struct encoder_platform_formats_t {
    virtual ~encoder_platform_formats_t() = default;

    /** The display's encode device of the kind this encoder takes, for frames in `format`; none when the display has none. */
    virtual std::unique_ptr<platf::encode_device_t> create_device(platf::display_t &display, platf::pixel_format_e format) const = 0;

    platf::mem_type_e memory_type = platf::mem_type_e::system;
    platf::pixel_format_e format_8bit_420 = platf::pixel_format_e::unknown;
    platf::pixel_format_e format_10bit_420 = platf::pixel_format_e::unknown;
    platf::pixel_format_e format_8bit_444 = platf::pixel_format_e::unknown;
    platf::pixel_format_e format_10bit_444 = platf::pixel_format_e::unknown;
  };

  /** Frames go to the direct NVENC encoder. */
  struct encoder_platform_formats_nvenc: encoder_platform_formats_t {
    encoder_platform_formats_nvenc(platf::mem_type_e memory, platf::pixel_format_e f8_420, platf::pixel_format_e f10_420, platf::pixel_format_e f8_444, platf::pixel_format_e f10_444);

    std::unique_ptr<platf::encode_device_t> create_device(platf::display_t &display, platf::pixel_format_e format) const override;
  };

  /** A hardware device context, or an FFmpeg error code. */
  using hardware_input_result_t = std::variant<AVBufferRef *, int>;
  using init_hardware_input_fn_t = std::function<hardware_input_result_t(platf::avcodec_encode_device_t *)>;

  /** Frames go to an FFmpeg encoder; the platform fields follow from the FFmpeg ones. */
  struct encoder_platform_formats_avcodec: encoder_platform_formats_t {
    encoder_platform_formats_avcodec(int base_device_type, int derived_device_type, int device_pixel_format, int sw_format_8bit_420, int sw_format_10bit_420, int sw_format_8bit_444, int sw_format_10bit_444, init_hardware_input_fn_t init_hardware_input);

    std::unique_ptr<platf::encode_device_t> create_device(platf::display_t &display, platf::pixel_format_e format) const override;

    int base_device_type;
    int derived_device_type;
    int device_pixel_format;
    int sw_format_8bit_420;
    int sw_format_10bit_420;
    int sw_format_8bit_444;
    int sw_format_10bit_444;
    init_hardware_input_fn_t init_hardware_input;
  };

  /** One encoder descriptor. */
  struct encoder_t {
    std::string_view name;
    std::unique_ptr<encoder_platform_formats_t> platform_formats;
    encoder_codec_t av1;
    encoder_codec_t hevc;
    encoder_codec_t h264;
    std::uint32_t flags = 0;

    /** The codec entry for the stream's `videoFormat`; unknown formats log and give H.264. */
    encoder_codec_t &codec_for_format(const config_t &config);
  };

  extern encoder_t nvenc;
  extern encoder_t quicksync;
  extern encoder_t amdvce;
  extern encoder_t mediafoundation;
  extern encoder_t software;

  /** The five descriptors in probe order. */
  extern const std::array<encoder_t *, 5> encoder_list;

  /** The selected descriptor, or none; written only by the probe. */
  extern std::atomic<encoder_t *> chosen_encoder;

  /** "level" of "hevc_amf": "5.1", "5.2" or "auto" by picture size and rate. */
  std::string amd_hevc_level(const config_t &config);

  /** Wraps the encode device's Direct3D 11 device in an FFmpeg D3D11VA device context. */
  hardware_input_result_t d3d11_hwdevice_init(platf::avcodec_encode_device_t *encode_device);
}  // namespace video
