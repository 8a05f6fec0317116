/**
 * @file src/stream/session.h
 * @brief A streaming session: the client's negotiated parameters, the keys
 *        of its launch, its mail hub and input state, its UDP endpoints and
 *        ciphers, and the two threads that drive its video and audio.
 *
 * Sessions are made through a replaceable factory (tests put sessions of
 * their own in); the default one makes the real session.
 */
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "src/core/crypto.h"
#include "src/core/thread_safe.h"
#include "src/platform/deinit.h"
#include "src/platform/input.h"
#include "src/stream/broadcast.h"
#include "src/stream/launch_session.h"
#include "src/stream/stream_config.h"
#include "src/video/video.h"

namespace input {
  struct input_t;
}  // namespace input

namespace stream {
  namespace session {
    enum class state_e : int {
      STOPPED,
      STOPPING,
      STARTING,
      RUNNING,
    };
  }  // namespace session

  /** Bytes of one audio FEC shard and the shards of one audio FEC block. */
  inline constexpr std::size_t audio_fec_shard_bytes = 2048;
  inline constexpr std::size_t audio_fec_total_shards = 6;

#pragma pack(push, 1)
  /** The 12-byte RTP header of video and audio packets. */
  struct rtp_header_t {
    std::uint8_t header;
    std::uint8_t packetType;
    std::uint16_t sequenceNumber;
    std::uint32_t timestamp;
    std::uint32_t ssrc;
  };

  /** The header of an audio FEC packet: RTP header, then the FEC fields. */
  struct audio_fec_packet_header_t {
    rtp_header_t rtp;
    std::uint8_t fecShardIndex;
    std::uint8_t payloadType;
    std::uint16_t baseSequenceNumber;
    std::uint32_t baseTimestamp;
    std::uint32_t ssrc;
  };
#pragma pack(pop)
  static_assert(sizeof(rtp_header_t) == 12);
  static_assert(sizeof(audio_fec_packet_header_t) == 24);

  /**
   * @brief One streaming session, shared-owned by the RTSP server's session
   *        set; the control server's list, the session's threads and queued
   *        media packets refer to it by plain pointer.
   *
   * `start`, `stop` and `join` are called by the RTSP server's threads (alloc,
   * start, join) and by any thread (stop, also under the control server's
   * session-list lock). `state` may be read from any thread.
   */
  class session_t {
  public:
    session_t(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch_session);
    virtual ~session_t();

    session_t(const session_t &) = delete;
    session_t &operator=(const session_t &) = delete;

    /**
     * @brief Joins the shared broadcast context and starts the session's
     *        threads.
     * @param client_address The client's address as text (RTSP connection's remote end).
     * @param local_address The RTSP connection's local end, the source of the session's datagrams.
     * @return 0 once running; -1 when the broadcast context cannot be opened,
     *         its control thread has already ended, or a session thread
     *         cannot be made. The session is then STOPPED with none of its
     *         threads left, and is dropped without `stop` or `join`.
     */
    virtual int start(const std::string &client_address, const boost::asio::ip::address &local_address);

    /** Asks a running session to end without waiting; harmless in any other state. */
    virtual void stop();

    /** Waits until every thread let go of the session and ends the stream. Once, after `stop`. */
    virtual void join();

    session::state_e state() const {
      return current_state.load();
    }

    const config_t config;
    const std::shared_ptr<rtsp_stream::launch_session_t> launch_session;

    /** The session's own mail hub. */
    safe::mail_t mail;
    std::shared_ptr<input::input_t> input;

    std::thread audio_thread;
    std::thread video_thread;

    /** The control stream's liveness deadline; written by start, then by the control thread only. */
    std::chrono::steady_clock::time_point ping_deadline;

    /** Held from start until the session is destroyed. */
    broadcast_ref_t broadcast_ref;

    /** The host's address the session's datagrams leave from. */
    boost::asio::ip::address local_address;

    struct {
      std::string ping_payload;
      std::uint32_t lowseq = 0;
      boost::asio::ip::udp::endpoint peer;
      std::optional<crypto::aes_gcm_t> cipher;
      std::uint64_t gcm_iv_counter = 0;
      safe::event_post_t<bool> idr_events;
      safe::event_post_t<std::pair<std::int64_t, std::int64_t>> invalidate_ref_frames_events;
      std::unique_ptr<platf::deinit_t> qos;
    } video;

    struct audio_side_t {
      explicit audio_side_t(const crypto::aes_t &key):
          cipher {key, true} {}

