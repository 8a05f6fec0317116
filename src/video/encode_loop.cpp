/**
 * @file src/video/encode_loop.cpp
 * @brief The encode loop of one streaming session.
 */
#include "src/video/encode_loop.h"

#include <cmath>
#include <thread>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/platform/common.h"
#include "src/platform/host_tuning.h"
#include "src/video/detached_teardown.h"
#include "src/video/nvenc_session.h"
#include "src/video/video.h"
#include "src/video/video_colorspace.h"

using namespace std::literals;

namespace video {
  namespace {
    /** Consecutive encode runs that encode nothing before the session's video side gives up. */
    constexpr int max_fruitless_runs = 20;
    // The pause follows each fruitless run except the last, so giving up takes 19 pauses, about
    // 1.9 seconds, plus the time of the runs themselves.
    constexpr auto fruitless_run_backoff = 100ms;

    // Only a chromaSamplingType of 1 selects 4:4:4; other values fall back to 4:2:0. The depth
    // comes from the colour space that was settled on, not from the client's request in the
    // config.
    platf::pixel_format_e pixel_format_for(const encoder_t &encoder, const config_t &config, const stream_colorspace_t &colorspace) {
      const auto &formats = *encoder.platform_formats;
      const bool ten_bit = colorspace.bit_depth == 10;
      if (config.chromaSamplingType != 1) {
        return ten_bit ? formats.format_10bit_420 : formats.format_8bit_420;
      }
      return ten_bit ? formats.format_10bit_444 : formats.format_8bit_444;
    }

    // A configured target above zero wins. Otherwise the result is half the stream's rate, halved
    // before the cast, so an integer rate of 75 gives 37 and a rate of 1 gives 0, which
    // encode_run() handles separately.
    double minimum_fps_for(const config_t &config) {
      if (config::video.minimum_fps_target > 0) {
        return config::video.minimum_fps_target;
      }
      return static_cast<double>(config.framerate / 2);
    }

    /** Runs one encode session until the display is re-created or the session ends; the frames it encoded. */
    int encode_run(int &frame_nr, safe::mail_t &mail, img_event_t &images, const config_t &config, std::shared_ptr<platf::display_t> display, std::unique_ptr<platf::encode_device_t> &&device, safe::event_t<bool> &reinit_event, encoder_t &encoder, void *channel_data) {
      // The session takes over the device. A failure returns 0 frames, which the caller counts as
      // a fruitless run unless a display reset is pending.
      auto session = create_encode_session(display.get(), encoder, config, display->width, display->height, std::move(device));
      if (!session) {
        return 0;
      }

      const double minimum_fps = minimum_fps_for(config);
      // The longest wait for a new image before the previous one is encoded again. A minimum of 30
      // fps gives 33,333,334 ns after rounding up; a minimum of 0 would divide by zero, so an hour
      // stands in for it.
      const auto frame_interval = minimum_fps > 0 ? std::chrono::nanoseconds {static_cast<std::int64_t>(std::ceil(1e9 / minimum_fps))} : std::chrono::nanoseconds {std::chrono::hours {1}};
      BOOST_LOG(info) << "Minimum FPS target set to ~" << minimum_fps << "fps (" << 1000 / minimum_fps << "ms)";

      auto shutdown_event = mail->event<bool>("shutdown");
      auto idr_event = mail->event<bool>("idr");
      auto invalidate_event = mail->event<std::pair<std::int64_t, std::int64_t>>("invalidate_ref_frames");
      auto packets = mail::hub->queue<packet_t>("video_packets");

      // Gives the encoder a valid picture before any capture arrives. The first pass can need it,
      // because a pending IDR request makes the loop encode without waiting for an image.
      auto blank = display->new_img();
      if (!blank || display->blank_img(blank.get()) != 0 || session->convert(*blank) != 0) {
        return 0;
      }

      int encoded = 0;
      while (true) {
        // The frame_nr test lets the first frame of the stream go out even while a display reset
        // is pending. The number carries over between runs, so later runs leave on a reset before
        // encoding anything.
        if (shutdown_event->ready() || !images->running() || (reinit_event.ready() && frame_nr > 1)) {
          break;
        }
        // Pending ranges are drained before the encode below, so that the next frame already takes
        // the lost reference frames into account.
        while (invalidate_event->ready()) {
          if (auto frames = invalidate_event->pop(0ms)) {
            session->invalidate_ref_frames(frames->first, frames->second);
          }
        }
        bool idr_requested = false;
        if (idr_event->ready() && idr_event->pop(0ms)) {
          session->request_idr_frame();
          idr_requested = true;
        }

        // Stays empty when no new image is converted in this pass, so a repeated picture is
        // encoded without a capture time.
        std::optional<std::chrono::steady_clock::time_point> frame_timestamp;
        // An IDR request must be answered quickly, so it takes an image only if one is already
        // waiting. Otherwise the pop waits up to frame_interval; on a timeout the loop goes on and
        // encodes the last converted picture again, which keeps up the minimum rate on a still
        // screen.
        if (!idr_requested || images->ready()) {
          if (auto img = images->pop(frame_interval)) {
            frame_timestamp = img->frame_timestamp.load();
            if (session->convert(*img) != 0) {
              BOOST_LOG(error) << "Could not convert image";
              break;
            }
          } else if (!images->running()) {
            // An empty pop means either a timeout or a stopped event; only the latter ends the
            // run.
            break;
          }
        }

        if (session->encode(frame_nr, *packets, channel_data, frame_timestamp) != 0) {
          BOOST_LOG(error) << "Could not encode video packet";
          break;
        }
        // The caller owns this counter, so numbering continues without a gap when a new session
        // replaces this one after a display reset.
        ++frame_nr;
        ++encoded;
        // Withdraws the IDR request made above, so that it applies to one frame only.
        session->request_normal_frame();
        // Without a mouse Windows draws no pointer into the captured desktop.
        platf::force_mouse_keys();
      }

      // Encoders with this flag have their session handed to tear_down_detached(); for the others
      // it is destroyed on this thread when the function returns.
      if (encoder.flags & DETACHED_TEARDOWN) {
        tear_down_detached(std::move(session));
      }
      return encoded;
    }

