/**
 * @file src/video/probe.cpp
 * @brief Probing the encoders with trial encodes and selecting one.
 */
#include "src/video/probe.h"

#include <algorithm>
#include <set>
#include <vector>

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/display/display_device.h"
#include "src/video/cbs.h"
#include "src/video/encode_loop.h"
#include "src/video/video.h"

namespace video {
  namespace {
    // The fields are filled by position, so reordering or inserting fields in config_t changes the
    // trials without a compile error. A count of 1 makes the single-reference trial and 0 the
    // default one.
    config_t trial_config(int num_ref_frames) {
      return config_t {1920, 1080, 60, 6000, 1000, 1, num_ref_frames, 1, 0, 0, 0, 0};
    }

    // Used as it stands to reopen the display for HDR. The trials work on copies, in which
    // test_dynamic_range sets the video format.
    const config_t hdr_trial_base {1920, 1080, 60, 6000, 1000, 1, 0, 3, 1, 1, 0, 0};

    // Trial results are -1 for failure, 0 for success without VUI and 1 for success with it. The
    // sign test is needed because -1 also has its lowest bit set.
    bool reports_vui(int result) {
      return result >= 0 && (result & 1);
    }

    // One successful 4:4:4 HDR trial settles both bits. Otherwise YUV444 is cleared and a 4:2:0
    // HDR trial decides DYNAMIC_RANGE alone. For HEVC and AV1, YUV444 therefore stands for 4:4:4
    // in HDR; no SDR 4:4:4 trial is made. `entry` must be the descriptor's codec for
    // `video_format`, since trial_encode picks the codec from the config.
    void test_dynamic_range(platf::display_t &display, encoder_t &encoder, encoder_codec_t &entry, int video_format) {
      if (!entry.has(PASSED)) {
        return;
      }
      auto config = hdr_trial_base;
      config.videoFormat = video_format;
      if (encoder.flags & MAY_SUPPORT_YUV444) {
        auto config_444 = config;
        config_444.chromaSamplingType = 1;
        if (display.supports_codec(entry.name, config_444) && trial_encode(display, encoder, config_444) >= 0) {
          entry.set(DYNAMIC_RANGE, true);
          entry.set(YUV444, true);
          return;
        }
      }
      entry.set(YUV444, false);
      entry.set(DYNAMIC_RANGE, display.supports_codec(entry.name, config) && trial_encode(display, encoder, config) >= 0);
    }

    // Modes 2 and 3 ask for the codec explicitly and override H264_CODEC_ONLY; mode 0 leaves it to
    // the flag, and mode 1 skips the codec. The software encoder is thus tried for HEVC in mode 2
    // but not in mode 0.
    bool codec_tested(int mode, const encoder_t &encoder) {
      return mode == 2 || mode == 3 || (mode == 0 && !(encoder.flags & H264_CODEC_ONLY));
    }

    /** HEVC or AV1 trials; `h264_single_passed` decides whether a default-reference trial follows a failed single-reference one. */
    void test_codec(platf::display_t &display, encoder_t &encoder, encoder_codec_t &entry, int video_format, bool h264_single_passed) {
      auto single = trial_config(1);
      auto fallback = trial_config(0);
      single.videoFormat = fallback.videoFormat = video_format;
      if (!display.supports_codec(entry.name, fallback)) {
        BOOST_LOG(info) << "Encoder [" << entry.name << "] is not supported on this GPU";
        entry.set_all(false);
        return;
      }
      const int single_result = trial_encode(display, encoder, single);
      // When the single-reference trial passes, its result stands for both. When it fails although
      // H.264 passed its own, the negative result is kept and the codec is given up without a
      // second trial.
      const int default_result = single_result < 0 && !h264_single_passed ? trial_encode(display, encoder, fallback) : single_result;
      if (default_result < 0) {
        entry.set_all(false);
        return;
      }
      // DYNAMIC_RANGE and YUV444 stay set until their own trials settle them.
      entry.set(PASSED, true);
      entry.set(REF_FRAMES_RESTRICT, single_result >= 0);
      // VUI must be present in each configuration that encoded. A failed single-reference trial
      // does not count against it.
      entry.set(VUI_PARAMETERS, reports_vui(default_result) && (single_result < 0 || reports_vui(single_result)));
    }

    /** Memory types for which no display could be made during one probe, retry included. */
    using failed_memory_types_t = std::set<platf::mem_type_e>;