      crypto::aes_cbc_t cipher;
      std::string ping_payload;
      std::uint16_t sequenceNumber = 0;
      std::uint32_t avRiKeyId = 0;
      std::uint32_t timestamp = 0;
      boost::asio::ip::udp::endpoint peer;
      std::array<std::uint8_t, audio_fec_shard_bytes * audio_fec_total_shards> shards {};
      std::array<std::uint8_t *, audio_fec_total_shards> shards_p {};
      audio_fec_packet_header_t fec_packet {};
      std::unique_ptr<platf::deinit_t> qos;
    } audio;

    struct control_side_t {
      explicit control_side_t(const crypto::aes_t &key):
          cipher {key, false},
          legacy_input_cipher {key, false} {}

      /** Opens and seals envelopes; its IV length is fixed by `ENC_FLAG_CONTROL`. */
      crypto::aes_gcm_t cipher;
      /** Opens legacy input envelopes, whose IV is always 16 bytes. */
      crypto::aes_gcm_t legacy_input_cipher;
      crypto::aes_t legacy_input_enc_iv;
      std::vector<std::uint8_t> incoming_iv;
      std::vector<std::uint8_t> outgoing_iv;
      std::uint32_t connect_data = 0;
      std::string expected_peer_address;
      ENetPeer *peer = nullptr;
      std::uint32_t seq = 0;
      safe::queue_post_t<platf::gamepad_feedback_msg_t> feedback_queue;
      safe::event_post_t<video::hdr_info_t> hdr_queue;
    } control;

    std::uint32_t launch_session_id = 0;
    safe::event_post_t<bool> shutdown_event;

    /**
     * @brief Lets `stop` end a wait for the client's first ping on `pings`.
     * @return false when the session is already stopping: nothing is to be waited for.
     */
    bool watch_ping_wait(const ping_queue_t &pings);

    /** Ends what `watch_ping_wait` began; the wait is over. */
    void unwatch_ping_wait(const ping_queue_t &pings);

    /** Raised by the control thread once it let go of the session. */
    struct {
      std::mutex mutex;
      std::condition_variable condition;
      bool raised = false;
    } control_end;

    /** Media packets of this session that a broadcast thread is sending now. */
    std::atomic<int> packets_in_flight {0};

  protected:
    std::atomic<session::state_e> current_state {session::state_e::STOPPED};

  private:
    void finish_stream();

    /** Enters the control thread's list; false when that thread has ended. */
    bool join_control_server();

    /** Undoes a start whose second step failed: ends and joins what began, back to STOPPED. */
    void unwind_start();

    /** Stops every ping queue a session thread waits on. */
    void end_ping_waits();

    struct {
      std::mutex mutex;
      std::vector<ping_queue_t> queues;
    } ping_waits;
  };

  /** Makes a session for the negotiated parameters and the launch it belongs to. */
  using session_factory_t = std::function<std::shared_ptr<session_t>(const config_t &, std::shared_ptr<rtsp_stream::launch_session_t>)>;

  namespace session {
    /**
     * @brief Replace the factory ANNOUNCE makes sessions with; an empty one
     *        restores the default. Call while no RTSP request is handled.
     */
    void set_factory(session_factory_t factory);

    /** A new session from the current factory, STOPPED. */
    std::shared_ptr<session_t> alloc(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch_session);

    /** See `session_t::start`. */
    int start(session_t &session, const std::string &client_address, const boost::asio::ip::address &local_address);

    void stop(session_t &session);

    void join(session_t &session);

    state_e state(const session_t &session);

    /** Raises the control-end signal that `join` waits for; the control thread calls it. */
    void raise_control_end(session_t &session);

    void video_session_thread(session_t *session);
    void audio_session_thread(session_t *session);

    /** The delayed task of `join`: logs, flushes the log and ends the process when a join hangs. */
    void hang_check();

    /**
     * @brief Replaces what the hang check does after its log line and how
     *        long a join may take before it runs; an empty action and a zero
     *        delay restore ending the process after 10 seconds. For tests.
     */
    void set_hang_check(std::function<void()> end_process, std::chrono::milliseconds delay);

    /** Sessions started since the process began that have not been joined. */
    int running_sessions();

    /**
     * @brief Claims a queued media packet's session for sending: the session
     *        when it is still alive (its in-flight count raised), else null
     *        and the packet is to be dropped. Broadcast threads only.
     */
    session_t *claim_packet_session(void *channel_data);

    /** Ends the claim of `claim_packet_session`. */
    void release_packet_session(session_t *session);
  }  // namespace session
}  // namespace stream
