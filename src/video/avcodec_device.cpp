/**
 * @file src/video/avcodec_device.cpp
 * @brief The software encode device.
 */
#include "src/video/avcodec_device.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/video/ffmpeg_error.h"
#include "src/video/video_colorspace.h"

namespace video {
  namespace {
    /** Lanczos scaling with accurate rounding. */
    constexpr int scaler_flags = SWS_LANCZOS | SWS_ACCURATE_RND;

    // Free callback for the buffer that convert() wraps around a captured image. It must do
    // nothing, because the pixels still belong to the image; without a callback libavutil would
    // release them itself.
    void borrow_only(void *opaque, std::uint8_t *data) {
      (void) opaque;
      (void) data;
    }

    // Allocates buffers for a frame whose format, size and colour range are already set, then
    // fills it with black. The range matters because 8-bit black luma is 16 in limited range and 0
    // in full range. Returns 0 or -1.
    int paint_black(AVFrame *frame) {
      if (av_frame_get_buffer(frame, 0) < 0 || av_frame_make_writable(frame) < 0) {
        return -1;
      }
      std::ptrdiff_t line_sizes[4];
      for (int plane = 0; plane < 4; ++plane) {
        line_sizes[plane] = frame->linesize[plane];
      }
      return av_image_fill_black(frame->data, line_sizes, static_cast<AVPixelFormat>(frame->format), frame->color_range, frame->width, frame->height) < 0 ? -1 : 0;
    }
  }  // namespace

  // Leaves the inherited frame pointer alone: after set_frame() it names the same frame as
  // gpu_frame or soft_frame, which are freed here.
  avcodec_software_encode_device_t::~avcodec_software_encode_device_t() {
    sws_freeContext(scaler);
    av_frame_free(&scaler_output);
    av_frame_free(&scaler_input);
    if (soft_frame != gpu_frame) {
      av_frame_free(&soft_frame);
    }
    av_frame_free(&gpu_frame);
  }

  // Has to succeed before set_colorspace() and convert(), which both use the scaler. Whatever an
  // earlier call made is released before it is replaced, and anything left by a failed call is
  // freed by the destructor.
  int avcodec_software_encode_device_t::init(int source_width, int source_height, AVFrame *encoder_frame, int sw_format, bool hardware_frames) {
    if (source_width <= 0 || source_height <= 0) {
      BOOST_LOG(error) << "Invalid capture size [" << source_width << 'x' << source_height << ']';
      return -1;
    }
    AVFrame *target = encoder_frame;
    // The scaler writes to system memory, so hardware frames get a separate frame of the same size
    // that convert() uploads. Otherwise the encoder's own frame is painted, and it stays the
    // caller's until set_frame().
    if (hardware_frames) {
      av_frame_free(&soft_frame);
      soft_frame = av_frame_alloc();
      soft_frame->format = sw_format;
      soft_frame->width = encoder_frame->width;
      soft_frame->height = encoder_frame->height;
      soft_frame->color_range = encoder_frame->color_range;
      target = soft_frame;
    } else {
      frame = encoder_frame;
    }
    if (paint_black(target) != 0) {
      BOOST_LOG(error) << "Couldn't allocate the encoder's frame";
      return -1;
    }

    // The smaller ratio makes the whole picture fit. A 2560x2160 capture in a 1920x1080 frame
    // gives min(0.5, 0.75) = 0.5, so the output is 1280x1080 with pad_left 320 and pad_top 0.
    const float scale = std::min(static_cast<float>(encoder_frame->height) / source_height, static_cast<float>(encoder_frame->width) / source_width);
    const int out_width = static_cast<int>(source_width * scale);
    const int out_height = static_cast<int>(source_height * scale);

    av_frame_free(&scaler_input);
    scaler_input = av_frame_alloc();
    scaler_input->width = source_width;
    scaler_input->height = source_height;
    scaler_input->format = AV_PIX_FMT_BGR0;

    // Only described here; sws_scale_frame() allocates its pixels on first use, which happens only
    // when there are bars.
    av_frame_free(&scaler_output);
    scaler_output = av_frame_alloc();
    scaler_output->width = out_width;
    scaler_output->height = out_height;
    scaler_output->format = sw_format;

    pad_left = (encoder_frame->width - out_width) / 2;
    pad_top = (encoder_frame->height - out_height) / 2;

    sws_freeContext(scaler);
    scaler = sws_alloc_context();
    if (!scaler) {
      return -1;
    }
    AVDictionary *options = nullptr;
    av_dict_set_int(&options, "srcw", scaler_input->width, 0);
    av_dict_set_int(&options, "srch", scaler_input->height, 0);
    av_dict_set_int(&options, "src_format", scaler_input->format, 0);
    av_dict_set_int(&options, "dstw", scaler_output->width, 0);
    av_dict_set_int(&options, "dsth", scaler_output->height, 0);
    av_dict_set_int(&options, "dst_format", scaler_output->format, 0);
    av_dict_set_int(&options, "sws_flags", scaler_flags, 0);
    av_dict_set_int(&options, "threads", config::video.min_threads, 0);
    auto status = av_opt_set_dict(scaler, &options);
    av_dict_free(&options);
    if (status < 0) {
      BOOST_LOG(error) << "Failed to set SWS options: " << av_error_text(status);
      return -1;
    }
    status = sws_init_context(scaler, nullptr, nullptr);
    if (status < 0) {
      BOOST_LOG(error) << "Failed to initialize SWS: " << av_error_text(status);
      return -1;
    }
    return 0;
  }

