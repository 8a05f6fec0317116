/**
 * @file src/video/avcodec_session.cpp
 * @brief Opening FFmpeg encoders and encoding frames through them.
 */
#include "src/video/avcodec_session.h"

#include <algorithm>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
}

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/video/avcodec_device.h"
#include "src/video/cbs.h"
#include "src/video/ffmpeg_error.h"
#include "src/video/video_colorspace.h"

namespace video {
  namespace {
    /** Bounds of what a session is opened with; the client's numbers are checked against them first. */
    constexpr int max_gop = std::numeric_limits<int>::max();

    // FFmpeg's free functions take the address of a pointer so they can null it. The deleters here
    // pass the address of their own parameter, which is enough because unique_ptr drops its copy
    // anyway.
    struct codec_context_deleter {
      void operator()(AVCodecContext *context) const {
        avcodec_free_context(&context);
      }
    };

    using codec_context_t = std::unique_ptr<AVCodecContext, codec_context_deleter>;

    // Drops one reference only; the buffer itself lives on while another object, such as the codec
    // context, still holds a reference.
    struct buffer_deleter {
      void operator()(AVBufferRef *buffer) const {
        av_buffer_unref(&buffer);
      }
    };

    using buffer_t = std::unique_ptr<AVBufferRef, buffer_deleter>;

    struct frame_deleter {
      void operator()(AVFrame *frame) const {
        av_frame_free(&frame);
      }
    };

    using frame_t = std::unique_ptr<AVFrame, frame_deleter>;

    // Turns the rate in hundredths of a frame per second into an exact fraction, so that NTSC
    // rates don't drift. When framerateX100 is zero or negative, the whole-number framerate is
    // used instead.
    AVRational exact_frame_rate(const config_t &config) {
      const int rate_x100 = config.framerateX100;
      if (rate_x100 <= 0) {
        return AVRational {config.framerate, 1};
      }
      // Catches multiples of 29.97: 5994 / 2997 = 2 gives 60000/1001, and 11988 gives 120000/1001.
      // The division comes first and is exact because the remainder is zero.
      if (rate_x100 % 2997 == 0) {
        return AVRational {rate_x100 / 2997 * 30000, 1001};
      }
      // 23.976 fps can arrive rounded down or up, and neither value is a multiple of 2997, so both
      // are matched by hand.
      if (rate_x100 == 2397 || rate_x100 == 2398) {
        return AVRational {24000, 1001};
      }
      // Other rates go through a rational approximation; 12000 becomes 120/1.
      return av_d2q(rate_x100 / 100.0, 67108864);
    }

    // Picks the profile from codec, chroma sampling and dynamic range. With 4:4:4, HEVC uses the
    // range extensions profile for either dynamic range setting. AV1 ignores dynamicRange because
    // its Main profile covers both 8 and 10 bits. An unknown format yields FF_PROFILE_UNKNOWN, and
    // open_context() then leaves the codec's default.
    int profile_for(const config_t &config) {
      const bool yuv444 = config.chromaSamplingType == 1;
      switch (config.videoFormat) {
        case 0:
          return yuv444 ? FF_PROFILE_H264_HIGH_444_PREDICTIVE : FF_PROFILE_H264_HIGH;
        case 1:
          return yuv444 ? FF_PROFILE_HEVC_REXT : config.dynamicRange ? FF_PROFILE_HEVC_MAIN_10 :
                                                                        FF_PROFILE_HEVC_MAIN;
        case 2:
          return yuv444 ? FF_PROFILE_AV1_HIGH : FF_PROFILE_AV1_MAIN;
        default:
          return FF_PROFILE_UNKNOWN;
      }
    }

    // The bit depth comes from the colorspace chosen for the device, not from config.dynamicRange.
    // Chroma types other than 0 and 1, and depths other than 8 and 10, have no format here.
    int sw_format_for(const encoder_platform_formats_avcodec &formats, const stream_colorspace_t &colorspace, const config_t &config) {
      const bool yuv444 = config.chromaSamplingType == 1;
      if (config.chromaSamplingType != 0 && !yuv444) {
        return AV_PIX_FMT_NONE;
      }
      if (colorspace.bit_depth == 8) {
        return yuv444 ? formats.sw_format_8bit_444 : formats.sw_format_8bit_420;
      }
      if (colorspace.bit_depth == 10) {
        return yuv444 ? formats.sw_format_10bit_444 : formats.sw_format_10bit_420;
      }
      return AV_PIX_FMT_NONE;
    }

