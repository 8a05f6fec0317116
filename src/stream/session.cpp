/**
 * @file src/stream/session.cpp
 * @brief A streaming session's life: allocation from the negotiated
 *        parameters, start, the two session threads, stop and join with the
 *        end-of-stream bookkeeping, and the session factory.
 */
#include "src/stream/session.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "src/config/config.h"
#include "src/config/config_video.h"
#include "src/core/byte_order.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/threads.h"
#include "src/display/display_device.h"
#include "src/input/input.h"
#include "src/platform/common.h"
#include "src/platform/host_tuning.h"
#include "src/platform/notify.h"
#include "src/process/process.h"
#include "src/stream/broadcast.h"

namespace stream {
  namespace {
    using namespace std::literals;

    // Fallback delay for the hang check of a join; set_hang_check also returns to it when given a
    // zero or negative delay.
    constexpr auto default_hang_delay = 10s;

    /** How long a join waits for a broadcast thread to finish sending a packet of the session. */
    constexpr auto in_flight_wait_limit = 5s;

    // Raised at the end of a successful start and lowered in finish_stream. Only the steps 0 to 1
    // and 1 to 0 touch the host-wide streaming state, so a start that failed must never be counted
    // here.
    std::atomic<int> running_sessions_count {0};

    // Built on first use, so it does not depend on the order in which static objects are
    // initialised. An empty function means alloc makes a plain session_t.
    session_factory_t &current_factory() {
      static session_factory_t factory;
      return factory;
    }

    struct hang_check_settings_t {
      std::mutex mutex;
      std::function<void()> end_process;
      std::chrono::milliseconds delay {default_hang_delay};
    };

    hang_check_settings_t &hang_check_settings() {
      static hang_check_settings_t settings;
      return settings;
    }

    /** Sessions whose queued media packets may still be sent, with the lock that claims them. */
    struct live_sessions_t {
      // Also held for every change of a session's packets_in_flight, so looking a session up and
      // claiming it is one step as seen from retire_from_media.
      std::mutex mutex;
      std::condition_variable released;
      // Keyed by bare address: a queued packet's session pointer can be looked up here without
      // being dereferenced, even after that session is gone.
      std::set<const session_t *> sessions;
    };

    live_sessions_t &live_sessions() {
      static live_sessions_t live;
      return live;
    }

    /** The first 4 bytes of the launch's IV as a big-endian number; 0 when it is shorter. */
    std::uint32_t audio_key_id(const crypto::aes_t &iv) {
      // Guards the 4-byte read below. An IV beginning 01 02 03 04 gives 0x01020304, which is
      // 16909060.
      if (iv.size() < 4) {
        return 0;
      }
      return byte_order::load_be32(iv.data());
    }

    /** Forgets the session for the media senders and waits, bounded, for the packet being sent. */
    void retire_from_media(const session_t &session) {
      auto &live = live_sessions();
      std::unique_lock lock {live.mutex};
      // Erased before waiting, so no sender can make a new claim and the count can only fall. The
      // wait gives up the lock while it sleeps, which lets release_packet_session take it and
      // lower the count.
      live.sessions.erase(&session);
      const bool drained = live.released.wait_for(lock, in_flight_wait_limit, [&] {
        return session.packets_in_flight.load() == 0;
      });
      if (!drained) {
        BOOST_LOG(error) << "Media packets of a session were still being sent after "sv
                         << std::chrono::duration_cast<std::chrono::seconds>(in_flight_wait_limit).count() << " seconds"sv;
      }
    }

    // Polls until the state leaves STARTING, whether for RUNNING or, after a failed start, for
    // STOPPING. Only for threads other than the one inside session_t::start, which is what changes
    // the state.
    void wait_for_start(const session_t &session) {
      while (session.state() == session::state_e::STARTING) {
        std::this_thread::sleep_for(1ms);
      }
    }

    // Tries IPv6 first and IPv4 second. The second error is not reported: text that is neither
    // form comes back as 0.0.0.0.
    boost::asio::ip::address read_address(const std::string &text) {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address_v6(text, ec);
      if (!ec) {
        return address;
      }
      return boost::asio::ip::make_address_v4(text, ec);
    }
  }  // namespace

