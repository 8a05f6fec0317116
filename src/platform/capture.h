/**
 * @file src/platform/capture.h
 * @brief The contract between video encoding and the display-capture
 *        backends: displays, captured images, the capture callbacks, HDR
 *        metadata and the encode devices.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/stat_trackers.h"
#include "src/platform/video_types.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVHWFramesContext;

namespace nvenc {
  /** One encoded picture; an empty result (no data) means failure. */
  struct encoded_frame {
    std::vector<std::uint8_t> data;
    std::uint64_t frame_index = 0;
    bool idr = false;
    /** The first frame encoded after an invalidation request not already covered. */
    bool first_after_invalidation = false;
  };

  /**
   * @brief What video encoding drives of an open direct NVENC encoder.
   *        The encoder itself (`nvenc_base`) is Windows code over NVENC's
   *        own types; this face of it holds none, so the encode session
   *        reaches it without NVENC's headers.
   */
  class frame_encoder_t {
  public:
    virtual ~frame_encoder_t() = default;

    /** Encodes the current input as frame `frame_index`, an IDR frame when `force_idr`; empty on failure (logged). */
    virtual encoded_frame encode(std::uint64_t frame_index, bool force_idr) = 0;

    /** True when frames first..last are no longer referenced (or already were not); false asks for an IDR frame. */
    virtual bool invalidate_refs(std::uint64_t first_frame, std::uint64_t last_frame) = 0;
  };
}  // namespace nvenc

namespace platf {
  /**
   * @brief Outcome of a capture attempt. The values cross from the backends
   *        through the capture loop to video encoding (and from a
   *        microphone to the audio pipeline).
   */
  enum class capture_result_e : int {
    /** From a backend: the wait ended with a result; from the capture loop: the push callback asked to stop. */
    ok = 0,
    /** The display, its mode, HDR state, desktop or GPU (or the audio device) changed; create it again. */
    reinit = 1,
    /** Nothing new within the wait; never returned by the capture loop. */
    timeout = 2,
    /** The pull callback refused to supply an image; capture ends. */
    interrupted = 3,
    /** An unrecoverable failure was logged; capture ends. */
    error = 4,
  };

  /** Where captured images live; the factory builds no display for other values. */
  enum class mem_type_e : int {
    system = 0,  ///< system memory
    dxgi = 2,  ///< shareable Direct3D 11 textures
  };

  /** The encoder input format an encode device must produce. */
  enum class pixel_format_e : int {
    yuv420p = 0,
    yuv420p10 = 1,
    nv12 = 2,
    p010 = 3,
    ayuv = 4,
    yuv444p16 = 5,
    y410 = 6,
    unknown = 7,
  };

  /**
   * @brief When the desktop produced a captured frame, or none. The capture
   *        thread may set it while encode threads read it: an image that
   *        encoders still hold can be delivered again with a newer time.
   */
  class frame_time_t {
  public:
    using time_point = std::chrono::steady_clock::time_point;

    std::optional<time_point> load() const {
      const auto ticks = _ticks.load(std::memory_order_relaxed);
      if (ticks == none) {
        return std::nullopt;
      }
      return time_point {time_point::duration {ticks}};
    }

    void store(std::optional<time_point> time) {
      _ticks.store(time ? time->time_since_epoch().count() : none, std::memory_order_relaxed);
    }

  private:
    /** No steady-clock reading lies that far before the clock's start. */
    static constexpr time_point::rep none = std::numeric_limits<time_point::rep>::min();
    std::atomic<time_point::rep> _ticks {none};
  };

  /**
   * @brief A captured image; backends derive their own kinds. Shared between
   *        the capture thread and the encoders through video encoding's pool.
   */
  struct img_t: std::enable_shared_from_this<img_t> {
    img_t() = default;
    img_t(const img_t &) = delete;
    img_t &operator=(const img_t &) = delete;
    virtual ~img_t() = default;

