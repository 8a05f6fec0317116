/**
 * @file bench/encode_bench.cpp
 * @brief Milliseconds per 1080p frame through our software encode device and
 *        FFmpeg session, against bare libswscale and libavcodec with the same
 *        settings; then how long the encoder probe takes.
 *
 * The last two lines read "encode ratio <r>" and "probe <a> <b>" (default
 * settings, then HEVC mode 3, in milliseconds).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "src/config/config.h"
#include "src/video/avcodec_session.h"
#include "src/video/video.h"
#include "src/video/video_colorspace.h"
#include "tests/support/display_session.h"

namespace {
  constexpr int frame_width = 1920;
  constexpr int frame_height = 1080;
  constexpr int frame_rate = 60;
  // In kilobits per second; bare_path_t multiplies it by 1000, because libavcodec counts in bits.
  constexpr int bitrate_kbps = 20000;

  /** A BGRX picture with a square that moves every frame. */
  struct moving_picture_t: platf::img_t {
    moving_picture_t() {
      // Four bytes per pixel with no padding between rows: 1920 * 1080 * 4 = 8,294,400 bytes. The
      // cast makes the product a size_t from the first factor on.
      pixels.resize(static_cast<std::size_t>(frame_width) * frame_height * 4);
      // data points into the vector, so pixels must not be resized from here on.
      data = pixels.data();
      width = frame_width;
      height = frame_height;
      pixel_pitch = 4;
      row_pitch = frame_width * 4;
    }

    void advance(int frame) {
      // The square moves 8 pixels per frame and wraps before its 200-pixel width would cross the
      // right edge: frame 7 puts it at 56, frame 215 back at 0 (1720 % 1720).
      const int square_left = (frame * 8) % (frame_width - 200);
      for (int y = 0; y < frame_height; ++y) {
        for (int x = 0; x < frame_width; ++x) {
          auto *pixel = &pixels[(static_cast<std::size_t>(y) * frame_width + x) * 4];
          const bool in_square = x >= square_left && x < square_left + 200 && y >= 400 && y < 600;
          // Integer scaling over the width keeps the gradient within a byte: the last column gives
          // 1919 * 255 / 1920 = 254.
          pixel[0] = in_square ? 255 : static_cast<std::uint8_t>(x * 255 / frame_width);
          pixel[1] = in_square ? 255 : static_cast<std::uint8_t>(y * 255 / frame_height);
          pixel[2] = in_square ? 255 : 128;
          pixel[3] = 0;
        }
      }
    }

    std::vector<std::uint8_t> pixels;
  };

  video::config_t stream_config() {
    // The fields are filled by position, so a change to the order of config_t's members changes
    // what these numbers set.
    return video::config_t {frame_width, frame_height, frame_rate, 0, bitrate_kbps, 1, 0, 0, 0, 0, 0, 0};
  }

  /** Pictures prepared once, so that drawing them is not measured. */
  std::vector<std::unique_ptr<moving_picture_t>> &pictures() {
    // Built on the first call. The benchmark fetches its picture before it starts its own clock,
    // so the drawing stays out of both counters.
    static std::vector<std::unique_ptr<moving_picture_t>> prepared = [] {
      std::vector<std::unique_ptr<moving_picture_t>> made;
      for (int frame = 0; frame < 8; ++frame) {
        made.push_back(std::make_unique<moving_picture_t>());
        made.back()->advance(frame);
      }
      return made;
    }();
    return prepared;
  }

  /** Our software encode device and FFmpeg session. */
  class our_path_t {
  public:
    our_path_t() {
      auto device = std::make_unique<platf::avcodec_encode_device_t>();
      // Set before the session opens, since the device is handed over in the next call.
      device->colorspace = video::colorspace_from_client(stream_config(), false);
      session = video::open_avcodec_session(nullptr, video::software, stream_config(), frame_width, frame_height, device);
    }

    void encode(platf::img_t &picture) {
      // encode() is given no picture, so convert() has to bring this one into the session first.
      session->convert(picture);
      session->encode(frame++, packets, nullptr, std::nullopt);
      // Emptied after every frame, so that packets don't pile up in the queue over the run.
      while (packets.ready()) {
        packets.pop();
      }
    }

    // Null when the session couldn't be opened; the benchmark checks this before it encodes
    // anything.
    std::unique_ptr<video::avcodec_encode_session_t> session;

  private:
    safe::queue_t<video::packet_t> packets {1024};
    std::int64_t frame = 1;
  };

  /** Bare libswscale and libavcodec with the session's settings. */
  class bare_path_t {
  public:
    bare_path_t() {
      const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
      context = avcodec_alloc_context3(codec);
      context->width = frame_width;
      context->height = frame_height;
      // One tick is one frame, so a pts that rises by one per picture means 60 frames per second.
      context->time_base = AVRational {1, frame_rate};
      context->framerate = AVRational {frame_rate, 1};
      context->pix_fmt = AV_PIX_FMT_YUV420P;
      // Without B-frames no picture has to wait for a later one.
      context->max_b_frames = 0;
      // The largest interval keeps the encoder from inserting periodic keyframes, which would make
      // some frames cost more than others.
      context->gop_size = std::numeric_limits<int>::max();
      context->keyint_min = std::numeric_limits<int>::max();
      context->flags = AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;
      context->flags2 |= AV_CODEC_FLAG2_FAST;
      context->slices = config::video.min_threads;
      context->thread_count = context->slices;
      // Slice threads share the work on one picture, whereas frame threads would add a delay of
      // whole frames.
      context->thread_type = FF_THREAD_SLICE;
      // Equal target, maximum and minimum ask for a constant rate: 20000 * 1000 = 20,000,000 bits
      // per second.
      context->bit_rate = context->rc_max_rate = context->rc_min_rate = bitrate_kbps * 1000;
      // The buffer holds one frame's share of the rate: 20,000,000 / 60 = 333,333 bits.
      context->rc_buffer_size = bitrate_kbps * 1000 / frame_rate;
      AVDictionary *options = nullptr;
      av_dict_set(&options, "preset", config::video.sw_preset.c_str(), 0);
      av_dict_set(&options, "tune", config::video.sw_tune.c_str(), 0);
      avcodec_open2(context, codec, &options);
      // avcodec_open2 leaves the options it didn't recognise in the dictionary, which stays ours
      // to free.
      av_dict_free(&options);

      // Input and output have the same size, so only the pixel format changes; 4:2:0 leaves each
      // chroma plane at 960x540.
      scaler = sws_getContext(frame_width, frame_height, AV_PIX_FMT_BGR0, frame_width, frame_height, AV_PIX_FMT_YUV420P, SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
      frame = av_frame_alloc();
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = frame_width;
      frame->height = frame_height;
      // Needs the format and both dimensions set above; 0 lets FFmpeg choose the alignment, so
      // rows may be wider than the picture and linesize must be used.
      av_frame_get_buffer(frame, 0);
      packet = av_packet_alloc();
    }

    ~bare_path_t() {
      av_packet_free(&packet);
      av_frame_free(&frame);
      sws_freeContext(scaler);
      avcodec_free_context(&context);
    }

    // The class owns raw FFmpeg pointers, and a copy would free them twice.
    bare_path_t(const bare_path_t &) = delete;
    bare_path_t &operator=(const bare_path_t &) = delete;

    void encode(platf::img_t &picture) {
      const std::uint8_t *source[1] {picture.data};
      const int source_stride[1] {picture.row_pitch};
      sws_scale(scaler, source, source_stride, 0, frame_height, frame->data, frame->linesize);
      frame->pts = index++;
      avcodec_send_frame(context, frame);
      // One picture may yield no packet or several; the loop ends when the encoder wants more
      // input. Unref drops the payload but keeps the packet for reuse.
      while (avcodec_receive_packet(context, packet) == 0) {
        av_packet_unref(packet);
      }
    }

  private:
    AVCodecContext *context = nullptr;
    SwsContext *scaler = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    std::int64_t index = 1;
  };

  using milliseconds_t = std::chrono::duration<double, std::milli>;

  /**
   * @brief Both paths frame by frame, taking turns at going first, so that
   *        both meet the same load of a shared machine; counters "ours_ms"
   *        and "bare_ms" are their milliseconds per frame.
   */
  void BM_session_against_bare(benchmark::State &state) {
    our_path_t ours;
    bare_path_t bare;
    if (!ours.session) {
      state.SkipWithError("no session");
      return;
    }
    milliseconds_t ours_total {};
    milliseconds_t bare_total {};
    std::size_t frame = 0;
    // Works for both paths because each has an encode() taking a picture; conversion and encoding
    // are timed together.
    const auto timed = [](auto &path, platf::img_t &picture, milliseconds_t &total) {
      const auto start = std::chrono::steady_clock::now();
      path.encode(picture);
      total += std::chrono::steady_clock::now() - start;
    };
    for (auto _ : state) {
      auto &picture = *pictures()[frame % pictures().size()];
      // The increment comes after the picture was chosen, so both sides get the same one: frame 9
      // uses picture 1 and, being odd, runs the bare path first.
      if (frame++ % 2 == 0) {
        timed(ours, picture, ours_total);
        timed(bare, picture, bare_total);
      } else {
        timed(bare, picture, bare_total);
        timed(ours, picture, ours_total);
      }
    }
    // frame has counted the iterations by now, so this is the mean per picture.
    state.counters["ours_ms"] = ours_total.count() / static_cast<double>(frame);
    state.counters["bare_ms"] = bare_total.count() / static_cast<double>(frame);
  }

  /** Keeps the counters of the runs. */
  class recording_reporter_t: public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
      for (const auto &run : runs) {
        for (const auto &[name, counter] : run.counters) {
          // Keyed by counter name alone, so a later run with the same counter replaces the earlier
          // value.
          counters[name] = counter.value;
        }
      }
      ConsoleReporter::ReportRuns(runs);
    }

    std::map<std::string, double> counters;
  };

  double probe_milliseconds(int hevc_mode) {
    // The mode stays set after the return; main puts it back once both probes are timed.
    config::video.hevc_mode = hevc_mode;
    const auto start = std::chrono::steady_clock::now();
    video::select_encoder();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
}  // namespace