  // The launch must not be null. It is moved into the member first, and the keys of audio and
  // control are read through that member; members initialise in declaration order, so
  // launch_session has to stay declared ahead of both.
  session_t::session_t(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch):
      config(config),
      launch_session(std::move(launch)),
      mail {std::make_shared<safe::mail_raw_t>()},
      audio {launch_session->aes_key},
      control {launch_session->aes_key} {
    shutdown_event = mail->event<bool>("shutdown");
    launch_session_id = launch_session->session_id;
    control.connect_data = launch_session->connect_data;
    control.feedback_queue = mail->queue<platf::gamepad_feedback_msg_t>("gamepad_feedback");
    control.hdr_queue = mail->event<video::hdr_info_t>("hdr");
    control.legacy_input_enc_iv = launch_session->aes_iv;
    video.idr_events = mail->event<bool>("idr");
    video.invalidate_ref_frames_events = mail->event<std::pair<std::int64_t, std::int64_t>>("invalidate_ref_frames");
    video.ping_payload = launch_session->ping_payload;
    // The cipher stays empty unless this bit is set.
    if (config.encryptionEnabled & ENC_FLAG_VIDEO) {
      BOOST_LOG(info) << "Video encryption enabled"sv;
      video.cipher.emplace(launch_session->aes_key, false);
      video.gcm_iv_counter = 0;
    }
    for (std::size_t shard = 0; shard < audio_fec_total_shards; ++shard) {
      // Each entry points into the one audio.shards buffer, shard 2 for example at offset 2 *
      // audio_fec_shard_bytes. The pointers hold only as long as that buffer stays where it is.
      audio.shards_p[shard] = audio.shards.data() + shard * audio_fec_shard_bytes;
    }
    audio.fec_packet.rtp.header = 0x80;
    audio.fec_packet.rtp.packetType = 127;
    audio.fec_packet.payloadType = 97;
    audio.ping_payload = launch_session->ping_payload;
    audio.avRiKeyId = audio_key_id(launch_session->aes_iv);
  }

  session_t::~session_t() {
    // A session that never started was never visible to the media senders.
    if (broadcast_ref) {
      // Runs in the destructor's body, before any member is destroyed, so a sender that has
      // claimed the session can finish its packet while the data still exists.
      retire_from_media(*this);
    }
  }

  // Returns 0 with both media threads running, or -1. The order matters: broadcast reference,
  // control server's list, live set, then the threads, and RUNNING last, because that state is
  // what lets the threads go on.
  int session_t::start(const std::string &client_address, const boost::asio::ip::address &local) {
    input = input::alloc(mail);
    // Counted as joining from before the context is taken until the session
    // is in its control server's list, so that the control thread, which
    // the first reference starts, does not end for lack of sessions meanwhile.
    ++sessions_joining;
    broadcast_ref = broadcast_shared.ref();
    if (!broadcast_ref) {
      // Taken back by hand here, since join_control_server, which otherwise lowers the count, is
      // not reached.
      --sessions_joining;
      return -1;
    }
    local_address = local;
    control.expected_peer_address = client_address;
    BOOST_LOG(debug) << "Expecting incoming session connections from "sv << client_address;

    const auto address = read_address(client_address);
    // Port 0 stands in until the client's ping arrives: run_media_side passes this endpoint to
    // wait_for_ping and reads its port only once that has succeeded.
    video.peer = boost::asio::ip::udp::endpoint {address, 0};
    audio.peer = boost::asio::ip::udp::endpoint {address, 0};
    ping_deadline = host_clock::now() + config::stream.ping_timeout;

    if (!join_control_server()) {
      BOOST_LOG(error) << "The control stream of the open broadcast has already ended; the session cannot join it"sv;
      broadcast_ref.release();
      return -1;
    }
    {
      std::lock_guard lock {live_sessions().mutex};
      // Entered before the threads exist, because claim_packet_session refuses packets of a
      // session that is not in the set.
      live_sessions().sessions.insert(this);
    }

    // Must be set before the first thread is made: both threads hold in wait_for_start for as long
    // as they see this state.
    current_state = session::state_e::STARTING;
    audio_thread = threads::start("session::audio", session::audio_session_thread, this);
    // Video is tried only once audio has a thread, so the single check of video_thread below
    // covers a failure of either.
    if (audio_thread.joinable()) {
      video_thread = threads::start("session::video", session::video_session_thread, this);
    }
    if (!video_thread.joinable()) {
      unwind_start();
      return -1;
    }
    current_state = session::state_e::RUNNING;

    // fetch_add returns the count before the addition: the first session sees 0 and announces the
    // stream, a second one sees 1 and skips this.
    if (running_sessions_count.fetch_add(1) == 0) {
      platf::on_streaming_start();
      platf::notify_stream_started(proc::launcher.last_app_name());
    }
    return 0;
  }

