/**
 * @file tests/video/video_sessions_test.cpp
 * @brief Sessions sharing the capture thread: joining, a display mode change
 *        while two encode, one leaving and the last leaving, a mode change
 *        after every encoding session left, a session still queued when
 *        the thread ends, and a capture thread that cannot be made.
 */
#include <gtest/gtest.h>
#include <winerror.h>

#include <optional>

#include <map>
#include <thread>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/threads.h"
#include "src/video/capture_thread.h"
#include "src/video/encode_loop.h"
#include "src/video/video.h"
#include "tests/support/display_session.h"
#include "tests/support/log_capture.h"
#include "winsim/core.h"
#include "winsim/display.h"

namespace {
  using namespace std::chrono_literals;

  const std::u16string display1 = u"\\\\.\\DISPLAY1";

  struct session_t {
    explicit session_t(int id, int framerate = 60):
        channel_data {reinterpret_cast<void *>(static_cast<std::uintptr_t>(id))} {
      thread = std::thread {[this, framerate] {
        video::run_session(mail, video::config_t {640, 360, framerate, 0, 2000, 1, 0, 1, 0, 0, 0, 0}, channel_data);
      }};
    }

    void leave() {
      mail->event<bool>("shutdown")->set(true);
      thread.join();
    }

    safe::mail_t mail = std::make_shared<safe::mail_raw_t>();
    void *channel_data;
    std::thread thread;
  };

  class video_sessions: public testing::Test {
  protected:
    /** The display configuration the probe lists displays from, as the host starts it. */
    std::optional<test_support::display_session_t> displays;

    void SetUp() override {
      winsim::reset_all();
      saved_hub = mail::hub;
      displays.emplace();
      mail::hub = std::make_shared<safe::mail_raw_t>();
      packets = mail::hub->queue<video::packet_t>("video_packets");
      ASSERT_EQ(0, video::select_encoder());
    }

    void TearDown() override {
      packets.reset();
      mail::hub = saved_hub;
      video::chosen_encoder = nullptr;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      displays.reset();
      winsim::reset_all();
    }

    /** Takes packets until each listed session has `count` more; its frame numbers must rise by one and start on IDR frames after a new encoder. */
    void collect(std::map<void *, std::vector<video::packet_t>> &by_session, std::initializer_list<void *> sessions, std::size_t count) {
      std::map<void *, std::size_t> wanted;
      for (auto *session : sessions) {
        wanted[session] = by_session[session].size() + count;
      }
      auto done = [&] {
        for (auto &[session, size] : wanted) {
          if (by_session[session].size() < size) {
            return false;
          }
        }
        return true;
      };
      while (!done()) {
        auto packet = packets->pop(5s);
        ASSERT_TRUE(packet) << "no frame within 5 s";
        auto &list = by_session[packet->session_ref];
        if (list.empty()) {
          EXPECT_TRUE(packet->is_idr());
          EXPECT_EQ(1, packet->frame_index());
        } else {
          EXPECT_EQ(list.back()->frame_index() + 1, packet->frame_index());
        }
        list.push_back(std::move(packet));
      }
    }

    safe::mail_t saved_hub;
    safe::queue_post_t<video::packet_t> packets;
  };

  TEST_F(video_sessions, two_sessions_survive_a_mode_change_and_leave_in_turn) {
    std::map<void *, std::vector<video::packet_t>> by_session;
    session_t first {1};
    collect(by_session, {first.channel_data}, 5);
    session_t second {2};
    collect(by_session, {first.channel_data, second.channel_data}, 5);

    winsim::display::mode_t mode;
    mode.width = 1280;
    mode.height = 720;
    ASSERT_TRUE(winsim::display::set_mode(display1, mode));
    collect(by_session, {first.channel_data, second.channel_data}, 40);

    first.leave();
    collect(by_session, {second.channel_data}, 5);
    second.leave();
  }

  TEST_F(video_sessions, a_reinitialisation_after_every_session_left_waits_for_the_next_one) {
    std::map<void *, std::vector<video::packet_t>> by_session;
    // A session that has taken its reference but not yet queued keeps the capture thread while the encoding one leaves.
    auto joining = video::async_capture.ref();
    ASSERT_TRUE(joining);
    {
      session_t first {1};
      collect(by_session, {first.channel_data}, 3);
      first.leave();
    }

    winsim::display::mode_t mode;
    mode.width = 1280;
    mode.height = 720;
    ASSERT_TRUE(winsim::display::set_mode(display1, mode));
    // With nobody to take the new display's parameters from, the re-initialisation holds until a session queues.
    const auto reinitialising = joining->reset_event.peek(5s);
    ASSERT_TRUE(reinitialising) << "no re-initialisation within 5 s";

    test_support::log_capture_t log;
    session_t second {2, 30};
    collect(by_session, {second.channel_data}, 5);
    const auto display = joining->display_ref.load().lock();
    ASSERT_TRUE(display);
    EXPECT_EQ(1280, display->width) << "the display was made anew for the changed mode";
    EXPECT_EQ(720, display->height);
    EXPECT_TRUE(log.contains("Requested frame rate [30fps]")) << "the new display takes the joining session's parameters\n" << log.text();
    second.leave();
    joining.release();
  }