    /** The pixels (system memory) or the image's texture (GPU images); empty until completed. */
    std::uint8_t *data = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t pixel_pitch = 0;  ///< bytes per pixel
    std::int32_t row_pitch = 0;  ///< bytes per row
    /** When the desktop produced the frame; none when the backend does not know. */
    frame_time_t frame_timestamp;
  };

#pragma pack(push, 1)
  /** HDR static metadata: thirteen little-endian 16-bit fields, sent to the client unchanged. */
  struct hdr_metadata_t {
    struct {
      std::uint16_t x;  ///< units of 0.00002
      std::uint16_t y;
    } display_primaries[3];  ///< red, green, blue
    struct {
      std::uint16_t x;
      std::uint16_t y;
    } white_point;
    std::uint16_t max_display_luminance;  ///< cd/m²
    std::uint16_t min_display_luminance;  ///< 0.0001 cd/m²
    std::uint16_t max_content_light_level;
    std::uint16_t max_frame_average_light_level;
    std::uint16_t max_full_frame_luminance;
  };
#pragma pack(pop)
  static_assert(sizeof(hdr_metadata_t) == 26);
  static_assert(offsetof(hdr_metadata_t, white_point) == 12 && offsetof(hdr_metadata_t, max_display_luminance) == 16 && offsetof(hdr_metadata_t, max_full_frame_luminance) == 24);

  /** Takes an image (with ownership) and whether the backend delivered a frame; false stops capture. */
  using push_image_cb_t = std::function<bool(std::shared_ptr<img_t> &&img, bool frame_captured)>;

  /** Fills the slot with a free image; false when none can be given. */
  using pull_image_cb_t = std::function<bool(std::shared_ptr<img_t> &img_out)>;

  struct avcodec_encode_device_t;
  struct nvenc_encode_device_t;

  /**
   * @brief Receives an encode device, with its ownership, as its own kind.
   *        Video encoding opens the matching encode session this way, so
   *        nobody tests a device's type.
   */
  struct encode_device_visitor_t {
    virtual ~encode_device_visitor_t() = default;
    virtual void visit(std::unique_ptr<avcodec_encode_device_t> device) = 0;
    virtual void visit(std::unique_ptr<nvenc_encode_device_t> device) = 0;
  };

  /** Turns captured images into an encoder's input. Owned by video encoding's encode session. */
  struct encode_device_t {
    virtual ~encode_device_t() = default;

    /** Converts one captured image; 0 on success. */
    virtual int convert(img_t &img) = 0;

    /** Hands a non-empty device, with its ownership, to the visitor's overload for its kind. */
    static void hand_to(std::unique_ptr<encode_device_t> device, encode_device_visitor_t &visitor) {
      device.release()->hand_self_to(visitor);
    }

    /** Stored by video encoding right after the device is made. */
    video::stream_colorspace_t colorspace {};

  private:
    /** Passes this device, which the caller has released, to the visitor as the owner. */
    virtual void hand_self_to(encode_device_visitor_t &visitor) = 0;
  };

  /** The encode device of encoders reached through FFmpeg. */
  struct avcodec_encode_device_t: encode_device_t {
    /** Returns -1: a plain device converts nothing; video encoding replaces it. */
    int convert(img_t &img) override;

    /** Applies the stored colour space; does nothing here. */
    virtual void set_colorspace() {
    }

    /** Adopts `frame` as the conversion target; logs an error and returns -1 here. */
    virtual int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx);

    /** Called before the hardware frames context is initialised; does nothing here. */
    virtual void setup_hw_frames(AVHWFramesContext *frames) {
      (void) frames;
    }

    virtual void add_codec_options(AVCodecContext *ctx, AVDictionary **options) {
      (void) ctx;
      (void) options;
    }

    /** Called before FFmpeg derives a device context of `type` from `data`; 0 to go on. */
    virtual int before_derive_hwdevice(int type) {
      (void) type;
      return 0;
    }

    /** The platform device handed to FFmpeg; none for system memory. */
    void *data = nullptr;
    /** The frame that receives converted images; not owned. */
    AVFrame *frame = nullptr;

