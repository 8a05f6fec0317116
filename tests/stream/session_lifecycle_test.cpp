/**
 * @file tests/stream/session_lifecycle_test.cpp
 * @brief The windows of a session's start and stop against the other
 *        threads that reach it: a stop of every session during ANNOUNCE's
 *        start, the control thread deciding before a session joins it, a
 *        stop while the media sides still wait for their pings, and a
 *        thread that cannot be made.
 *
 * Each window is held open by a hook of the test (a session whose start
 * waits at a gate, a clock that holds the starting thread) and closed once
 * the other thread is seen blocked or past its decision, never by sleeping.
 */
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>

#include "src/core/host_clock.h"
#include "src/core/threads.h"
#include "src/stream/rtsp_server.h"
#include "tests/stream/streaming_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/rtsp_client.h"
#include "tests/support/thread_state.h"

namespace {
  using namespace test_support;

  /** A one-way gate: `open` lets every `wait_open` through; `entered` tells that one came. */
  class gate_t {
  public:
    void arrive_and_wait() {
      std::unique_lock lock {mutex};
      arrived = true;
      changed.notify_all();
      changed.wait(lock, [this] {
        return opened;
      });
    }

    /** Waits until a thread arrived; false only when none came in ten seconds (a bound against a hang). */
    bool wait_arrived() {
      std::unique_lock lock {mutex};
      return changed.wait_for(lock, std::chrono::seconds {10}, [this] {
        return arrived;
      });
    }

    void open() {
      std::lock_guard lock {mutex};
      opened = true;
      changed.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool opened = false;
  };

  /** A session whose start first waits at a gate. */
  class gated_session_t: public stream::session_t {
  public:
    gated_session_t(const stream::config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch, gate_t &gate):
        session_t {config, std::move(launch)},
        gate {gate} {}

    int start(const std::string &client_address, const boost::asio::ip::address &local) override {
      gate.arrive_and_wait();
      return session_t::start(client_address, local);
    }

  private:
    gate_t &gate;
  };

  /** Refuses, while it lives, every start of the thread of that name, as under a thread limit. */
  class refused_thread_t {
  public:
    explicit refused_thread_t(std::string name) {
      threads::set_refusal([name = std::move(name)](std::string_view starting) {
        return starting == name;
      });
    }

    ~refused_thread_t() {
      threads::set_refusal({});
    }

    refused_thread_t(const refused_thread_t &) = delete;
    refused_thread_t &operator=(const refused_thread_t &) = delete;
  };

  bool any_thread_joinable(const stream::session_t &session) {
    return session.audio_thread.joinable() || session.video_thread.joinable();
  }

  bool control_end_raised(stream::session_t &session) {
    std::lock_guard lock {session.control_end.mutex};
    return session.control_end.raised;
  }

  class session_lifecycle: public streaming_test {
  protected:
    void TearDown() override {
      stream::session::set_factory({});
      host_clock::set_source(nullptr);
      streaming_test::TearDown();
    }
  };

  /** The real RTSP server on its free port, for sessions started by ANNOUNCE. */
  class session_lifecycle_announce: public session_lifecycle {
  protected:
    void SetUp() override {
      session_lifecycle::SetUp();
      shutdown_event = mail::hub->event<bool>("shutdown");
      server_thread = std::thread(rtsp_stream::start);
    }

    void TearDown() override {
      rtsp_stream::stop_all_sessions();
      shutdown_event->set(true);
      server_thread.join();
      rtsp_stream::global_server.pending_launch.pop_if([](const auto &) {
        return true;
      });
      session_lifecycle::TearDown();
    }

    /** The handshake up to ANNOUNCE on a posted launch; ANNOUNCE's status. */
    int announce() {
      rtsp_client_t rtsp {"127.0.0.1", static_cast<std::uint16_t>(config::general.port + 21)};
      if (!eventually([&] {
            return rtsp.options().status == 200;
          })) {
        return -1;
      }
      rtsp.describe();
      rtsp.setup("audio");
      rtsp.setup("video");
      rtsp.setup("control");
      return rtsp.announce(rtsp_client_t::announce_sdp()).status;
    }

    safe::event_post_t<bool> shutdown_event;
    std::thread server_thread;
  };

