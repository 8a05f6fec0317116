/**
 * @file src/stream/media_broadcast.cpp
 * @brief The video and audio broadcast threads: they take the frames and
 *        Opus packets of every session from the process-wide queues and send
 *        them to each session's client from the session's local address.
 */
#include <chrono>
#include <thread>

#include "src/audio/audio.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/platform/common.h"
#include "src/platform/timers.h"
#include "src/stream/broadcast.h"
#include "src/stream/packetizer.h"
#include "src/stream/session.h"

namespace stream {
  namespace {
    using namespace std::literals;

    /** How often a waiting broadcast thread looks at "broadcast_shutdown". */
    constexpr auto shutdown_poll = 100ms;
    /** The pause after a send that threw, so a persistent fault does not spin. */
    constexpr auto failure_pause = 100ms;

    /** How often a session's audio that cannot be encrypted is logged. */
    constexpr std::chrono::seconds encryption_failure_log_interval {10};

    /**
     * A payload that could not be encrypted is never sent. Only its own
     * session suffers: one whose cipher can take no payload ends; the other
     * sessions go on streaming.
     */
    void drop_unencryptable_audio(session_t &session, logging::rate_limited_log_t &failures) {
      // The cipher fails every payload when the launch's key is no AES-128 key.
      const bool cipher_usable = session.launch_session->aes_key.size() == crypto::aes_key_size;
      failures.occurred(cipher_usable ? ", packet dropped"sv : ", its session ends"sv);
      if (!cipher_usable) {
        session.stop();
      }
    }

    /** Holds a queued packet's session for the time it is sent. */
    class claimed_session_t {
    public:
      explicit claimed_session_t(void *channel_data):
          session {session::claim_packet_session(channel_data)} {
      }

      ~claimed_session_t() {
        if (session) {
          session::release_packet_session(session);
        }
      }

      claimed_session_t(const claimed_session_t &) = delete;
      claimed_session_t &operator=(const claimed_session_t &) = delete;

      session_t *session;
    };
  }  // namespace

  udp_sink_t::udp_sink_t(std::uintptr_t native_socket, const boost::asio::ip::udp::endpoint &peer, const boost::asio::ip::address &source):
      native_socket {native_socket},
      target_address {peer.address()},
      target_port {peer.port()},
      source_address {source} {
  }

  std::size_t udp_sink_t::send_batch(const datagram_batch_t &batch) {
    const platf::udp_batch_send_info_t send_info {
      batch.prefixes,
      batch.prefix_size,
      batch.payloads,
      batch.packet_size,
      batch.first_packet,
      batch.packet_count,
      native_socket,
      target_address,
      target_port,
      source_address,
    };
    std::size_t packets_sent = 0;
    platf::send_udp_batch(send_info, packets_sent);
    return packets_sent;
  }

  void udp_sink_t::send_one(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
    const platf::udp_send_info_t send_info {
      header.empty() ? nullptr : header.data(),
      header.size(),
      payload.data(),
      payload.size(),
      native_socket,
      target_address,
      target_port,
      source_address,
    };
    platf::send_udp(send_info);
  }

  void videoBroadcastThread(boost::asio::ip::udp::socket &sock) {
    auto broadcast_shutdown = mail::hub->event<bool>("broadcast_shutdown");
    auto packets = mail::hub->queue<video::packet_t>("video_packets");
    platf::set_thread_name("stream::videoBroadcast");
    platf::set_thread_priority(platf::thread_level_e::high);

    auto timer = platf::make_precise_timer();
    if (!timer || !timer->is_valid()) {
      BOOST_LOG(error) << "Failed to create timer, aborting video broadcast thread"sv;
      return;
    }
    video_broadcast_state_t state {*timer, host_clock::now()};
    const auto native_socket = static_cast<std::uintptr_t>(sock.native_handle());

    while (!broadcast_shutdown->ready() && packets->running()) {
      auto frame = packets->pop(shutdown_poll);
      if (!frame || broadcast_shutdown->ready()) {
        continue;
      }
      claimed_session_t claim {frame->session_ref};
      if (!claim.session) {
        continue;
      }
      try {
        udp_sink_t sink {native_socket, claim.session->video.peer, claim.session->local_address};
        send_video_frame(*frame, *claim.session, state, sink);
      } catch (const std::exception &e) {
        BOOST_LOG(error) << "Broadcast video failed "sv << e.what();
        std::this_thread::sleep_for(failure_pause);
      }
    }
    broadcast_shutdown->set(true);
  }

  void audioBroadcastThread(boost::asio::ip::udp::socket &sock) {
    auto broadcast_shutdown = mail::hub->event<bool>("broadcast_shutdown");
    auto packets = mail::hub->queue<audio::audio_packet_t>("audio_packets");
    platf::set_thread_name("stream::audioBroadcast");
    platf::set_thread_priority(platf::thread_level_e::high);

    audio_fec_codec_t fec;
    logging::rate_limited_log_t encryption_failures {error, "Couldn't encode audio packet", encryption_failure_log_interval};
    const auto native_socket = static_cast<std::uintptr_t>(sock.native_handle());

    while (!broadcast_shutdown->ready() && packets->running()) {
      auto packet = packets->pop(shutdown_poll);
      if (!packet || broadcast_shutdown->ready()) {
        continue;
      }
      claimed_session_t claim {packet->first};
      if (!claim.session) {
        continue;
      }
      try {
        udp_sink_t sink {native_socket, claim.session->audio.peer, claim.session->local_address};
        const std::span<const std::uint8_t> payload {packet->second.begin(), packet->second.size()};
        if (send_audio_packet(payload, *claim.session, fec, sink) == audio_send_e::encryption_failed) {
          drop_unencryptable_audio(*claim.session, encryption_failures);
        }
      } catch (const std::exception &e) {
        BOOST_LOG(error) << "Broadcast audio failed "sv << e.what();
        std::this_thread::sleep_for(failure_pause);
      }
    }
    broadcast_shutdown->set(true);
  }
}  // namespace stream
