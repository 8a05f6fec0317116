/**
 * @file tests/stream/streaming_fixture.h
 * @brief Real streaming sessions on loopback: free ports, a running
 *        application (so the control thread keeps serving), the hang check
 *        recorded instead of ending the process, and a client's tokens.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.h"
#include "src/config/config_video.h"
#include "src/core/globals.h"
#include "src/input/input.h"
#include "src/process/process.h"
#include "src/stream/broadcast.h"
#include "src/stream/rtsp.h"
#include "src/stream/session.h"
#include "tests/support/control_client.h"
#include "tests/support/eventually.h"
#include "tests/support/free_port.h"
#include "tests/support/pool_stepper.h"

namespace test_support {
  using namespace std::chrono_literals;

  // `make_launch` copies the characters as they are, without decoding hex, so these 16 characters
  // are a 16-byte key.
  inline const std::string session_key = "0123456789abcdef";
  // Has 16 characters; a [v2] ping carries them followed by further bytes.
  inline const std::string ping_payload = "A1B2C3D4E5F60718";
  inline constexpr std::uint32_t connect_data = 0x1234ABCD;
  inline const bytes_t launch_iv {0x00, 0x00, 0x30, 0x39, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};


  // Base for tests that run real sessions. Set-up replaces process-wide state (configuration, mail
  // hub, hang handler, running application) and tear-down puts it back or clears it, so two such
  // tests cannot run at once in one process.
  class streaming_test: public ::testing::Test {
  protected:
    // The configuration is saved before anything is changed, and the address, port and time-out
    // are in place before the input side and the application start.
    void SetUp() override {
      saved_general = config::general;
      saved_stream = config::stream;
      saved_video = config::video;
      config::general.address_family = "ipv4";
      config::general.bind_address = "127.0.0.1";
      // Only the base is chosen here; the ports of the single services are fixed offsets from it.
      config::general.port = free_base_port();
      config::stream.ping_timeout = 1500ms;
      // A new hub for each test, so that an event raised in an earlier one, such as "shutdown", is
      // not seen again.
      mail::hub = std::make_shared<safe::mail_raw_t>();
      input_guard = input::init();
      // The handler captures `this`, so tear-down has to remove it before the fixture object is
      // gone.
      stream::session::set_hang_check([this] {
        ++hangs;
      }, 10s);
      launch_application();
    }

    void TearDown() override {
      // Covers the sessions a test did not end itself. `end_session` cannot be used here because
      // it erases from the vector this loop walks.
      for (auto &session : sessions) {
        session->stop();
        session->join();
      }
      sessions.clear();
      proc::launcher.terminate();
      proc::launcher.set_catalogue({});
      // Runs what is still queued in the pool while the input side exists; the guard is released
      // only after that.
      run_ready_tasks(task_pool);
      input_guard.reset();
      stream::session::set_hang_check({}, 0ms);
      // Restored last, once the sessions and the application that used the changed values have
      // ended.
      config::general = saved_general;
      config::stream = saved_stream;
      config::video = saved_video;
    }

    /** A desktop entry runs until it is terminated, so the control thread keeps serving. */
    void launch_application() {
      proc::catalogue_t catalogue;
      proc::app_t desktop;
      desktop.name = "Desktop";
      // The text id matches the number 1 given to `execute` below.
      desktop.id = "1";
      catalogue.apps = {desktop};
      proc::launcher.set_catalogue(catalogue);
      // A failure here is fatal within set-up, so GoogleTest skips the test body and goes on to
      // tear-down.
      ASSERT_EQ(0, proc::launcher.execute(1, {}));
    }

    static std::shared_ptr<rtsp_stream::launch_session_t> make_launch() {
      auto launch = std::make_shared<rtsp_stream::launch_session_t>();
      // Raised before use, so the first launch gets 5001 and no two launches of a run share an id.
      launch->session_id = ++last_launch_id;
      launch->aes_key.assign(session_key.begin(), session_key.end());
      launch->aes_iv = launch_iv;
      launch->ping_payload = ping_payload;
      launch->connect_data = connect_data;
      launch->client_address = "127.0.0.1";
      return launch;
    }

    /** Parameters as a client negotiates them in ANNOUNCE. */
    static stream::config_t make_config(int feature_flags, int reliable_udp, int encryption) {
      // The braces zero the fields that are not set below.
      stream::config_t config {};
      config.audio.packetDuration = 5;
      config.audio.numChannels = 2;
      config.video.width = 1280;
      config.video.height = 720;
      config.video.framerate = 60;
      config.packetSize = 1392;
      config.clientFeatureFlags = feature_flags;
      config.useReliableUdp = reliable_udp;
      config.encryptionEnabled = encryption;
      return config;
    }

    /** Allocates and starts a session as ANNOUNCE does; kept for tear-down. */
    std::shared_ptr<stream::session_t> start_session(const stream::config_t &config) {
      auto session = stream::session::alloc(config, make_launch());
      // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns the
      // session. A session that failed to start is therefore still stored and returned.
      EXPECT_EQ(0, stream::session::start(*session, "127.0.0.1", boost::asio::ip::make_address("127.0.0.1")));
      sessions.push_back(session);
      return session;
    }

    /** Stops, joins and drops a session; the last one closes the context. */
    void end_session(const std::shared_ptr<stream::session_t> &session) {
      session->stop();
      session->join();
      // Removes the fixture's reference only; the object lives on until the caller's own pointer
      // is reset or goes out of scope.
      std::erase(sessions, session);
    }

    // Worked out at each call from the base that set-up chose: a base of 40000 gives 40009 for
    // video, 40010 for control and 40011 for audio.
    std::uint16_t video_port() const {
      return static_cast<std::uint16_t>(config::general.port + 9);
    }

    std::uint16_t control_port() const {
      return static_cast<std::uint16_t>(config::general.port + 10);
    }

    std::uint16_t audio_port() const {
      return static_cast<std::uint16_t>(config::general.port + 11);
    }

    static std::size_t pending_input(const stream::session_t &session) {
      // The queue belongs to a running session whose other threads may use it, so it is read under
      // its own lock.
      std::lock_guard lock {session.input->pending_lock};
      return session.input->pending_packets.size();
    }

    static bytes_t last_input(const stream::session_t &session) {
      std::lock_guard lock {session.input->pending_lock};
      // Returns a copy, which stays valid after the lock is released; an empty queue gives empty
      // bytes.
      return session.input->pending_packets.empty() ? bytes_t {} : session.input->pending_packets.back();
    }

    config::general_t saved_general;
    config::stream_t saved_stream;
    config::video_t saved_video;
    std::unique_ptr<input::deinit_t> input_guard;
    // Shares ownership with the tests, so a session in this list stays alive even when the test
    // drops its own pointer.
    std::vector<std::shared_ptr<stream::session_t>> sessions;
    // Atomic because the hang handler may run on a thread other than the test's.
    std::atomic<int> hangs {0};
    // Static, so the numbering goes on across tests although each has its own fixture object.
    static inline std::uint32_t last_launch_id = 5000;
  };
}  // namespace test_support