  TEST_F(session_lifecycle_announce, a_stop_of_every_session_during_announce_finds_it_running_and_ends_it) {
    gate_t gate;
    std::shared_ptr<stream::session_t> made;
    stream::session::set_factory([&](const stream::config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch) {
      made = std::make_shared<gated_session_t>(config, std::move(launch), gate);
      return made;
    });
    rtsp_stream::post_launch_session(make_launch());
    auto announced = std::async(std::launch::async, [this] {
      return announce();
    });
    ASSERT_TRUE(gate.wait_arrived());

    // A cancel arrives while ANNOUNCE is starting the session.
    std::atomic<pid_t> stopper_id {0};
    auto stopped_all = std::async(std::launch::async, [&] {
      stopper_id = current_thread_id();
      rtsp_stream::stop_all_sessions();
    });
    ASSERT_TRUE(eventually([&] {
      return stopper_id.load() != 0;
    }));
    ASSERT_TRUE(wait_until_blocked(stopper_id, blocked_in_e::any_lock_wait));
    gate.open();

    EXPECT_EQ(200, announced.get());
    // A bound only against a hang: the stop must not wait for a session it never stopped.
    const bool stop_finished = stopped_all.wait_for(std::chrono::seconds {10}) == std::future_status::ready;
    EXPECT_TRUE(stop_finished);
    if (!stop_finished) {
      // Release the stuck join so the test can end.
      stream::session::raise_control_end(*made);
      stopped_all.wait();
      made->stop();
      made->join();
      return;
    }
    EXPECT_EQ(stream::session::state_e::STOPPING, made->state());
    EXPECT_EQ(0, rtsp_stream::live_session_count());
    EXPECT_EQ(0, stream::session::running_sessions());
    EXPECT_EQ(0, hangs.load());
  }

  TEST_F(session_lifecycle_announce, a_session_thread_that_cannot_be_made_answers_500_and_leaves_nothing_running) {
    for (const char *failing_thread : {"session::audio", "session::video"}) {
      SCOPED_TRACE(failing_thread);
      log_capture_t log;
      std::shared_ptr<stream::session_t> made;
      stream::session::set_factory([&](const stream::config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch) {
        made = std::make_shared<stream::session_t>(config, std::move(launch));
        return made;
      });
      rtsp_stream::post_launch_session(make_launch());
      {
        refused_thread_t refused {failing_thread};
        EXPECT_EQ(500, announce());
      }
      ASSERT_NE(nullptr, made);
      EXPECT_EQ(stream::session::state_e::STOPPED, made->state());
      EXPECT_FALSE(any_thread_joinable(*made));
      EXPECT_EQ(0, rtsp_stream::live_session_count());
      EXPECT_EQ(0, stream::session::running_sessions());
      EXPECT_TRUE(log.contains("Failed to start a streaming session"));
      // The last reference closes the broadcast context.
      made.reset();
      EXPECT_TRUE(log.contains("All broadcasting threads ended"));
      rtsp_stream::global_server.pending_launch.pop_if([](const auto &) {
        return true;
      });
    }
    // Threads can be made again: the next session starts and stops as usual.
    stream::session::set_factory({});
    auto session = start_session(make_config(0, 0, 0));
    EXPECT_EQ(stream::session::state_e::RUNNING, session->state());
    end_session(session);
    EXPECT_EQ(0, hangs.load());
  }

  /**
   * The control thread's clock, which holds the thread that starts a session
   * at its own first reading until the control thread has decided on its
   * first pass: it ended, or it read the clock again for its next pass.
   */
  struct held_start_clock_t {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::thread::id starting_thread;
    static inline int control_readings = 0;
    static inline bool control_ended = false;
    static inline std::uint16_t control_port = 0;

    static void reset(std::thread::id starting, std::uint16_t port) {
      std::lock_guard lock {mutex};
      starting_thread = starting;
      control_readings = 0;
      control_ended = false;
      control_port = port;
    }

    /**
     * Whether the broadcast context holds its control port. The starting
     * thread opens the context itself, so a reading of its own with the port
     * held comes after it took its reference.
     */
    static bool context_open() {
      std::ifstream table {"/proc/net/udp"};
      char local[16];
      std::snprintf(local, sizeof local, ":%04X ", control_port);
      for (std::string line; std::getline(table, line);) {
        const auto address = line.find(':', line.find(':') + 1);
        if (address != std::string::npos && line.compare(address, std::strlen(local), local) == 0) {
          return true;
        }
      }
      return false;
    }