    /** Opens the encode session that matches the kind of the device it is handed. */
    class session_opener_t: public platf::encode_device_visitor_t {
    public:
      session_opener_t(platf::display_t *display, encoder_t &encoder, const config_t &config, int width, int height):
          display {display},
          encoder {encoder},
          config {config},
          width {width},
          height {height} {
      }

      void visit(std::unique_ptr<platf::avcodec_encode_device_t> device) override {
        session = open_avcodec_session(display, encoder, config, width, height, device);
      }

      // The encoder is initialised with the colour space stored in the device, so that must be set
      // before the device is handed over. If initialisation fails, the device is destroyed here
      // and session stays empty.
      void visit(std::unique_ptr<platf::nvenc_encode_device_t> device) override {
        if (!device->init_encoder(config, device->colorspace)) {
          return;
        }
        session = std::make_unique<nvenc_encode_session_t>(std::move(device));
      }

      /** The opened session; none until a device was handed over, or when opening failed. */
      std::unique_ptr<encode_session_t> session;

    private:
      // Borrowed for the duration of create_encode_session(); the opener must not outlive the
      // arguments of that call.
      platf::display_t *display;
      encoder_t &encoder;
      const config_t &config;
      int width;
      int height;
    };

    // Joins the shared capture by queueing an image event, then performs one encode_run() per
    // display until the session ends. Each way out of the loop reaches the two lines at the end
    // that stop the images and raise shutdown.
    void run_session_async(safe::mail_t mail, const config_t &config, void *channel_data) {
      auto shutdown_event = mail->event<bool>("shutdown");
      auto images = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();

      if (auto capture = async_capture.ref()) {
        auto join_queue = capture->join_queue;
        join_queue->push(capture_ctx_t {images, config});
        if (join_queue->running()) {
          int frame_nr = 1;
          auto touch_port_event = mail->event<input::touch_port_t>("touch_port");
          auto hdr_event = mail->event<hdr_info_t>("hdr");
          platf::set_thread_priority(platf::thread_level_e::high);

          int fruitless_runs = 0;
          while (!shutdown_event->ready() && images->running() && join_queue->running()) {
            // With a reset pending, a new run would end at once after the stream's first frame, so
            // poll until the flag clears.
            if (capture->reset_event.ready()) {
              std::this_thread::sleep_for(20ms);
              continue;
            }
            // The capture side is held only weakly here, so the lock can fail between displays.
            // The strong reference moves into encode_run() and is gone once that returns, so this
            // thread does not keep an old display alive between runs.
            auto display = capture->display_ref.load().lock();
            if (!display) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            auto device = create_encode_device(*display, *chosen_encoder.load(), config);
            // Unlike a failed run, a missing device is not retried; it ends the stream's video at
            // once.
            if (!device) {
              break;
            }
            // Published again for each run, since a re-created display can differ in size or
            // position.
            touch_port_event->set(touch_port_from_capture(*display, config));
            auto hdr_info = std::make_unique<hdr_info_raw_t>();
            if (is_hdr_colorspace(device->colorspace)) {
              if (display->read_hdr_metadata(hdr_info->metadata)) {
                hdr_info->enabled = true;
              } else {
                BOOST_LOG(error) << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
              }
            }
            hdr_event->set(std::move(hdr_info));

            // A run that encoded a frame, or that ended because of a display reset, clears the
            // count, so only failures in direct succession add up to the limit.
            if (encode_run(frame_nr, mail, images, config, std::move(display), std::move(device), capture->reset_event, *capture->capture_encoder, channel_data) > 0 || capture->reset_event.ready()) {
              fruitless_runs = 0;
              continue;
            }
            if (++fruitless_runs >= max_fruitless_runs) {
              BOOST_LOG(error) << "Video encoding failed " << fruitless_runs << " times in a row; ending the stream's video";
              break;
            }
            std::this_thread::sleep_for(fruitless_run_backoff);
          }
        }
      } else {
        BOOST_LOG(error) << "Capture couldn't start; ending the stream's video";
      }
      images->stop();
      shutdown_event->set(true);
    }
  }  // namespace

