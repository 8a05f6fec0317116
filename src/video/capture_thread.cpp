/**
 * @file src/video/capture_thread.cpp
 * @brief The shared capture thread, its image pool and display re-creation.
 */
#include "src/video/capture_thread.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <optional>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/threads.h"
#include "src/display/display_device.h"
#include "src/platform/common.h"

using namespace std::literals;

namespace video {
  namespace {
    // One thread captures the display for all sessions. Sessions reach it as contexts in the join
    // queue and move into a list that the thread alone uses. The display's capture call asks
    // `pull` for a pooled image and gives it to `push`, which shares it with the running sessions.
    // When a capture call ends for a switch or a reinit, the thread raises `reset_event`, waits
    // until nobody else holds the display, creates it again and publishes it through
    // `display_ref`. Stopping the queue ends the thread, since its loops and waits depend on that
    // queue.
    constexpr std::size_t image_pool_size = 12;
    // How long a peak in the number of images in use keeps that many allocated.
    constexpr auto pool_trim_timeout = 3s;
    constexpr std::uint32_t join_queue_capacity = 30;

    using capture_queue_t = safe::queue_t<capture_ctx_t>;

    /** Takes every waiting context off the queue; none when it stopped meanwhile. */
    void adopt_waiting(capture_queue_t &queue, std::list<capture_ctx_t> &receivers) {
      while (queue.ready()) {
        auto context = queue.pop(0ms);
        if (!context) {
          return;
        }
        receivers.push_back(std::move(*context));
      }
    }

    /**
     * Stops the queue and the slot of every session, adopted or still
     * queued, so every encode loop ends; a session that pushes later finds
     * the queue stopped.
     */
    void stop_capture_contexts(capture_queue_t &queue, std::list<capture_ctx_t> &receivers) {
      for (auto &context : queue.stop_and_take()) {
        context.images->stop();
      }
      for (auto &context : receivers) {
        context.images->stop();
      }
    }

    /** The thread's image pool: the front is the most recently handed out. */
    class image_pool_t {
    public:
      explicit image_pool_t(std::shared_ptr<platf::display_t> &display):
          _display {display},
          _slots(image_pool_size) {
      }

      // Drops the pool's own references; an image that a session still holds lives until that
      // session lets go. The usage history goes too, so the next display starts with no remembered
      // peaks.
      void clear() {
        for (auto &slot : _slots) {
          slot.reset();
        }
        _usage_history.clear();
      }

      /** An image owned by the pool alone, or a new one; none when all are in use or allocation failed. */
      std::shared_ptr<platf::img_t> hand_out() {
        for (auto slot = _slots.begin(); slot != _slots.end(); ++slot) {
          // A count of 1 means the pool holds the sole reference. No other thread has a copy it
          // could duplicate, so the image cannot become busy between this test and its reuse.
          if (*slot && slot->use_count() == 1) {
            return move_to_front(slot);
          }
        }
        // A new image is made just when no idle one exists, so the pool grows with demand up to
        // its slot count.
        for (auto slot = _slots.begin(); slot != _slots.end(); ++slot) {
          if (!*slot) {
            *slot = _display->new_img();
            if (!*slot) {
              return nullptr;
            }
            return move_to_front(slot);
          }
        }
        return nullptr;
      }

      /** Frees idle images beyond the most ever in use during the last trim timeout. */
      void trim() {
        // An entry of `_usage_history` is indexed by a number of images in use and holds the time
        // that number was last seen.
        std::size_t allocated = 0;
        std::size_t in_use = 0;
        for (const auto &slot : _slots) {
          if (slot) {
            ++allocated;
            in_use += slot.use_count() > 1 ? 1 : 0;
          }
        }
        const auto now = host_clock::now();
        if (_usage_history.size() <= in_use) {
          _usage_history.resize(in_use + 1);
        }
        _usage_history[in_use] = now;
        std::size_t needed = in_use;
        // Counting upwards lets the highest recent number win. With 2 in use now, 5 seen one
        // second ago, 7 seen four seconds ago and 8 allocated, `needed` becomes 5 and three idle
        // images are freed.
        for (std::size_t count = in_use; count < _usage_history.size(); ++count) {
          if (_usage_history[count] && now - *_usage_history[count] < pool_trim_timeout) {
            needed = count;
          }
        }
        if (needed >= allocated) {
          return;
        }
        std::size_t to_release = allocated - needed;
        // The back of the list holds the images handed out longest ago, so those are freed first
        // and the recently used ones stay.
        for (auto slot = _slots.rbegin(); slot != _slots.rend() && to_release > 0; ++slot) {
          if (*slot && slot->use_count() == 1) {
            slot->reset();
            --to_release;
          }
        }
        // Forgets peaks above `needed`, which have timed out. `needed` is at least `in_use`, so
        // the entry just written survives.
        _usage_history.resize(needed + 1);
      }

    private:
      std::shared_ptr<platf::img_t> move_to_front(std::list<std::shared_ptr<platf::img_t>>::iterator slot) {
        // Splicing relinks the node without copying the pointer. The copy made by the return
        // raises the use count to 2, which marks the image as in use.
        _slots.splice(_slots.begin(), _slots, slot);
        return _slots.front();
      }