    /** Checks the client's rate and bitrate before any arithmetic uses them; the target in bit/s, or -1. */
    std::int64_t target_bitrate(const config_t &config) {
      // set_rate_control() later divides by framerate, so zero has to be stopped here.
      if (config.framerate < 1) {
        BOOST_LOG(error) << "Refusing a frame rate of " << config.framerate << " fps";
        return -1;
      }
      // A configured maximum below 1 means no cap. With a cap of 20000, a request for 50000 kbit/s
      // becomes 20000 and the result is 20000000 bit/s.
      const std::int64_t kbps = config::video.max_bitrate < 1 ? config.bitrate : std::min(config.bitrate, config::video.max_bitrate);
      const std::int64_t bits_per_second = kbps * 1000;
      // The product is computed in 64 bits and then compared with the int range, because the
      // buffer size derived from it is stored as an int. The largest rate that passes is 2147483
      // kbit/s.
      if (kbps < 1 || bits_per_second > std::numeric_limits<int>::max()) {
        BOOST_LOG(error) << "Refusing a bitrate of " << config.bitrate << " kbit/s";
        return -1;
      }
      return bits_per_second;
    }

    // Needs context.slices to be final, since the buffer size depends on it, and a target already
    // checked by target_bitrate().
    void set_rate_control(AVCodecContext &context, const encoder_t &encoder, const config_t &config, std::int64_t target, bool hardware) {
      BOOST_LOG(info) << "Streaming bitrate is " << target;
      context.rc_max_rate = target;
      // Keeping the average one bit below the maximum stops the two from being equal, which an
      // encoder may read as a request for constant bitrate. Other encoders get equal average,
      // minimum and maximum rates.
      if (encoder.flags & VBR_AS_CBR) {
        context.bit_rate = target - 1;
      } else {
        context.bit_rate = target;
        context.rc_min_rate = target;
      }
      if (encoder.flags & UNOFFICIAL_COMPLIANCE) {
        context.strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
      }
      if (encoder.flags & NO_RC_BUFFER) {
        return;
      }
      // A buffer of one frame's worth of bits keeps any single frame from growing far beyond its
      // share: 20000000 bit/s at 60 fps gives 333333 bits.
      if (hardware || (context.slices <= 1 && config.videoFormat != 1)) {
        context.rc_buffer_size = static_cast<int>(target / config.framerate);
        return;
      }
      // Software HEVC, and software encoding with several slices, gets one and a half frames of
      // buffer. At 60 fps this is 600 / 15 = 40, so 20000000 bit/s gives 500000 bits. At 1 fps the
      // integer division yields 0, which the max() below raises to 1.
      const int frames_and_a_half = config.framerate * 10 / 15;
      context.rc_buffer_size = static_cast<int>(target / std::max(frames_and_a_half, 1));
    }

    // Copies the display's mastering data onto the frame that the session reuses for every
    // picture. A missing display or failed read is logged and the stream still opens, just without
    // the metadata.
    void attach_hdr_metadata(platf::display_t *display, AVFrame *frame) {
      platf::hdr_metadata_t metadata {};
      if (!display || !display->read_hdr_metadata(metadata)) {
        BOOST_LOG(error) << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
        return;
      }
      auto *mastering = av_mastering_display_metadata_create_side_data(frame);
      for (int primary = 0; primary < 3; ++primary) {
        // Chromaticities are in units of 1/50000, so a stored 15635 means 0.3127. Minimum
        // luminance below is in 1/10000 nit, while the maximum is in whole nits.
        mastering->display_primaries[primary][0] = av_make_q(metadata.display_primaries[primary].x, 50000);
        mastering->display_primaries[primary][1] = av_make_q(metadata.display_primaries[primary].y, 50000);
      }
      mastering->white_point[0] = av_make_q(metadata.white_point.x, 50000);
      mastering->white_point[1] = av_make_q(metadata.white_point.y, 50000);
      mastering->min_luminance = av_make_q(metadata.min_display_luminance, 10000);
      mastering->max_luminance = av_make_q(metadata.max_display_luminance, 1);
      // Zero stands for a value the display did not report, so the flags tell the encoder which
      // halves of the structure to use.
      mastering->has_luminance = metadata.max_display_luminance != 0;
      mastering->has_primaries = metadata.display_primaries[0].x != 0;
      if (metadata.max_content_light_level != 0 || metadata.max_frame_average_light_level != 0) {
        auto *light = av_content_light_metadata_create_side_data(frame);
        light->MaxCLL = metadata.max_content_light_level;
        light->MaxFALL = metadata.max_frame_average_light_level;
      }
    }