  // The joining count is lowered on both outcomes and under the server's lock, so a reader holding
  // that lock finds the session either still counted or already listed, never missing from both.
  bool session_t::join_control_server() {
    auto &server = broadcast_ref->control_server;
    std::lock_guard lock {server.session_mutex};
    --sessions_joining;
    if (server.ended) {
      return false;
    }
    server.sessions.push_back(this);
    return true;
  }

  // Undoes a start whose thread could not be made. Call it only after join_control_server
  // succeeded, as it waits for the control thread to let go of the listed session. The running
  // count is left alone, since start had not raised it yet.
  void session_t::unwind_start() {
    // A thread already made leaves its wait for the start and finds the
    // session stopping, so it neither binds a client nor runs a pipeline.
    current_state = session::state_e::STOPPING;
    // Comes after the state change: a wait registered earlier is ended here, and a later one is
    // turned away by watch_ping_wait.
    end_ping_waits();
    for (auto *thread : {&audio_thread, &video_thread}) {
      if (thread->joinable()) {
        thread->join();
      }
    }
    // The control thread lets go of a stopping session on its next pass, or
    // has let go of every session when it ended.
    {
      std::unique_lock lock {control_end.mutex};
      control_end.condition.wait(lock, [this] {
        return control_end.raised;
      });
    }
    current_state = session::state_e::STOPPED;
  }

  // Only asks the session to end and does not wait for its threads; join does that. May be called
  // repeatedly and from several threads, including the session's own media threads.
  void session_t::stop() {
    // Without this, a stop arriving during the start would fail the exchange below, which expects
    // RUNNING, and would be lost.
    wait_for_start(*this);
    auto expected = session::state_e::RUNNING;
    // Exactly one caller moves RUNNING to STOPPING and goes on. The others return, as do the media
    // threads after unwind_start has set STOPPING itself.
    if (!current_state.compare_exchange_strong(expected, session::state_e::STOPPING)) {
      return;
    }
    shutdown_event->set(true);
    end_ping_waits();
  }

  // False means the session is already stopping and the caller must not begin its wait, as nothing
  // would end it. After true, the caller pairs this with unwatch_ping_wait.
  bool session_t::watch_ping_wait(const ping_queue_t &pings) {
    std::lock_guard lock {ping_waits.mutex};
    // Under the lock that `end_ping_waits` takes after the state changed: a
    // wait either sees the stop here or is ended by it.
    if (state() == session::state_e::STOPPING) {
      return false;
    }
    ping_waits.queues.push_back(pings);
    return true;
  }

  void session_t::unwatch_ping_wait(const ping_queue_t &pings) {
    std::lock_guard lock {ping_waits.mutex};
    std::erase(ping_waits.queues, pings);
  }

  void session_t::end_ping_waits() {
    std::lock_guard lock {ping_waits.mutex};
    // The queues are stopped but stay listed; each is removed by unwatch_ping_wait.
    for (const auto &pings : ping_waits.queues) {
      pings->stop();
    }
  }

