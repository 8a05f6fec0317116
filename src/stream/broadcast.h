/**
 * @file src/stream/broadcast.h
 * @brief The broadcast context every session shares while one exists: the
 *        video and audio UDP sockets, the control server, the I/O context
 *        that receives pings, and the four threads; and ping binding.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "src/core/thread_safe.h"
#include "src/stream/control_stream.h"

namespace stream {
  /** Which UDP socket a registration or datagram concerns. */
  enum class socket_e : int {
    video = 0,
    audio = 1,
  };

  /** A datagram passed to a waiting session: its sender and its bytes. */
  using ping_t = std::pair<boost::asio::ip::udp::endpoint, std::vector<std::uint8_t>>;
  using ping_queue_t = std::shared_ptr<safe::queue_t<ping_t>>;

  /** A [v1] key (the client's address) or a [v2] key (the 16-character ping payload). */
  using ping_key_t = std::variant<boost::asio::ip::address, std::string>;

  /** Tells the receive thread to route a key to a queue, or (with no queue) to forget it. */
  using registration_t = std::tuple<socket_e, ping_key_t, ping_queue_t>;

  /** Pings and registrations waiting at once. */
  inline constexpr std::uint32_t ping_queue_capacity = 30;

  struct broadcast_ctx_t {
    std::shared_ptr<safe::queue_t<registration_t>> registrations;

    std::thread recv_thread;
    std::thread video_thread;
    std::thread audio_thread;
    std::thread control_thread;

    boost::asio::io_context io_context;
    boost::asio::ip::udp::socket video_sock {io_context};
    boost::asio::ip::udp::socket audio_sock {io_context};

    control_server_t control_server;
  };

  /** One reference to the shared broadcast context; empty when opening it failed. */
  using broadcast_ref_t = safe::refcounted_t<broadcast_ctx_t>::holder_t;

  /** How the receive thread looks up the waiter of a datagram. */
  enum class ping_route_e : int {
    none,  ///< dropped unseen: no ping has this length
    by_address,  ///< exactly 4 bytes: by the sender's address ([v1])
    by_payload,  ///< 20 bytes or more: by its first 16 bytes ([v2])
  };

  /** The route of a datagram of `size` bytes. */
  ping_route_e ping_route(std::size_t size);

  /** What a routed datagram is to its waiter. */
  enum class ping_match_e : int {
    none,  ///< not a ping: the wait goes on
    v1,  ///< the four bytes "PING"
    v2,  ///< holds the session's ping payload (always true for an empty payload)
  };

  ping_match_e match_ping(std::span<const std::uint8_t> datagram, std::string_view payload);

  /** The process-wide holder: the first reference opens the context, the last one closes it. */
  extern safe::refcounted_t<broadcast_ctx_t> broadcast_shared;

  /**
   * @brief Opens the sockets and the control host and starts the threads.
   * @return 0, or -1 (logged); a thread that cannot be made ends those
   *         already made again.
   */
  int open_broadcast(broadcast_ctx_t &ctx);

  /** Ends and joins the threads that were made and closes the sockets. */
  void close_broadcast(broadcast_ctx_t &ctx);

  /** The receive thread "stream::recv": routes pings to waiting sessions. */
  void recvThread(broadcast_ctx_t &ctx);

  /**
   * @brief Waits for the client's first ping on one socket and stores its
   *        source endpoint in `peer`.
   * @return 0 when a ping was accepted; -1 when none came within `timeout`,
   *         or the session was stopped (its stop ends the wait at once).
   */
  int wait_for_ping(session_t *session, const broadcast_ref_t &ref, socket_e type, std::string_view payload, boost::asio::ip::udp::endpoint &peer, std::chrono::milliseconds timeout);

  /** The video broadcast thread "stream::videoBroadcast". */
  void videoBroadcastThread(boost::asio::ip::udp::socket &sock);

  /** The audio broadcast thread "stream::audioBroadcast". */
  void audioBroadcastThread(boost::asio::ip::udp::socket &sock);
}  // namespace stream