    /**
     * The display the descriptor's trials run on; none when it cannot be made.
     * The first failure of a memory type in a probe gets the retry, which waits
     * out a display that is being re-created after a mode change. A failure that
     * outlived it is not such a passing one (a factory without capture into that
     * memory fails every time), so later descriptors of the same memory type try
     * once: the wait is paid once per probe, not once per descriptor.
     */
    std::shared_ptr<platf::display_t> open_trial_display(platf::mem_type_e memory_type, const std::string &name, const config_t &config, failed_memory_types_t &failed_memory_types) {
      if (failed_memory_types.contains(memory_type)) {
        auto display = platf::display(memory_type, name, config);
        if (!display) {
          BOOST_LOG(debug) << "No display of memory type [" << static_cast<int>(memory_type) << "] could be made in this probe; not retrying";
        }
        return display;
      }
      std::shared_ptr<platf::display_t> display;
      recreate_display(display, memory_type, name, config);
      if (!display) {
        failed_memory_types.insert(memory_type);
      }
      return display;
    }

    // H.264 is mandatory: if it fails, the descriptor fails, while a failing HEVC or AV1 just
    // loses its own bits. The SDR trials run first, then the display is reopened for the HDR ones.
    // After a false return the capability bits are not settled and should not be read.
    bool test_encoder(encoder_t &encoder, bool selected_before, failed_memory_types_t &failed_memory_types) {
      const auto output_name = display_device::output_name_for_device(config::video.output_name);
      BOOST_LOG(info) << "Trying encoder [" << encoder.name << ']';
      bool report_failure = true;
      // Its destructor logs the failure on each early return. It holds a reference to
      // `report_failure`, so clearing the flag later silences it, and the flag must be declared
      // first to outlive it.
      struct failure_log_t {
        encoder_t &encoder;
        bool &armed;

        ~failure_log_t() {
          if (armed) {
            BOOST_LOG(info) << "Encoder [" << encoder.name << "] failed";
          }
        }
      } failure_log {encoder, report_failure};

      const bool test_hevc = codec_tested(active_hevc_mode, encoder);
      const bool test_av1 = codec_tested(active_av1_mode, encoder);
      for (auto *entry : {&encoder.h264, &encoder.hevc, &encoder.av1}) {
        // The bits start set, and the trials below clear those that do not hold.
        entry->set_all(true);
      }

      auto single = trial_config(1);
      auto fallback = trial_config(0);
      auto display = open_trial_display(encoder.platform_formats->memory_type, output_name, fallback, failed_memory_types);
      if (!display) {
        return false;
      }
      if (!display->supports_codec(encoder.h264.name, fallback)) {
        BOOST_LOG(info) << "Encoder [" << encoder.name << "] is not supported on this GPU";
        // The message above already gives the reason, so the general failure line is suppressed.
        report_failure = false;
        return false;
      }

      int single_result;
      int default_result;
      // `selected_before` is true when the previous probe chose a different descriptor. Then both
      // trials run and the default one must pass. Otherwise a passing single-reference trial is
      // enough, and the default one runs just when that fails.
      if (selected_before) {
        default_result = trial_encode(*display, encoder, fallback);
        single_result = trial_encode(*display, encoder, single);
      } else {
        single_result = trial_encode(*display, encoder, single);
        default_result = single_result >= 0 ? single_result : trial_encode(*display, encoder, fallback);
      }
      if (default_result < 0) {
        return false;
      }
      encoder.h264.set(PASSED, true);
      encoder.h264.set(REF_FRAMES_RESTRICT, single_result >= 0);
      // With single and default results of 1 and 1 the bit is set; with 0 and 1 it is cleared;
      // with -1 and 1 it is set, because the failed trial is left out.
      encoder.h264.set(VUI_PARAMETERS, reports_vui(default_result) && (single_result < 0 || reports_vui(single_result)));

      if (test_hevc) {
        test_codec(*display, encoder, encoder.hevc, 1, single_result >= 0);
      } else {
        encoder.hevc.set_all(false);
      }
      if (test_av1) {
        test_codec(*display, encoder, encoder.av1, 2, single_result >= 0);
      } else {
        encoder.av1.set_all(false);
      }

      // H.264 is tried in 4:4:4 with the SDR config, on the display that is still open from the
      // trials above.
      if (encoder.flags & MAY_SUPPORT_YUV444) {
        auto config_444 = fallback;
        config_444.chromaSamplingType = 1;
        encoder.h264.set(YUV444, display->supports_codec(encoder.h264.name, config_444) && trial_encode(*display, encoder, config_444) >= 0);
      } else {
        encoder.h264.set(YUV444, false);
      }

      // The HDR trials need a display opened with the HDR config. If it cannot be reopened, the
      // whole descriptor fails, even though its SDR trials passed.
      recreate_display(display, encoder.platform_formats->memory_type, output_name, hdr_trial_base);
      if (!display) {
        return false;
      }
      // H.264 gets no HDR trial, so the bit set at the start has to be cleared by hand.
      encoder.h264.set(DYNAMIC_RANGE, false);
      test_dynamic_range(*display, encoder, encoder.hevc, 1);
      test_dynamic_range(*display, encoder, encoder.av1, 2);

      // This setting overrides what the trials found for H.264 and HEVC, and the warnings below
      // then appear for it too.
      if (config::general.flags & config::flag::force_video_header_replace) {
        encoder.h264.set(VUI_PARAMETERS, false);
        encoder.hevc.set(VUI_PARAMETERS, false);
      }
      if (!encoder.h264.has(VUI_PARAMETERS)) {
        BOOST_LOG(warning) << encoder.name << ": h264 missing sps->vui parameters";
      }
      if (encoder.hevc.has(PASSED) && !encoder.hevc.has(VUI_PARAMETERS)) {
        BOOST_LOG(warning) << encoder.name << ": hevc missing sps->vui parameters";
      }
      report_failure = false;
      return true;
    }