// A fixed 240 iterations show each of the eight pictures 30 times and let each side go first 120
// times.
BENCHMARK(BM_session_against_bare)->Unit(benchmark::kMillisecond)->Iterations(240);

int main(int argc, char **argv) {
  // Keeps FFmpeg's messages out of the printed results.
  av_log_set_level(AV_LOG_QUIET);
  // The probe lists the displays through the display configuration, which the host starts before it probes.
  const test_support::display_session_t displays;
  if (!displays.started()) {
    std::fprintf(stderr, "the display configuration did not start\n");
    return 1;
  }
  const double probe_default = probe_milliseconds(0);
  const double probe_hevc = probe_milliseconds(3);
  // Back to the default mode with one more, untimed probe, so that the benchmark doesn't run on
  // what the mode 3 probe selected.
  config::video.hevc_mode = 0;
  video::select_encoder();

  benchmark::Initialize(&argc, argv);
  recording_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // A counter that was never recorded, as after a skipped run, reads as 0 here, and the ratio is
  // then printed as 0.000.
  const double ours = reporter.counters["ours_ms"];
  const double bare = reporter.counters["bare_ms"];
  std::printf("encode ratio %.3f\n", bare > 0 ? ours / bare : 0.0);
  std::printf("probe %.0f %.0f\n", probe_default, probe_hevc);
  return 0;
}