      // A reference to the thread's own pointer: it follows the display through re-creation and
      // adds nothing to the use count that the thread waits on.
      std::shared_ptr<platf::display_t> &_display;
      std::list<std::shared_ptr<platf::img_t>> _slots;
      std::vector<std::optional<host_clock::time_point>> _usage_history;
    };

    /** Waits for the first session; false when the queue stopped first. */
    bool wait_for_receiver(capture_queue_t &queue, std::list<capture_ctx_t> &receivers) {
      while (receivers.empty()) {
        auto context = queue.pop();
        if (!context) {
          return false;
        }
        // A session may have ended while it was queued; its context is discarded and the wait goes
        // on.
        if (context->images->running()) {
          receivers.push_back(std::move(*context));
        }
      }
      return true;
    }

    void drop_stopped_receivers(std::list<capture_ctx_t> &receivers) {
      receivers.remove_if([](const capture_ctx_t &context) {
        return !context.images->running();
      });
    }

    void capture_thread_main(std::shared_ptr<capture_queue_t> queue, capture_thread_async_ctx_t *ctx) {
      auto switch_request = mail::hub->event<int>("switch_display");
      std::list<capture_ctx_t> receivers;
      const auto memory_type = ctx->capture_encoder->platform_formats->memory_type;

      // Runs on every return of the thread, so no session keeps waiting for images that will not
      // come. It is declared before the display and the pool, which are therefore released before
      // the sessions are stopped.
      struct exit_action_t {
        capture_queue_t &queue;
        std::list<capture_ctx_t> &receivers;

        ~exit_action_t() {
          stop_capture_contexts(queue, receivers);
        }
      } exit_action {*queue, receivers};

      if (!wait_for_receiver(*queue, receivers)) {
        return;
      }

      std::vector<std::string> display_names;
      // Not a valid index, so the first refresh looks for the configured output instead of a
      // current display.
      int display_index = -1;
      refresh_display_list(memory_type, display_names, display_index);
      std::shared_ptr<platf::display_t> display = platf::display(memory_type, display_names[display_index], receivers.front().config);
      if (!display) {
        return;
      }
      // Stored as a weak pointer, so publishing does not keep the display alive. Whoever locks it
      // does, and re-creation waits for them.
      ctx->display_ref.store(display);

      image_pool_t pool {display};
      platf::set_thread_name("video::capture");
      platf::set_thread_priority(platf::thread_level_e::critical);

      bool switch_pending = false;
      // Called by the display's capture loop; returning false ends that loop. It also does the
      // housekeeping when no frame was captured: ended sessions leave, waiting ones join and are
      // served from the next image on.
      auto push = [&](std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
        for (auto context = receivers.begin(); context != receivers.end();) {
          if (!context->images->running()) {
            context = receivers.erase(context);
            continue;
          }
          if (frame_captured) {
            // `img` is passed as an lvalue, so the sessions share one image and the first does not
            // move it away from the rest.
            context->images->set(img);
          }
          ++context;
        }
        if (!queue->running()) {
          return false;
        }
        adopt_waiting(*queue, receivers);
        if (switch_request->ready()) {
          // Tells the main loop why capture ended. The requested index stays in the event until
          // the display names have been read again.
          switch_pending = true;
          return false;
        }
        return true;
      };
      auto pull = [&](std::shared_ptr<platf::img_t> &img_out) {
        // Gives up the caller's previous image first, so that it can count as idle in the search
        // below.
        img_out.reset();
        while (queue->running()) {
          img_out = pool.hand_out();
          if (img_out) {
            // Trimming comes after the hand-out, so the image just chosen counts as in use and
            // cannot be freed.
            pool.trim();
            // A reused image would otherwise still carry the timestamp of its earlier frame.
            img_out->frame_timestamp.store(std::nullopt);
            return true;
          }
          std::this_thread::sleep_for(1ms);
        }
        return false;
      };

      while (queue->running()) {
        switch_pending = false;
        const auto status = display->capture(push, pull, &show_cursor);
        if (switch_pending && status == platf::capture_result_e::error) {
          return;
        }
        // Without a pending switch, `reinit` alone leads on to re-creation; other results end the
        // thread, and values outside 0 to 4 are logged as well.
        if (!switch_pending && status != platf::capture_result_e::reinit) {
          if (static_cast<int>(status) < 0 || static_cast<int>(status) > 4) {
            BOOST_LOG(error) << "Unrecognized capture status [" << static_cast<int>(status) << ']';
          }
          return;
        }

        ctx->reset_event.set(true);
        pool.clear();
        while (display.use_count() > 1) {
          drop_stopped_receivers(receivers);
          for (auto &context : receivers) {
            // Takes out an image its session has not fetched yet, which would otherwise stay alive
            // in the slot during the wait.
            context.images->pop(0ms);
          }
          std::this_thread::sleep_for(20ms);
        }

        while (queue->running()) {
          display.reset();
          drop_stopped_receivers(receivers);
          // Every session left during the wait: carry on with the next one to join.
          if (!wait_for_receiver(*queue, receivers)) {
            return;
          }
          refresh_display_list(memory_type, display_names, display_index);
          // Applied after the refresh, so the index is clamped to the new list: with three names,
          // a request for 5 gives 2 and -1 gives 0.
          if (auto requested = switch_request->pop(0ms)) {
            display_index = std::clamp(*requested, 0, static_cast<int>(display_names.size()) - 1);
          }
          recreate_display(display, memory_type, display_names[display_index], receivers.front().config);
          if (display) {
            break;
          }
        }
        if (!display) {
          return;
        }
        // The new display is published before the flag is lowered, so whoever sees the flag down
        // finds the new display.
        ctx->display_ref.store(display);
        ctx->reset_event.reset();
      }
    }
  }  // namespace