    static bool on_control_thread() {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      return std::string_view {name}.starts_with("stream::control");
    }

    /** The control thread went on to a second pass, or ended. */
    static bool control_decided() {
      return control_readings >= 2 || control_ended;
    }

    static host_clock::time_point now() {
      if (on_control_thread()) {
        std::lock_guard lock {mutex};
        ++control_readings;
        changed.notify_all();
      } else {
        std::unique_lock lock {mutex};
        if (std::this_thread::get_id() == starting_thread && context_open()) {
          changed.wait(lock, control_decided);
        }
      }
      return std::chrono::steady_clock::now();
    }

    static void note_control_ended() {
      std::lock_guard lock {mutex};
      control_ended = true;
      changed.notify_all();
    }

    static bool decided() {
      std::lock_guard lock {mutex};
      return control_decided();
    }
  };

  TEST_F(session_lifecycle, the_control_thread_serves_a_session_that_opened_the_context_while_no_application_runs) {
    proc::launcher.terminate();
    log_capture_t log;
    held_start_clock_t::reset(std::this_thread::get_id(), control_port());
    host_clock::set_source(&held_start_clock_t::now);
    std::thread watcher {[&] {
      // The control thread says so when it decides there is nothing left to serve.
      eventually([&] {
        if (log.contains("Process terminated")) {
          held_start_clock_t::note_control_ended();
        }
        return held_start_clock_t::decided();
      });
      // Never leaves the starting thread held, whatever happened.
      held_start_clock_t::note_control_ended();
    }};
    auto session = stream::session::alloc(make_config(0, 0, 0), make_launch());
    const int started = stream::session::start(*session, "127.0.0.1", boost::asio::ip::make_address("127.0.0.1"));
    watcher.join();
    host_clock::set_source(nullptr);
    ASSERT_EQ(0, started);
    sessions.push_back(session);

    session->stop();
    // A bound only against a hang: a served session leaves the control thread's list on its next pass.
    const bool released = eventually([&] {
      return control_end_raised(*session);
    });
    EXPECT_TRUE(released) << "the control thread ended before the session joined it";
    if (!released) {
      stream::session::raise_control_end(*session);
    }
    end_session(session);
    EXPECT_EQ(0, hangs.load());
  }

  TEST_F(session_lifecycle, a_session_is_not_left_with_a_control_thread_that_has_ended) {
    proc::launcher.terminate();
    log_capture_t log;
    // The context is open and its control thread found nothing to serve.
    auto context = stream::broadcast_shared.ref();
    ASSERT_TRUE(context);
    ASSERT_TRUE(eventually([&] {
      return log.contains("Process terminated");
    }));

    auto session = stream::session::alloc(make_config(0, 0, 0), make_launch());
    const int started = stream::session::start(*session, "127.0.0.1", boost::asio::ip::make_address("127.0.0.1"));
    if (started == 0) {
      sessions.push_back(session);
      session->stop();
      const bool released = eventually([&] {
        return control_end_raised(*session);
      });
      EXPECT_TRUE(released) << "a session joined a control thread that had ended; its join would hang";
      if (!released) {
        stream::session::raise_control_end(*session);
      }
      end_session(session);
    } else {
      // Refused before anything ran.
      EXPECT_EQ(stream::session::state_e::STOPPED, session->state());
      EXPECT_EQ(0, stream::session::running_sessions());
    }
    session.reset();
    context.release();
    EXPECT_EQ(0, hangs.load());
  }

  /**
   * Holds the first thread that logs a line containing `held_text` inside
   * the logging call until `release`, and counts such lines logged after
   * `release`. Other lines pass at once, on every thread.
   */
  class held_line_t {
  public:
    explicit held_line_t(std::string held_text):
        backend {boost::make_shared<backend_t>(std::move(held_text))},
        sink {boost::make_shared<sink_t>(backend)} {
      boost::log::core::get()->add_sink(sink);
    }

    ~held_line_t() {
      release();
      boost::log::core::get()->remove_sink(sink);
    }

    held_line_t(const held_line_t &) = delete;
    held_line_t &operator=(const held_line_t &) = delete;

    bool wait_held() {
      return backend->gate.wait_arrived();
    }

    void release() {
      {
        std::lock_guard lock {backend->mutex};
        backend->released = true;
      }
      backend->gate.open();
    }