    // A requested mode the encoder cannot meet goes back to 0, and publish then derives the real
    // one. If HEVC mode 3 was asked for but just 8-bit HEVC passed, the mode becomes 0 here and 2
    // in publish. Modes 0 and 1 are left alone.
    void limit_codec_modes(const encoder_t &encoder) {
      if (active_hevc_mode == 3 && !encoder.hevc.has(DYNAMIC_RANGE)) {
        BOOST_LOG(warning) << "Encoder [" << encoder.name << "] does not support HEVC Main10 on this system";
        active_hevc_mode = 0;
      } else if (active_hevc_mode == 2 && !encoder.hevc.has(PASSED)) {
        BOOST_LOG(warning) << "Encoder [" << encoder.name << "] does not support HEVC on this system";
        active_hevc_mode = 0;
      }
      if (active_av1_mode == 3 && !encoder.av1.has(DYNAMIC_RANGE)) {
        BOOST_LOG(warning) << "Encoder [" << encoder.name << "] does not support AV1 Main10 on this system";
        active_av1_mode = 0;
      } else if (active_av1_mode == 2 && !encoder.av1.has(PASSED)) {
        BOOST_LOG(warning) << "Encoder [" << encoder.name << "] does not support AV1 on this system";
        active_av1_mode = 0;
      }
    }

    // Checks the requested modes without lowering them, unlike limit_codec_modes. HEVC mode 3 with
    // AV1 mode 0, for example, needs working HEVC with HDR and puts no demand on AV1.
    bool meets_mode_requirements(const encoder_t &encoder) {
      const int hevc_mode = active_hevc_mode;
      const int av1_mode = active_av1_mode;
      if (hevc_mode > 1 && (!encoder.hevc.has(PASSED) || (hevc_mode == 3 && !encoder.hevc.has(DYNAMIC_RANGE)))) {
        return false;
      }
      return !(av1_mode > 1 && (!encoder.av1.has(PASSED) || (av1_mode == 3 && !encoder.av1.has(DYNAMIC_RANGE))));
    }

    void log_capabilities(const char *codec, const encoder_codec_t &entry) {
      BOOST_LOG(debug) << "------  " << codec << " ------";
      for (int capability = 0; capability < MAX_CAPABILITY; ++capability) {
        const auto bit = static_cast<encoder_capability_e>(capability);
        BOOST_LOG(debug) << capability_name(bit) << (entry.has(bit) ? ": supported" : ": unsupported");
      }
      BOOST_LOG(debug) << "-------------------";
    }

    // Gives 1 for a codec that does not work, 2 for one that works and 3 for one that also does
    // HDR.
    int mode_from(const encoder_codec_t &entry) {
      if (!entry.has(PASSED)) {
        return 1;
      }
      return entry.has(DYNAMIC_RANGE) ? 3 : 2;
    }

