/**
 * @file src/video/direct_nvenc/nvenc_base.h
 * @brief One NVENC hardware encode session driven through the NVENC API:
 *        opening and configuring it, encoding the registered input surface,
 *        reference-frame invalidation and teardown.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nvEncodeAPI.h>

#include "src/core/stat_trackers.h"
#include "src/platform/capture.h"
#include "src/platform/video_types.h"

namespace config {
  struct video_t;
}  // namespace config

namespace nvenc {
  /** The host's NVENC settings (the NVENC group of the video configuration). */
  struct nvenc_settings {
    int preset = 1;  ///< 1..7 select P1..P7
    int twopass = 1;  ///< 0 disabled, 1 quarter resolution, 2 full resolution
    int vbv_increase = 0;  ///< percent added to the one-frame VBV buffer
    bool weighted_prediction = false;
    bool spatial_aq = false;
    bool qpmin_enabled = false;
    std::uint32_t qpmin_h264 = 19;
    std::uint32_t qpmin_hevc = 23;
    std::uint32_t qpmin_av1 = 23;
    bool h264_cavlc = false;
    bool filler_data = false;
    int split_encode = 1;  ///< 0 disabled, 1 driver decides, 2 enabled
  };

  /** The settings as the video configuration holds them. */
  nvenc_settings settings_from_config(const config::video_t &video);

  /** The stream's colour description as H.273 code points. */
  struct vui_colorspace {
    std::uint32_t primaries = 0;
    std::uint32_t transfer = 0;
    std::uint32_t matrix = 0;
    std::uint8_t full_range = 0;
  };

  /**
   * @brief One NVENC encode session. Abstract: the derived class loads the
   *        runtime, owns the device and the input surface, and waits for
   *        asynchronous completion. Used by one thread at a time; holds no lock.
   */
  class nvenc_base: public frame_encoder_t {
  public:
    /** Size, format and reference buffer of the open session; zero while none is open. */
    struct session_params_t {
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      NV_ENC_BUFFER_FORMAT buffer_format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
      std::uint32_t dpb_size = 0;
      bool rfi_enabled = false;
    };

    explicit nvenc_base(NV_ENC_DEVICE_TYPE device_type);
    nvenc_base(const nvenc_base &) = delete;
    nvenc_base &operator=(const nvenc_base &) = delete;
    /** Does not close the session: the derived destructors do, before releasing what it uses. */
    ~nvenc_base() override;

    /**
     * @brief Opens and configures a session for the stream; loads the runtime
     *        on first use. False (logged) leaves nothing open; a later call
     *        may try again.
     */
    bool open_session(const nvenc_settings &settings, const video::config_t &client_config, const vui_colorspace &colorspace, NV_ENC_BUFFER_FORMAT buffer_format);

    /** Releases the session and what belongs to it; safe when nothing is open. */
    void close_session();

    /** Encodes the registered input surface's current content; empty on failure (logged). */
    encoded_frame encode(std::uint64_t frame_index, bool force_idr) override;

    /** True when frames first..last are no longer referenced (or already were not); false asks for an IDR frame. */
    bool invalidate_refs(std::uint64_t first_frame, std::uint64_t last_frame) override;

    const session_params_t &session_parameters() const {
      return session_params;
    }

  protected:
    virtual bool load_runtime() = 0;
    virtual bool register_input_surface() = 0;
    /** Makes the input surface ready before it is mapped. */
    virtual bool sync_input_surface() {
      return true;
    }
    /** Waits for the completion event; true when it was signalled in time. */
    virtual bool await_completion(std::uint32_t timeout_ms) {
      (void) timeout_ms;
      return false;
    }

    /** False for success; otherwise sets `last_status_text` to the status name and returns true. */
    bool check_status(NVENCSTATUS status);

    /** A capability of the open session's codec; 0 when the query fails. */
    int query_cap(NV_ENC_CAPS cap);

    const NV_ENC_DEVICE_TYPE device_type;
    void *session = nullptr;
    session_params_t session_params;
    std::string last_status_text;
    void *device = nullptr;
    std::shared_ptr<NV_ENCODE_API_FUNCTION_LIST> api;
    NV_ENC_REGISTERED_PTR registered_input = nullptr;
    void *completion_event = nullptr;
    NV_ENC_OUTPUT_PTR bitstream = nullptr;

    struct rfi_state_t {
      std::uint64_t last_encoded_index = 0;
      bool invalidation_pending = false;
      std::uint64_t invalidated_first = 0;
      std::uint64_t invalidated_last = 0;
      std::unique_ptr<logging::min_max_avg_periodic_logger<double>> frame_size_stats;
    } rfi_state;

  private:
    bool open_session_steps(const nvenc_settings &settings, const video::config_t &client_config, const vui_colorspace &colorspace);
    bool codec_is_offered();
    bool configure(const nvenc_settings &settings, const video::config_t &client_config, const vui_colorspace &colorspace, NV_ENC_INITIALIZE_PARAMS &init_params, NV_ENC_CONFIG &enc_config);
    void reset_rfi_state();
    /** Encodes the mapped input, waits, locks and copies the bitstream; the caller unmaps. */
    encoded_frame encode_mapped(std::uint64_t frame_index, bool force_idr, const NV_ENC_MAP_INPUT_RESOURCE &mapped_input);
    void log_created(const nvenc_settings &settings, const NV_ENC_INITIALIZE_PARAMS &init_params, const NV_ENC_CONFIG &enc_config, int video_format);

    GUID encode_guid_ {};
    bool custom_vbv_ = false;
    std::uint32_t encoder_engines_ = 0;
  };

  /** The NVENCSTATUS's name ("NV_ENC_ERR_INVALID_PARAM"), or its decimal number when it has none. */
  std::string status_name(NVENCSTATUS status);
}  // namespace nvenc