  // Blocks until both media threads and the control thread are done with the session, then does
  // the end-of-stream work. It does not ask for the stop itself, so on a session still streaming
  // it would wait until the hang check fires.
  void session_t::join() {
    std::chrono::milliseconds hang_delay;
    {
      auto &settings = hang_check_settings();
      std::lock_guard lock {settings.mutex};
      // Copied out so that the settings lock is not held during the long waits below.
      hang_delay = settings.delay;
    }
    // Watchdog for everything that follows: unless cancelled at the end of this method, hang_check
    // runs after the delay and ends the process.
    auto hang_task = task_pool.pushDelayed(session::hang_check, hang_delay);

    BOOST_LOG(debug) << "Waiting for video to end..."sv;
    if (video_thread.joinable()) {
      video_thread.join();
    }
    BOOST_LOG(debug) << "Waiting for audio to end..."sv;
    if (audio_thread.joinable()) {
      audio_thread.join();
    }
    BOOST_LOG(debug) << "Waiting for control to end..."sv;
    {
      std::unique_lock lock {control_end.mutex};
      // The raised flag keeps the signal: if the control thread let go before this point, the wait
      // returns at once.
      control_end.condition.wait(lock, [this] {
        return control_end.raised;
      });
    }
    BOOST_LOG(debug) << "Resetting Input..."sv;
    input::reset(input);

    finish_stream();
    BOOST_LOG(debug) << "Session ended"sv;
    // Cancelled last, so the input reset and the host calls in finish_stream are also covered by
    // the hang check.
    task_pool.cancel(hang_task.task_id);
  }

  void session_t::finish_stream() {
    // fetch_sub returns the count before the subtraction: with two sessions the first to end sees
    // 2 and leaves, the last sees 1 and does the work below.
    if (running_sessions_count.fetch_sub(1) != 1) {
      return;
    }
    const bool revert_on_disconnect = config::video.dd_config_revert_on_disconnect;
    // An app that still runs makes this a pause, and the display is reverted only if configured
    // so. With no app left it is reverted regardless of that setting.
    if (proc::launcher.running() != 0) {
      platf::notify_stream_paused(proc::launcher.last_app_name());
      if (revert_on_disconnect) {
        display_device::revert_configuration();
      }
    } else {
      display_device::revert_configuration();
    }
    platf::on_streaming_stop();
  }

  namespace session {
    // An empty factory restores the plain session_t. No lock guards it, so set it while no alloc
    // can be running.
    void set_factory(session_factory_t factory) {
      current_factory() = std::move(factory);
    }

    std::shared_ptr<session_t> alloc(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch_session) {
      if (auto &factory = current_factory()) {
        return factory(config, std::move(launch_session));
      }
      return std::make_shared<session_t>(config, std::move(launch_session));
    }

    int start(session_t &session, const std::string &client_address, const boost::asio::ip::address &local_address) {
      return session.start(client_address, local_address);
    }

    void stop(session_t &session) {
      session.stop();
    }

    void join(session_t &session) {
      session.join();
    }

    state_e state(const session_t &session) {
      return session.state();
    }

    void raise_control_end(session_t &session) {
      std::lock_guard lock {session.control_end.mutex};
      session.control_end.raised = true;
      // Notified with the lock still held, so the thread in join or unwind_start cannot pass its
      // wait, and the session cannot be freed behind it, before this call has finished with the
      // condition.
      session.control_end.condition.notify_all();
    }

    namespace {
      /** What differs between the video and the audio session thread. */
      struct media_side_t {
        const char *thread_name;
        socket_e socket;
        std::string *ping_payload;
        boost::asio::ip::udp::endpoint *peer;
        platf::qos_traffic_e traffic;
        bool data_tagging;
        std::unique_ptr<platf::deinit_t> *qos;
        const char *start_message;
      };