    /** Builds, configures and opens one codec context; the frames context is made on the way for hardware input. */
    codec_context_t open_context(const AVCodec *codec, platf::display_t *display, encoder_t &encoder, encoder_codec_t &entry, const encoder_platform_formats_avcodec &formats, const config_t &config, platf::avcodec_encode_device_t &device, int sw_format, std::int64_t target, bool with_fallback, int &open_status) {
      // Tells the caller what kind of failure occurred. It turns negative only when the context
      // can't be allocated or avcodec_open2() fails; the hardware setup failures below return null
      // with it still 0, so no fallback options are tried for them.
      open_status = 0;
      codec_context_t context {avcodec_alloc_context3(codec)};
      if (!context) {
        open_status = AVERROR(ENOMEM);
        return nullptr;
      }
      const bool hardware = formats.base_device_type != AV_HWDEVICE_TYPE_NONE;
      const auto rate = exact_frame_rate(config);
      const auto colour = avcodec_colorspace_for(device.colorspace);

      context->width = config.width;
      context->height = config.height;
      context->framerate = rate;
      // One tick lasts one frame, which is why encode() can use the plain frame number as the
      // timestamp.
      context->time_base = av_inv_q(rate);
      if (const int profile = profile_for(config); profile != FF_PROFILE_UNKNOWN) {
        context->profile = profile;
      }
      // B-frames refer to later pictures, so the encoder would have to hold frames back before it
      // could output them.
      context->max_b_frames = 0;
      // Apart from the fixed setting, the interval is made very long so that keyframes come mainly
      // when request_idr_frame() asks for them. The fixed setting gives one every 120 frames, or
      // two seconds at 60 fps.
      if (encoder.flags & FIXED_GOP_120) {
        context->gop_size = 120;
        context->keyint_min = 120;
      } else {
        context->gop_size = (encoder.flags & SHORT_GOP) ? 32767 : max_gop;
        context->keyint_min = max_gop;
      }
      if (config.numRefFrames != 0) {
        if (entry.has(REF_FRAMES_RESTRICT)) {
          context->refs = config.numRefFrames;
        } else {
          BOOST_LOG(warning) << "Client requested reference frame limit, but encoder doesn't support it!";
        }
      }
      context->flags2 |= AV_CODEC_FLAG2_FAST;
      context->flags = AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;
      context->color_primaries = static_cast<AVColorPrimaries>(colour.primaries);
      context->color_trc = static_cast<AVColorTransferCharacteristic>(colour.transfer);
      context->colorspace = static_cast<AVColorSpace>(colour.matrix);
      context->color_range = static_cast<AVColorRange>(colour.range);
      context->sw_pix_fmt = static_cast<AVPixelFormat>(sw_format);
      context->pix_fmt = static_cast<AVPixelFormat>(hardware ? formats.device_pixel_format : sw_format);
      // Software encoding threads by slice, so the slice count is raised to the configured thread
      // minimum: a client asking for 1 with a minimum of 2 gets 2. ONE_SLICE overrides both and so
      // also limits the encoder to one thread.
      context->slices = hardware ? config.slicesPerFrame : std::max(config.slicesPerFrame, config::video.min_threads);
      if (encoder.flags & ONE_SLICE) {
        context->slices = 1;
      }
      context->thread_count = context->slices;
      // Frame threading would delay output by the frames being worked on in parallel; slice
      // threading splits up a single frame instead.
      context->thread_type = FF_THREAD_SLICE;

      if (hardware) {
        if (!formats.init_hardware_input) {
          return nullptr;
        }
        // The result holds either an error code or a device buffer, whose reference is owned from
        // here on.
        auto made = formats.init_hardware_input(&device);
        if (std::holds_alternative<int>(made)) {
          return nullptr;
        }
        buffer_t device_context {std::get<AVBufferRef *>(made)};
        // Some encoders need another device type than the one the capture uses. The derived
        // context keeps its own reference to its source, so reset() can drop ours.
        if (formats.derived_device_type != AV_HWDEVICE_TYPE_NONE) {
          if (device.before_derive_hwdevice(formats.derived_device_type) != 0) {
            return nullptr;
          }
          AVBufferRef *derived = nullptr;
          const auto status = av_hwdevice_ctx_create_derived(&derived, static_cast<AVHWDeviceType>(formats.derived_device_type), device_context.get(), 0);
          if (status < 0) {
            BOOST_LOG(error) << "Failed to derive device context: " << av_error_text(status);
            return nullptr;
          }
          device_context.reset(derived);
        }
        buffer_t frames_context {av_hwframe_ctx_alloc(device_context.get())};
        if (!frames_context) {
          return nullptr;
        }
        auto *frames = reinterpret_cast<AVHWFramesContext *>(frames_context->data);
        frames->format = context->pix_fmt;
        frames->sw_format = static_cast<AVPixelFormat>(sw_format);
        frames->width = context->width;
        frames->height = context->height;
        // No surfaces are allocated up front. The device hook below runs after the common fields
        // are filled and before av_hwframe_ctx_init(), so it can still change them; after that
        // call they are fixed.
        frames->initial_pool_size = 0;
        device.setup_hw_frames(frames);
        if (av_hwframe_ctx_init(frames_context.get()) < 0) {
          return nullptr;
        }
        // The codec context takes its own reference, because frames_context releases the local one
        // at the end of this block.
        context->hw_frames_ctx = av_buffer_ref(frames_context.get());
      }

      AVDictionary *options = nullptr;
      apply_codec_options(&options, config, entry, with_fallback);

      set_rate_control(*context, encoder, config, target, hardware);
      // Runs last, so the device can adjust what the shared options and the rate control have set;
      // all of it must be in place before avcodec_open2().
      device.add_codec_options(context.get(), &options);

      open_status = avcodec_open2(context.get(), codec, &options);
      av_dict_free(&options);
      if (open_status < 0) {
        return nullptr;
      }
      (void) display;
      return context;
    }