    void publish(encoder_t &selected) {
      BOOST_LOG(info);
      BOOST_LOG(info) << "// Ignore any errors mentioned above, they are not relevant. //";
      BOOST_LOG(info);
      // Taken from the descriptor's flag; no trial checks it.
      last_probe_rfi_support = (selected.flags & RFI_SUPPORT) != 0;
      last_probe_yuv444_support[h264_index] = selected.h264.has(PASSED) && selected.h264.has(YUV444);
      last_probe_yuv444_support[hevc_index] = selected.hevc.has(PASSED) && selected.hevc.has(YUV444);
      last_probe_yuv444_support[av1_index] = selected.av1.has(PASSED) && selected.av1.has(YUV444);

      log_capabilities("h264", selected.h264);
      BOOST_LOG(info) << "Found H.264 encoder: " << selected.h264.name << " [" << selected.name << ']';
      if (selected.hevc.has(PASSED)) {
        log_capabilities("hevc", selected.hevc);
        BOOST_LOG(info) << "Found HEVC encoder: " << selected.hevc.name << " [" << selected.name << ']';
      }
      if (selected.av1.has(PASSED)) {
        log_capabilities("av1", selected.av1);
        BOOST_LOG(info) << "Found AV1 encoder: " << selected.av1.name << " [" << selected.name << ']';
      }
      // Just a mode still at 0 is derived from the capabilities, so an explicit 1, 2 or 3 that
      // survived the selection is kept.
      if (active_hevc_mode == 0) {
        active_hevc_mode = mode_from(selected.hevc);
      }
      if (active_av1_mode == 0) {
        active_av1_mode = mode_from(selected.av1);
      }
      // Stored last, so that a reader who sees the new pointer also finds the modes and support
      // flags of this probe filled in.
      chosen_encoder = &selected;
    }

    bool any_display_active() {
      const auto devices = display_device::enumerate_devices();
      return std::any_of(devices.begin(), devices.end(), [](const auto &device) {
        // A device counts as active when it carries `info`; a device that is merely listed does
        // not.
        return device.info.has_value();
      });
    }
  }  // namespace

  // Encodes a blank image through a real device and session and returns -1 on failure. On success
  // the result is 1 when VUI is present or assumed and 0 otherwise. The encoder is chosen by
  // `config.videoFormat`, and the session ends with the function.
  int trial_encode(platf::display_t &display, encoder_t &encoder, const config_t &config) {
    auto device = create_encode_device(display, encoder, config);
    if (!device) {
      return -1;
    }
    // Must be worked out before the device is moved into the session, since the pointer is null
    // afterwards.
    const bool from_avcodec = dynamic_cast<platf::avcodec_encode_device_t *>(device.get()) != nullptr;
    auto session = create_encode_session(&display, encoder, config, display.width, display.height, std::move(device));
    if (!session) {
      return -1;
    }
    auto img = display.new_img();
    if (!img || display.blank_img(img.get()) != 0 || session->convert(*img) != 0) {
      return -1;
    }
    // The check below rejects a first packet that is not an IDR frame, so one is requested before
    // encoding starts.
    session->request_idr_frame();

    // A queue of the trial's own: no leftover packet and no stopped queue of a stream can fool it.
    safe::queue_t<packet_t> packets;
    // An encoder may accept a frame without giving a packet yet, so the same image is sent again
    // until one arrives. The limit keeps an encoder that never delivers from hanging the probe.
    for (int calls = 0; !packets.ready(); ++calls) {
      if (calls == max_trial_encode_calls) {
        BOOST_LOG(error) << "Trial encode gave no packet after " << calls << " frames";
        return -1;
      }
      if (session->encode(1, packets, nullptr, std::nullopt) != 0) {
        return -1;
      }
    }
    auto packet = packets.pop();
    if (!packet->is_idr()) {
      BOOST_LOG(error) << "First packet type is not an IDR frame";
      return -1;
    }
    // AV1 has no check of its parameters here. Its 0 counts as a pass, but reports_vui is false
    // for it, so AV1 ends without VUI_PARAMETERS.
    if (config.videoFormat == 2) {
      return 0;
    }
    // The direct NVENC path is taken to carry VUI without its bitstream being parsed.
    if (!from_avcodec) {
      return 1;
    }
    // A view into the packet's own memory, so `packet` has to stay alive until the check is done.
    const std::string_view bytes {reinterpret_cast<const char *>(packet->data()), static_cast<std::size_t>(packet->data_size())};
    return cbs::sps_has_vui(bytes, config.videoFormat) ? 1 : 0;
  }