  private:
    void hand_self_to(encode_device_visitor_t &visitor) override {
      visitor.visit(std::unique_ptr<avcodec_encode_device_t> {this});
    }
  };

  /** The encode device of the direct NVENC encoder. */
  struct nvenc_encode_device_t: encode_device_t {
    /** Creates and opens the NVENC encoder for the stream; false discards the device. */
    virtual bool init_encoder(const video::config_t &client_config, const video::stream_colorspace_t &colorspace) = 0;

    /** Set by the concrete device when it creates the encoder; the device owns it. */
    nvenc::frame_encoder_t *nvenc = nullptr;

  private:
    void hand_self_to(encode_device_visitor_t &visitor) override {
      visitor.visit(std::unique_ptr<nvenc_encode_device_t> {this});
    }
  };

  /**
   * @brief A display that can be captured. `capture` runs on video
   *        encoding's capture thread; `new_img`, `blank_img`, the HDR queries
   *        and the encode-device operations are called from encode threads
   *        meanwhile.
   */
  class display_t {
  public:
    display_t();
    display_t(const display_t &) = delete;
    display_t &operator=(const display_t &) = delete;
    virtual ~display_t() = default;

    /**
     * @brief Captures until the push callback returns false (`ok`), the
     *        pull callback refuses (`interrupted`), the display must be made
     *        again (`reinit`) or a failure was logged (`error`).
     * @param show_cursor read again before every frame: whether to draw the pointer.
     */
    virtual capture_result_e capture(const push_image_cb_t &push_image_cb, const pull_image_cb_t &pull_image_cb, std::atomic<bool> *show_cursor) = 0;

    /** A new image of the backend's kind, not yet completed. */
    virtual std::shared_ptr<img_t> new_img() = 0;

    /** Makes `img` a valid black frame of the capture size; 0 or -1. */
    virtual int blank_img(img_t *img) = 0;

    virtual std::unique_ptr<avcodec_encode_device_t> create_avcodec_device(pixel_format_e pix_fmt) {
      (void) pix_fmt;
      return nullptr;
    }

    virtual std::unique_ptr<nvenc_encode_device_t> create_nvenc_device(pixel_format_e pix_fmt) {
      (void) pix_fmt;
      return nullptr;
    }

    virtual bool hdr_active() {
      return false;
    }

    /** Fills `metadata`; false with all 26 bytes zero when there is none. */
    virtual bool read_hdr_metadata(hdr_metadata_t &metadata);

    /** Whether the named encoder can serve this stream from this display. */
    virtual bool supports_codec(std::string_view name, const video::config_t &config) {
      (void) name;
      (void) config;
      return true;
    }

    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t desktop_width = 0;
    std::int32_t desktop_height = 0;
    std::int32_t desktop_logical_width = 0;
    std::int32_t desktop_logical_height = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t logical_width = 0;
    std::int32_t logical_height = 0;

  protected:
    /** Overshoot of the capture loop's timed sleeps. */
    logging::min_max_avg_periodic_logger<double> sleep_overshoot;
  };

  /**
   * @brief An initialised display of the memory type, for the display name
   *        (empty: the first that can be captured) and the client's stream;
   *        empty when none could be made (the reason is logged).
   */
  std::shared_ptr<display_t> display(mem_type_e hwdevice_type, const std::string &display_name, const video::config_t &config);

  /** The names of the displays that can be captured, in adapter and output order. */
  std::vector<std::string> display_names(mem_type_e hwdevice_type);

  /** Whether adapters or outputs changed since the last call (true on the first). */
  bool encoders_need_reprobe();

  /**
   * @brief Wrap the encode device's Direct3D 11 device (its `data`) in a new
   *        FFmpeg D3D11VA device context, stored in `context`.
   * @return 0, or FFmpeg's negative error status (`context` untouched).
   */
  int make_d3d11va_device_context(avcodec_encode_device_t *encode_device, AVBufferRef **context);
}  // namespace platf