    // Flattens the pairs into old, new, old, new in bytes, then builds one entry for each two
    // elements. If every pair is skipped the list is empty but not null.
    std::shared_ptr<const packet_raw_t::replacement_list_t> make_replacements(const std::vector<cbs::nal_pair_t> &pairs) {
      auto list = std::make_shared<packet_raw_t::replacement_list_t>();
      list->bytes.reserve(pairs.size() * 2);
      for (const auto &pair : pairs) {
        // A pair with an empty side would cut the parameter set out of every IDR frame.
        if (pair.old.empty() || pair._new.empty()) {
          continue;
        }
        list->bytes.push_back(pair.old);
        list->bytes.push_back(pair._new);
      }
      // A separate loop, so entries are made only after bytes has stopped growing and its strings
      // no longer move.
      for (std::size_t index = 0; index + 1 < list->bytes.size(); index += 2) {
        list->entries.push_back({list->bytes[index], list->bytes[index + 1]});
      }
      return list;
    }
  }  // namespace

  avcodec_encode_session_t::avcodec_encode_session_t(AVCodecContext *codec_context, std::unique_ptr<platf::avcodec_encode_device_t> device, int rewrite_mode):
      codec_context {codec_context},
      device {std::move(device)},
      rewrite_mode {rewrite_mode} {
  }

  // A null frame puts the encoder in draining mode, and the loop discards packets until none are
  // left. The codec context goes before the device because it may still hold references to the
  // device's frames and hardware context.
  avcodec_encode_session_t::~avcodec_encode_session_t() {
    if (codec_context && avcodec_send_frame(codec_context, nullptr) == 0) {
      AVPacket *scratch = av_packet_alloc();
      while (avcodec_receive_packet(codec_context, scratch) == 0) {
        av_packet_unref(scratch);
      }
      av_packet_free(&scratch);
    }
    avcodec_free_context(&codec_context);
    device.reset();
  }