  safe::refcounted_t<capture_thread_async_ctx_t> async_capture {start_async_capture, end_async_capture};

  int start_async_capture(capture_thread_async_ctx_t &ctx) {
    ctx.capture_encoder = chosen_encoder.load();
    // A thread that returned in the middle of a re-creation leaves the flag raised; a new start
    // must not inherit it.
    ctx.reset_event.reset();
    if (!ctx.capture_encoder) {
      BOOST_LOG(error) << "No encoder was selected; capture cannot start";
      return -1;
    }
    ctx.join_queue = std::make_shared<capture_queue_t>(join_queue_capacity);
    ctx.capture_thread = threads::start("video::capture", capture_thread_main, ctx.join_queue, &ctx);
    return ctx.capture_thread.joinable() ? 0 : -1;
  }

  void end_async_capture(capture_thread_async_ctx_t &ctx) {
    ctx.join_queue->stop();
    // The thread uses `ctx` through a plain pointer, so it must have ended before the context goes
    // away.
    if (ctx.capture_thread.joinable()) {
      ctx.capture_thread.join();
    }
  }

  void refresh_display_list(platf::mem_type_e type, std::vector<std::string> &display_names, int &index) {
    const auto output_name = display_device::output_name_for_device(config::video.output_name);
    const bool index_valid = index >= 0 && index < static_cast<int>(display_names.size());
    // A copy, because the list it comes from is replaced below.
    const std::string current_name = index_valid ? display_names[index] : std::string {};

    auto names = platf::display_names(type);
    // On a first call the configured name stands in, so the list has an entry to index. Later, the
    // old list and index are kept.
    if (names.empty()) {
      if (!display_names.empty()) {
        BOOST_LOG(error) << "No displays were found after reenumeration!";
        return;
      }
      names.push_back(output_name);
    }
    display_names = std::move(names);
    index = 0;

    const auto &wanted = current_name.empty() ? output_name : current_name;
    const auto found = std::find(display_names.begin(), display_names.end(), wanted);
    if (found != display_names.end()) {
      index = static_cast<int>(found - display_names.begin());
    } else if (!current_name.empty()) {
      BOOST_LOG(warning) << "Previous active display [" << current_name << "] is no longer present";
    }
  }

  void recreate_display(std::shared_ptr<platf::display_t> &display, platf::mem_type_e type, const std::string &name, const config_t &config) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Releases the old display before the new one is requested, so the two do not exist side by
      // side through this pointer.
      display.reset();
      display = platf::display(type, name, config);
      if (display) {
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  input::touch_port_t touch_port_from_capture(const platf::display_t &display, const config_t &config) {
    input::touch_port_t port;
    const float client_width = static_cast<float>(config.width);
    const float client_height = static_cast<float>(config.height);
    const float display_width = static_cast<float>(display.width);
    const float display_height = static_cast<float>(display.height);
    // The smaller ratio fits the whole display into the stream and leaves bars on the other axis.
    // A 2560x1600 display in a 1920x1080 stream gives min(0.75, 0.675) = 0.675, so it is 1728
    // wide, with 96 pixels of margin left and right and none above or below.
    const float scale = std::min(client_width / display_width, client_height / display_height);

    if (display.logical_width > 0 && display.logical_height > 0 && display.desktop_logical_width > 0 && display.desktop_logical_height > 0) {
      // Physical pixels per logical unit: 3840 pixels over 2560 logical units give 1.5.
      port.logical_factor = std::min(display_width / display.logical_width, display_height / display.logical_height);
      port.desktop_logical_width = display.desktop_logical_width;
      port.desktop_logical_height = display.desktop_logical_height;
    } else {
      port.logical_factor = 1;
    }
    port.margin_x = (client_width - display_width * scale) * 0.5f;
    port.margin_y = (client_height - display_height * scale) * 0.5f;
    port.client_to_display = 1 / scale;
    port.offset_x = display.offset_x;
    port.offset_y = display.offset_y;
    port.desktop_width = display.desktop_width;
    port.desktop_height = display.desktop_height;
    port.width = config.width;
    port.height = config.height;
    return port;
  }
}  // namespace video