  std::unique_ptr<platf::encode_device_t> create_encode_device(platf::display_t &display, encoder_t &encoder, const config_t &config) {
    // The display's HDR state is read once, here; the choice of pixel format and the session's
    // colour settings follow from it until another device is created.
    const auto colorspace = colorspace_from_client(config, display.hdr_active());
    if (config.chromaSamplingType == 1 && !(encoder.flags & MAY_SUPPORT_YUV444)) {
      return nullptr;
    }
    if (!encoder.platform_formats) {
      return nullptr;
    }
    const auto pixel_format = pixel_format_for(encoder, config, colorspace);
    const auto &entry = encoder.codec_for_format(config);
    BOOST_LOG(info) << "Creating encoder [" << entry.name << ']';
    BOOST_LOG(info) << "Color coding: " << colorspace_log_name(colorspace.colorspace);
    BOOST_LOG(info) << "Color depth: " << colorspace.bit_depth << "-bit";
    BOOST_LOG(info) << "Color range: " << (colorspace.full_range ? "JPEG" : "MPEG");

    auto device = encoder.platform_formats->create_device(display, pixel_format);
    if (device) {
      // Must be stored before the device is passed on: session_opener_t initialises NVENC from it,
      // and run_session_async() decides from it whether to read HDR metadata.
      device->colorspace = colorspace;
    }
    return device;
  }

  std::unique_ptr<encode_session_t> create_encode_session(platf::display_t *display, encoder_t &encoder, const config_t &config, int width, int height, std::unique_ptr<platf::encode_device_t> &&device) {
    if (!device) {
      return nullptr;
    }
    session_opener_t opener {display, encoder, config, width, height};
    // hand_to() passes ownership to the visit() overload for the device's kind, which leaves its
    // result in opener.session.
    platf::encode_device_t::hand_to(std::move(device), opener);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return, and a unique_ptr cannot be copied.
    return std::move(opener.session);
  }

  void run_session(safe::mail_t mail, const config_t &config, void *channel_data) {
    // Raised before the loop starts, so the first pass requests an IDR frame and encodes without
    // waiting for a capture. It also has to come before mail is moved away.
    mail->event<bool>("idr")->set(true);
    run_session_async(std::move(mail), config, channel_data);
  }
}  // namespace video
