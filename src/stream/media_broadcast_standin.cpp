/**
 * @file src/stream/media_broadcast_standin.cpp
 * @brief Until packetisation exists, the video and audio broadcast threads
 *        send nothing: the audio thread takes each audio packet and drops
 *        it, the video thread only waits. Both end as the real ones do,
 *        raising "broadcast_shutdown" when they leave.
 */
#include <chrono>

#include "src/audio/audio.h"
#include "src/core/globals.h"
#include "src/platform/common.h"
#include "src/stream/broadcast.h"
#include "src/stream/session.h"

namespace stream {
  namespace {
    using namespace std::chrono_literals;

    constexpr auto shutdown_poll = 100ms;
  }  // namespace

  void videoBroadcastThread(boost::asio::ip::udp::socket &) {
    platf::set_thread_name("stream::videoBroadcast");
    auto broadcast_shutdown = mail::hub->event<bool>("broadcast_shutdown");
    broadcast_shutdown->peek();
    broadcast_shutdown->set(true);
  }

  void audioBroadcastThread(boost::asio::ip::udp::socket &) {
    platf::set_thread_name("stream::audioBroadcast");
    auto broadcast_shutdown = mail::hub->event<bool>("broadcast_shutdown");
    auto packets = mail::hub->queue<audio::audio_packet_t>("audio_packets");
    while (!broadcast_shutdown->ready() && packets->running()) {
      auto packet = packets->pop(shutdown_poll);
      if (!packet) {
        continue;
      }
      if (auto *session = session::claim_packet_session(packet->first)) {
        session::release_packet_session(session);
      }
    }
    broadcast_shutdown->set(true);
  }
}  // namespace stream