      // Common body of both media threads: wait for the start, wait for the client's ping, run the
      // pipeline to its end, then stop the session. The pipeline must block while it streams,
      // because its return ends the session.
      void run_media_side(session_t *session, const media_side_t &side, const std::function<void()> &pipeline) {
        platf::set_thread_name(side.thread_name);
        wait_for_start(*session);
        auto ref = broadcast_shared.ref();
        // Zero means the ping came. On any other result the pipeline is skipped, but the thread
        // still goes on to release its reference and stop the session.
        if (wait_for_ping(session, ref, side.socket, *side.ping_payload, *side.peer, config::stream.ping_timeout) == 0) {
          auto &sock = side.socket == socket_e::video ? ref->video_sock : ref->audio_sock;
          *side.qos = platf::attach_qos_flow(static_cast<std::uintptr_t>(sock.native_handle()), side.peer->address(), side.peer->port(), side.traffic, side.data_tagging);
          BOOST_LOG(debug) << side.start_message;
          pipeline();
        }
        ref.release();
        // Either side ending ends the whole session. If the other side or the RTSP server got
        // there first, this call does nothing.
        session->stop();
      }
    }  // namespace

    void video_session_thread(session_t *session) {
      const media_side_t side {
        "session::video", socket_e::video, &session->video.ping_payload, &session->video.peer,
        platf::qos_traffic_e::video, session->config.videoQosTrafficType != 0, &session->video.qos, "Start capturing Video"
      };
      run_media_side(session, side, [session] {
        video::run_session(session->mail, session->config.video, session);
      });
    }

    void audio_session_thread(session_t *session) {
      const media_side_t side {
        "session::audio", socket_e::audio, &session->audio.ping_payload, &session->audio.peer,
        platf::qos_traffic_e::audio, session->config.audioQosTrafficType != 0, &session->audio.qos, "Start capturing Audio"
      };
      run_media_side(session, side, [session] {
        audio::capture(session->mail, session->config.audio, session);
      });
    }

    // Runs on the task pool when a join has outlasted its delay. The handler is copied under the
    // lock and called without it, so it may call set_hang_check without deadlocking.
    void hang_check() {
      std::function<void()> end_process;
      {
        auto &settings = hang_check_settings();
        std::lock_guard lock {settings.mutex};
        end_process = settings.end_process;
      }
      BOOST_LOG(fatal) << "Hang detected! Session failed to terminate in 10 seconds."sv;
      // Flushed explicitly, because _Exit below runs no destructors or exit handlers that could
      // still write the log.
      logging::flush_all();
      if (end_process) {
        end_process();
        return;
      }
      std::_Exit(EXIT_FAILURE);
    }

    // The delay counts for joins that begin afterwards, while the handler is read only when a
    // check fires. A delay of 50 ms is kept; 0 or -1 becomes the default 10 seconds.
    void set_hang_check(std::function<void()> end_process, std::chrono::milliseconds delay) {
      auto &settings = hang_check_settings();
      std::lock_guard lock {settings.mutex};
      settings.end_process = std::move(end_process);
      settings.delay = delay.count() > 0 ? delay : std::chrono::milliseconds {default_hang_delay};
    }

    int running_sessions() {
      // A session that is stopping still counts until its join reaches finish_stream.
      return running_sessions_count.load();
    }

    // Turns a queued packet's opaque pointer back into a session, or into null when that session
    // has retired and the packet must not be sent. Each non-null result must be paired with
    // release_packet_session, or the session's destructor waits out its full limit.
    session_t *claim_packet_session(void *channel_data) {
      auto &live = live_sessions();
      std::lock_guard lock {live.mutex};
      auto found = live.sessions.find(static_cast<const session_t *>(channel_data));
      if (found == live.sessions.end()) {
        return nullptr;
      }
      auto *session = static_cast<session_t *>(channel_data);
      // Counted under the same lock as the lookup: retire_from_media either erases first, and the
      // lookup fails, or sees this count and waits for it.
      ++session->packets_in_flight;
      return session;
    }

    void release_packet_session(session_t *session) {
      auto &live = live_sessions();
      std::lock_guard lock {live.mutex};
      // Once this reaches 0 and the lock is dropped, the destructor may go on, so the caller must
      // not touch the session afterwards.
      --session->packets_in_flight;
      live.released.notify_all();
    }
  }  // namespace session
}  // namespace stream