  // Ownership passes even if getting the surface fails, since gpu_frame is assigned first. Without
  // a frames context, new_frame should be the frame init() painted, because convert() writes
  // straight into its planes.
  int avcodec_software_encode_device_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    frame = new_frame;
    if (hw_frames_ctx) {
      av_frame_free(&gpu_frame);
      gpu_frame = new_frame;
      return av_hwframe_get_buffer(hw_frames_ctx, new_frame, 0) != 0 ? -1 : 0;
    }
    soft_frame = new_frame;
    return 0;
  }

  void avcodec_software_encode_device_t::set_colorspace() {
    const auto colour = avcodec_colorspace_for(colorspace);
    // FFmpeg numbers limited range 1 and full range 2 while swscale expects 0 and 1, hence the
    // minus one. Brightness 0 and 1 << 16 (1.0 in 16.16 fixed point) for contrast and saturation
    // leave the picture unadjusted.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_DEFAULT), 0, sws_getCoefficients(colour.sws_colorspace), colour.range - 1, 0, 1 << 16, 1 << 16);
  }

  int avcodec_software_encode_device_t::convert(platf::img_t &img) {
    if (!scaler || !soft_frame || !img.data) {
      return -1;
    }
    scaler_input->data[0] = img.data;
    scaler_input->linesize[0] = img.row_pitch;
    // A buffer that borrows the image's pixels, so the scaler references them instead of copying.
    scaler_input->buf[0] = av_buffer_create(img.data, static_cast<std::size_t>(img.row_pitch) * img.height, borrow_only, nullptr, AV_BUFFER_FLAG_READONLY);

    int status;
    // Equal sizes mean no bars, so the scaler can write the final frame directly. Otherwise it
    // fills the smaller scaler_output, and only the picture area is copied over; the bars painted
    // once by init() stay in place.
    if (scaler_output->width == soft_frame->width && scaler_output->height == soft_frame->height) {
      status = sws_scale_frame(scaler, soft_frame, scaler_input);
    } else {
      status = sws_scale_frame(scaler, scaler_output, scaler_input);
      if (status >= 0) {
        status = copy_into_soft_frame();
      }
    }
    // Runs on success and failure alike, so scaler_input keeps no pointer to the image once the
    // caller has it back.
    av_buffer_unref(&scaler_input->buf[0]);
    scaler_input->data[0] = nullptr;
    if (status < 0) {
      BOOST_LOG(error) << "Couldn't scale frame: " << av_error_text(status);
      return -1;
    }

    // In software mode soft_frame already is the encoder's frame, so only a frame backed by a
    // hardware pool needs the upload.
    if (frame && frame->hw_frames_ctx) {
      status = av_hwframe_transfer_data(frame, soft_frame, 0);
      if (status < 0) {
        BOOST_LOG(error) << "Failed to transfer image data to hardware frame: " << av_error_text(status);
        return -1;
      }
    }
    return 0;
  }

  int avcodec_software_encode_device_t::copy_into_soft_frame() {
    const auto format = static_cast<AVPixelFormat>(scaler_output->format);
    const auto *descriptor = av_pix_fmt_desc_get(format);
    const int planes = av_pix_fmt_count_planes(format);
    if (!descriptor || planes < 0) {
      return AVERROR(EINVAL);
    }
    for (int plane = 0; plane < planes; ++plane) {
      // Later planes hold chroma and shrink by the format's shifts. The step is the byte distance
      // between samples: in NV12 it is 2 for the interleaved plane, so a pad_left of 320 becomes
      // (320 >> 1) * 2 = 320 bytes, while in planar 4:2:0 with 8 bits it becomes 160.
      const int horizontal_shift = plane == 0 ? 0 : descriptor->log2_chroma_w;
      const int vertical_shift = plane == 0 ? 0 : descriptor->log2_chroma_h;
      const int step = descriptor->comp[plane].step;
      const int rows = scaler_output->height >> vertical_shift;
      const int row_bytes = (scaler_output->width >> horizontal_shift) * step;
      const int top = pad_top >> vertical_shift;
      const int left = (pad_left >> horizontal_shift) * step;
      for (int row = 0; row < rows; ++row) {
        std::memcpy(soft_frame->data[plane] + (top + row) * soft_frame->linesize[plane] + left, scaler_output->data[plane] + row * scaler_output->linesize[plane], row_bytes);
      }
    }
    return 0;
  }
}  // namespace video