  int avcodec_encode_session_t::convert(platf::img_t &img) {
    if (!device) {
      return -1;
    }
    return device->convert(img);
  }

  // Marks the device's reused frame, so the request stays in force for each later encode() until
  // request_normal_frame() clears it.
  void avcodec_encode_session_t::request_idr_frame() {
    if (!device || !device->frame) {
      return;
    }
    // FFmpeg 5.1 has no key-frame flag on AVFrame; the key-frame field and the picture type request it.
    device->frame->key_frame = 1;
    device->frame->pict_type = AV_PICTURE_TYPE_I;
  }

  void avcodec_encode_session_t::request_normal_frame() {
    if (!device || !device->frame) {
      return;
    }
    device->frame->key_frame = 0;
    device->frame->pict_type = AV_PICTURE_TYPE_NONE;
  }

  // The frame range is ignored: a full IDR frame refers to nothing earlier, so it recovers the
  // stream whichever frames were lost.
  void avcodec_encode_session_t::invalidate_ref_frames(std::int64_t first_frame, std::int64_t last_frame) {
    (void) first_frame;
    (void) last_frame;
    BOOST_LOG(error) << "Encoder doesn't support reference frame invalidation";
    request_idr_frame();
  }

  // Checks the requested mode against the encoder's known capabilities, opens the codec, then
  // gives the session one frame and a device that fills it. Width and height are the capture size;
  // the encoded size comes from config.
  std::unique_ptr<avcodec_encode_session_t> open_avcodec_session(platf::display_t *display, encoder_t &encoder, const config_t &config, int width, int height, std::unique_ptr<platf::avcodec_encode_device_t> &device) {
    auto *formats = dynamic_cast<encoder_platform_formats_avcodec *>(encoder.platform_formats.get());
    if (!formats || !device) {
      return nullptr;
    }
    auto &entry = encoder.codec_for_format(config);
    if (!entry.has(PASSED) || (display && !display->supports_codec(entry.name, config))) {
      BOOST_LOG(error) << encoder.name << ": " << entry.name << " mode not supported";
      return nullptr;
    }
    if (config.dynamicRange && !entry.has(DYNAMIC_RANGE)) {
      BOOST_LOG(error) << entry.name << ": dynamic range not supported";
      return nullptr;
    }
    if (config.chromaSamplingType == 1 && !entry.has(YUV444)) {
      BOOST_LOG(error) << entry.name << ": YUV 4:4:4 not supported";
      return nullptr;
    }
    const AVCodec *codec = entry.name.empty() ? nullptr : avcodec_find_encoder_by_name(entry.name.c_str());
    if (!codec) {
      BOOST_LOG(error) << "Couldn't open [" << entry.name << ']';
      return nullptr;
    }
    const auto target = target_bitrate(config);
    if (target < 0) {
      return nullptr;
    }
    const int sw_format = sw_format_for(*formats, device->colorspace, config);

    int open_status = 0;
    auto context = open_context(codec, display, encoder, entry, *formats, config, *device, sw_format, target, false, open_status);
    // Only a failure with an error code is retried, and the context is built again from scratch
    // because a failed open can't be reused. Without fallback options the first error is final.
    if (!context && open_status < 0 && !entry.fallback.empty()) {
      BOOST_LOG(info) << "Retrying with fallback configuration options for [" << entry.name << "] after error: " << av_error_text(open_status);
      context = open_context(codec, display, encoder, entry, *formats, config, *device, sw_format, target, true, open_status);
    }
    if (!context) {
      if (open_status < 0) {
        BOOST_LOG(error) << "Could not open codec [" << entry.name << "]: " << av_error_text(open_status);
      }
      return nullptr;
    }

    // This single frame lives as long as the session. It copies its properties from the opened
    // context so that both describe the same picture; its pixels are attached later by the
    // software device's init() or by set_frame().
    frame_t frame {av_frame_alloc()};
    frame->format = context->pix_fmt;
    frame->width = context->width;
    frame->height = context->height;
    frame->color_range = context->color_range;
    frame->color_primaries = context->color_primaries;
    frame->color_trc = context->color_trc;
    frame->colorspace = context->colorspace;
    frame->chroma_location = context->chroma_sample_location;
    if (is_hdr_colorspace(device->colorspace)) {
      attach_hdr_metadata(display, frame.get());
    }

    std::unique_ptr<platf::avcodec_encode_device_t> session_device;
    // A device with data converts by itself and moves into the session. One without only supplies
    // the colorspace, which the software device needs before set_colorspace() below.
    if (device->data) {
      session_device = std::move(device);
    } else {
      auto software_device = std::make_unique<avcodec_software_encode_device_t>();
      if (software_device->init(width, height, frame.get(), sw_format, formats->base_device_type != AV_HWDEVICE_TYPE_NONE) != 0) {
        return nullptr;
      }
      software_device->colorspace = device->colorspace;
      session_device = std::move(software_device);
    }
    // release() hands the frame over before the result is known, so set_frame() must own it even
    // on failure. The software device gets back the frame that init() prepared.
    if (session_device->set_frame(frame.release(), context->hw_frames_ctx) != 0) {
      return nullptr;
    }
    session_device->set_colorspace();

    const bool rewritable_codec = config.videoFormat == 0 || config.videoFormat == 1;
    // Yields 1 for H.264 and 2 for HEVC when the encoder lacks VUI_PARAMETERS. AV1 has no such
    // parameter sets and stays at 0.
    const int rewrite_mode = rewritable_codec && !entry.has(VUI_PARAMETERS) ? config.videoFormat + 1 : 0;
    return std::make_unique<avcodec_encode_session_t>(context.release(), std::move(session_device), rewrite_mode);
  }