    int lines_after_release() {
      std::lock_guard lock {backend->mutex};
      return backend->after_release;
    }

    /** Lines containing `text` so far. */
    int count(const std::string &text) {
      std::lock_guard lock {backend->mutex};
      return static_cast<int>(std::count_if(backend->lines.begin(), backend->lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
      }));
    }

  private:
    struct backend_t: public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
      explicit backend_t(std::string held_text):
          held_text {std::move(held_text)} {}

      void consume(const boost::log::record_view &record) {
        const auto message = record[boost::log::expressions::smessage];
        const std::string line = message ? *message : std::string {};
        bool hold = false;
        {
          std::lock_guard lock {mutex};
          lines.push_back(line);
          if (line.find(held_text) == std::string::npos) {
            return;
          }
          if (released) {
            ++after_release;
          } else if (!holding) {
            holding = hold = true;
          }
        }
        if (hold) {
          gate.arrive_and_wait();
        }
      }

      const std::string held_text;
      gate_t gate;
      std::mutex mutex;
      std::vector<std::string> lines;
      bool holding = false;
      bool released = false;
      int after_release = 0;
    };

    using sink_t = boost::log::sinks::unlocked_sink<backend_t>;

    boost::shared_ptr<backend_t> backend;
    boost::shared_ptr<sink_t> sink;
  };

  TEST_F(session_lifecycle, a_stop_ends_the_ping_waits_without_handling_what_else_arrived) {
    // Without a stop the waits would go on for an hour.
    config::stream.ping_timeout = std::chrono::hours {1};
    auto session = start_session(make_config(stream::CLIENT_FF_CONNECT_DATA, 0, 0));
    udp_pinger_t stray;
    const bytes_t not_a_ping {'P', 'O', 'N', 'G'};
    const std::string raised = "RAISE: 127.0.0.1:" + std::to_string(stray.local_port()) + " :: VIDEO";

    // The video side's wait takes a datagram that is no ping and is held
    // while it says so; meanwhile more such datagrams reach its queue.
    held_line_t held {"Received non-ping from 127.0.0.1:" + std::to_string(stray.local_port())};
    ASSERT_TRUE(eventually([&] {
      stray.send(video_port(), not_a_ping);
      return held.count(raised) > 0;
    }));
    ASSERT_TRUE(held.wait_held());
    const int routed_before = held.count(raised);
    for (int datagram = 0; datagram < 5; ++datagram) {
      stray.send(video_port(), not_a_ping);
    }
    ASSERT_TRUE(eventually([&] {
      return held.count(raised) >= routed_before + 5;
    }));

    session->stop();
    held.release();
    session->join();
    std::erase(sessions, session);
    EXPECT_EQ(0, held.lines_after_release()) << "the wait went on with what was queued after its session stopped";
    EXPECT_EQ(0, hangs.load());
  }

  TEST_F(session_lifecycle, a_thread_that_cannot_be_made_unwinds_the_start) {
    // The session's own threads, and the broadcast threads its start opens.
    for (const char *failing_thread : {"session::audio", "session::video", "stream::videoBroadcast", "stream::audioBroadcast", "stream::controlBroadcast", "stream::recv"}) {
      SCOPED_TRACE(failing_thread);
      log_capture_t log;
      auto session = std::make_shared<stream::session_t>(make_config(0, 0, 0), make_launch());
      {
        refused_thread_t refused {failing_thread};
        EXPECT_NE(0, stream::session::start(*session, "127.0.0.1", boost::asio::ip::make_address("127.0.0.1")));
      }
      EXPECT_TRUE(log.contains("Couldn't start thread [" + std::string {failing_thread} + "]: ")) << log.text();
      EXPECT_EQ(stream::session::state_e::STOPPED, session->state());
      EXPECT_FALSE(any_thread_joinable(*session));
      EXPECT_EQ(0, stream::session::running_sessions());
      // Stopping it again changes nothing; the stop of a failed start never waits.
      session->stop();
      EXPECT_EQ(stream::session::state_e::STOPPED, session->state());
      session.reset();
      EXPECT_TRUE(log.contains("All broadcasting threads ended"));
    }
    // Threads can be made again: the next session starts and stops as usual.
    auto session = start_session(make_config(0, 0, 0));
    EXPECT_EQ(stream::session::state_e::RUNNING, session->state());
    end_session(session);
    EXPECT_EQ(0, hangs.load());
  }
}  // namespace
