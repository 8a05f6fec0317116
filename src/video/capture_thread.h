/**
 * @file src/video/capture_thread.h
 * @brief The one capture thread every streaming session shares: it owns the
 *        display, hands each captured image to every encoding session, pools
 *        images and re-creates the display when it must.
 */
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/core/sync.h"
#include "src/core/thread_safe.h"
#include "src/video/encoder.h"
#include "src/video/video_input.h"

namespace video {
  using img_event_t = std::shared_ptr<safe::event_t<std::shared_ptr<platf::img_t>>>;

  /** One session waiting for images. */
  struct capture_ctx_t {
    img_event_t images;
    config_t config;
  };

  struct capture_thread_async_ctx_t {
    std::shared_ptr<safe::queue_t<capture_ctx_t>> join_queue;
    std::thread capture_thread;
    /** True while the display is being re-created. */
    safe::event_t<bool> reset_event;
    encoder_t *capture_encoder = nullptr;
    sync_util::sync_t<std::weak_ptr<platf::display_t>> display_ref;
  };

  /** Starts the capture thread for the first session; -1 (logged) when no encoder is chosen or no thread can be made. */
  int start_async_capture(capture_thread_async_ctx_t &ctx);
  void end_async_capture(capture_thread_async_ctx_t &ctx);

  /** The shared capture thread, held by the sessions' video sides. */
  extern safe::refcounted_t<capture_thread_async_ctx_t> async_capture;

  /** Re-reads the display names and keeps `index` on the same display where it still exists. */
  void refresh_display_list(platf::mem_type_e type, std::vector<std::string> &display_names, int &index);

  /** Two attempts 200 ms apart; `display` is empty when both fail. */
  void recreate_display(std::shared_ptr<platf::display_t> &display, platf::mem_type_e type, const std::string &name, const config_t &config);

  /** The capture geometry for input, from the display and the client's stream size. */
  input::touch_port_t touch_port_from_capture(const platf::display_t &display, const config_t &config);
}  // namespace video