  TEST_F(video_sessions, a_session_queued_while_the_capture_thread_ends_is_stopped_too) {
    const video::config_t config {640, 360, 60, 0, 2000, 1, 0, 1, 0, 0, 0, 0};
    auto capture = video::async_capture.ref();
    ASSERT_TRUE(capture);
    auto adopted = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
    capture->join_queue->push(video::capture_ctx_t {adopted, config});
    ASSERT_TRUE(adopted->pop(5s)) << "no image within 5 s";

    // While the test holds the display, the re-initialisation waits for it and adopts nobody.
    auto held = capture->display_ref.load().lock();
    ASSERT_TRUE(held);
    winsim::display::mode_t mode;
    mode.width = 1280;
    mode.height = 720;
    ASSERT_TRUE(winsim::display::set_mode(display1, mode));
    ASSERT_TRUE(capture->reset_event.peek(5s)) << "no re-initialisation within 5 s";
    adopted->pop(0ms);  // the last frame before the re-initialisation; no other comes
    auto queued = std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
    capture->join_queue->push(video::capture_ctx_t {queued, config});

    // The new display's first frame fails, so the thread ends before it takes the queued session.
    winsim::fail_next("AcquireNextFrame", static_cast<std::uint32_t>(E_FAIL));
    held.reset();
    EXPECT_FALSE(adopted->pop(30s));
    ASSERT_FALSE(adopted->running()) << "the capture thread did not end within 30 s";
    EXPECT_FALSE(queued->running()) << "a queued session would stream a frozen picture";
    capture.release();
  }

  TEST_F(video_sessions, touch_port_follows_the_capture_geometry) {
    struct case_t {
      int display_width, display_height, stream_width, stream_height;
      float margin_x, margin_y, client_to_display;
    };
    const case_t cases[] = {
      {1920, 1080, 1280, 720, 0, 0, 1.5f},
      {1920, 1200, 1920, 1080, 96, 0, 1 / 0.9f},
    };
    struct fake_display_t: platf::display_t {
      platf::capture_result_e capture(const platf::push_image_cb_t &, const platf::pull_image_cb_t &, std::atomic<bool> *) override {
        return platf::capture_result_e::error;
      }

      std::shared_ptr<platf::img_t> new_img() override {
        return nullptr;
      }

      int blank_img(platf::img_t *) override {
        return -1;
      }
    };
    for (const auto &c : cases) {
      fake_display_t display;
      display.width = c.display_width;
      display.height = c.display_height;
      video::config_t config {};
      config.width = c.stream_width;
      config.height = c.stream_height;
      const auto port = video::touch_port_from_capture(display, config);
      EXPECT_FLOAT_EQ(c.margin_x, port.margin_x);
      EXPECT_FLOAT_EQ(c.margin_y, port.margin_y);
      EXPECT_NEAR(c.client_to_display, port.client_to_display, 1e-5);
      EXPECT_FLOAT_EQ(1, port.logical_factor);
    }
  }

  TEST_F(video_sessions, a_capture_thread_that_cannot_be_made_ends_only_that_sessions_video) {
    test_support::log_capture_t log;
    threads::set_refusal([](std::string_view name) {
      return name == "video::capture";
    });
    session_t refused {1};
    // A bound only against a hang: the session's video ends on its own and ends the session.
    const bool ended = refused.mail->event<bool>("shutdown")->peek(10s);
    threads::set_refusal({});
    EXPECT_TRUE(ended) << "the session waits for images that never come\n" << log.text();
    refused.leave();
    EXPECT_TRUE(log.contains("Couldn't start thread [video::capture]: ")) << log.text();
    EXPECT_TRUE(log.contains("Capture couldn't start; ending the stream's video")) << log.text();
    EXPECT_FALSE(packets->ready());

    // Nothing is left behind: the next session starts the capture thread and streams.
    std::map<void *, std::vector<video::packet_t>> by_session;
    session_t next {2};
    collect(by_session, {next.channel_data}, 3);
    next.leave();
  }
}  // namespace