  // Returns 0 with `chosen_encoder` set, or -1. Up to three passes run until one selects: the
  // configured encoder, then the first that meets the requested HEVC and AV1 modes, then the first
  // that works at all, with the modes lowered to fit it.
  int select_encoder() {
    // This returns before any state is reset, so an encoder chosen earlier stays chosen.
    if (!any_display_active()) {
      BOOST_LOG(error) << "No display devices are active at the moment! Cannot probe the encoders.";
      return -1;
    }
    // A local copy of the pointers, so failed descriptors can be struck off without touching
    // `encoder_list`.
    std::vector<encoder_t *> candidates {encoder_list.begin(), encoder_list.end()};
    encoder_t *previous = chosen_encoder;
    // The earlier choice is kept when its flags allow reuse and the platform reports no need to
    // probe again. The modes and support flags then keep their values too.
    if (previous && !(previous->flags & REPROBE_EACH_LAUNCH) && !platf::encoders_need_reprobe()) {
      return 0;
    }

    last_probe_rfi_support = false;
    // Cleared after `previous` was read, and left null if this probe finds nothing.
    chosen_encoder = nullptr;
    active_hevc_mode = config::video.hevc_mode;
    active_av1_mode = config::video.av1_mode;
    // Yields false for each descriptor on the first probe, and later just for the one chosen last
    // time.
    auto selected_before = [&](const encoder_t *encoder) {
      return previous && previous != encoder;
    };

    // Shared by the passes below, so a memory type that failed in one is not waited for again in
    // the next.
    failed_memory_types_t failed_memory_types;
    encoder_t *selected = nullptr;
    if (!config::video.encoder.empty()) {
      auto named = std::find_if(candidates.begin(), candidates.end(), [](const encoder_t *encoder) {
        return encoder->name == config::video.encoder;
      });
      if (named != candidates.end()) {
        // A failing configured encoder is struck off so the later passes do not test it again. A
        // name that matches no descriptor leaves the candidates as they are, and the search goes
        // on among them.
        if (test_encoder(**named, selected_before(*named), failed_memory_types)) {
          limit_codec_modes(**named);
          selected = *named;
        } else {
          candidates.erase(named);
        }
      }
      if (!selected) {
        BOOST_LOG(error) << "Couldn't find any working encoder matching [" << config::video.encoder << ']';
      }
    }

    BOOST_LOG(info) << "// Testing for available encoders, this may generate errors. You can safely ignore those errors. //";

    // Runs when HEVC or AV1 was explicitly asked for. Failed descriptors are erased, while those
    // that work but miss the modes stay as candidates for the last pass.
    if (!selected && (active_hevc_mode > 1 || active_av1_mode > 1)) {
      for (auto candidate = candidates.begin(); candidate != candidates.end();) {
        if (!test_encoder(**candidate, selected_before(*candidate), failed_memory_types)) {
          candidate = candidates.erase(candidate);
          continue;
        }
        if (meets_mode_requirements(**candidate)) {
          selected = *candidate;
          break;
        }
        ++candidate;
      }
      if (!selected) {
        BOOST_LOG(error) << "Couldn't find any working encoder that meets HEVC/AV1 requirements";
      }
    }

    // Takes the first working candidate and lowers the modes to what it can do. Those kept by the
    // pass above are tested again here. The loop body is skipped when an encoder is already
    // selected.
    for (auto candidate = candidates.begin(); !selected && candidate != candidates.end();) {
      if (test_encoder(**candidate, selected_before(*candidate), failed_memory_types)) {
        limit_codec_modes(**candidate);
        selected = *candidate;
        break;
      }
      candidate = candidates.erase(candidate);
    }

    if (!selected) {
      BOOST_LOG(fatal) << "Unable to find display or encoder during startup.";
      // A configured adapter or output makes a wrong or disconnected choice a likely cause, so the
      // hint differs.
      if (!config::video.adapter_name.empty() || !display_device::output_name_for_device(config::video.output_name).empty()) {
        BOOST_LOG(fatal) << "Please ensure your manually chosen GPU and monitor are connected and powered on.";
      } else {
        BOOST_LOG(fatal) << "Please check that a display is connected and powered on.";
      }
      return -1;
    }
    publish(*selected);
    return 0;
  }
}  // namespace video