  // Encodes the picture that the last convert() left in the device's frame, so that call has to
  // come first.
  int avcodec_encode_session_t::encode(std::int64_t frame_nr, safe::queue_t<packet_t> &packets, void *channel_data, std::optional<std::chrono::steady_clock::time_point> frame_timestamp) {
    AVFrame *frame = device->frame;
    frame->pts = frame_nr;
    auto status = avcodec_send_frame(codec_context, frame);
    if (status < 0) {
      BOOST_LOG(error) << "Could not send a frame for encoding: " << av_error_text(status);
      return -1;
    }

    while (true) {
      auto packet = std::make_unique<packet_raw_avcodec>();
      status = avcodec_receive_packet(codec_context, packet->av_packet);
      // EAGAIN means the encoder wants another frame before it yields more, which is the normal
      // end of this loop. One frame may produce no packet or several.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
        return 0;
      }
      if (status < 0) {
        return status;
      }

      if (packet->av_packet->flags & AV_PKT_FLAG_KEY) {
        BOOST_LOG(debug) << "Frame " << frame_nr << ": IDR Keyframe (AV_FRAME_FLAG_KEY)";
      } else if (frame->key_frame) {
        BOOST_LOG(error) << "Encoder did not produce IDR frame when requested!";
      }

      // Done once, on the first packet, which is expected to carry the parameter sets. Clearing
      // rewrite_mode afterwards makes later packets share the same list through the shared
      // pointer.
      if (rewrite_mode != 0) {
        const std::string_view bytes {reinterpret_cast<const char *>(packet->av_packet->data), static_cast<std::size_t>(packet->av_packet->size)};
        std::vector<cbs::nal_pair_t> pairs;
        if (rewrite_mode == 1) {
          pairs.push_back(cbs::rewrite_h264_sps(codec_context, bytes));
        } else {
          auto [vps, sps] = cbs::rewrite_hevc_vps_sps(codec_context, bytes);
          pairs.push_back(std::move(vps));
          pairs.push_back(std::move(sps));
        }
        replacements = make_replacements(pairs);
        rewrite_mode = 0;
      }

      // An encoder can return a packet for an earlier frame. Such a packet gets no capture time,
      // since frame_timestamp belongs only to the frame just sent.
      if (packet->av_packet->pts == frame_nr) {
        packet->capture_time = frame_timestamp;
      }
      packet->replacements = replacements;
      packet->session_ref = channel_data;
      packets.push(std::move(packet));
    }
  }
}  // namespace video
