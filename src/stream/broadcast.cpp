/**
 * @file src/stream/broadcast.cpp
 * @brief The shared broadcast context: opening and closing it, the receive
 *        thread that routes pings, and ping binding.
 */
#include "src/stream/broadcast.h"

#include <algorithm>
#include <array>
#include <map>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "src/audio/audio.h"
#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/core/threads.h"
#include "src/net/network.h"
#include "src/platform/common.h"
#include "src/stream/session.h"

namespace stream {
  namespace {
    using namespace std::literals;
    using boost::asio::ip::udp;

    constexpr int video_port_offset = 9;
    constexpr int control_port_offset = 10;
    constexpr int audio_port_offset = 11;

    constexpr int video_send_buffer_bytes = 1024 * 1024;
    constexpr std::size_t receive_buffer_bytes = 2048;
    constexpr std::size_t ping_payload_bytes = 16;
    // Longer than the 16 bytes `route_datagram` reads as the key, so that read stays within what
    // was received.
    constexpr std::size_t v2_ping_min_bytes = 20;
    constexpr std::string_view v1_ping = "PING";

    const char *socket_name(socket_e type) {
      return type == socket_e::video ? "VIDEO" : "AUDIO";
    }

    /** A close after a failed open finds only the threads that were made. */
    void join_if_started(std::thread &thread) {
      if (thread.joinable()) {
        thread.join();
      }
    }

    /** Opens a UDP socket of the configured family; with both families, dual-stack. */
    bool open_udp_socket(udp::socket &sock, net::af_e family, boost::system::error_code &ec) {
      sock.open(family == net::af_e::BOTH ? udp::v6() : udp::v4(), ec);
      if (ec || family != net::af_e::BOTH) {
        return !ec;
      }
      // Lets IPv4 clients reach the IPv6 socket. Their addresses then arrive in mapped form, which
      // is why keys and senders go through `net::unmap_v4_address` before they are compared. The
      // option has to be set before the bind.
      sock.set_option(boost::asio::ip::v6_only {false}, ec);
      return !ec;
    }

    /** The key maps and receive state of one socket; the receive thread's alone. */
    struct socket_route_t {
      socket_route_t(socket_e type, udp::socket *sock):
          type {type},
          sock {sock} {}

      socket_e type;
      udp::socket *sock;
      std::map<boost::asio::ip::address, ping_queue_t> address_keys;
      std::map<std::string, ping_queue_t> payload_keys;
      std::array<std::uint8_t, receive_buffer_bytes> buffer {};
      // Filled by each receive together with `buffer`; both hold one datagram and are valid only
      // until the socket is armed again.
      udp::endpoint sender;
    };

    // Lives on the receive thread's stack and serves both sockets there, so the key maps need no
    // lock: other threads change them only by pushing to `ctx.registrations`.
    struct receiver_t {
      broadcast_ctx_t &ctx;
      socket_route_t video {socket_e::video, &ctx.video_sock};
      socket_route_t audio {socket_e::audio, &ctx.audio_sock};
      /** Anyone may send empty datagrams at any rate. */
      logging::rate_limited_log_t receive_error_log {error, "Couldn't receive data from udp socket: ", logging::repeated_failure_log_interval, host_clock::now};

      // Applies the queued changes without blocking, as it pops only while something is ready. It
      // runs when a datagram arrives, so on a quiet socket the changes stay queued until the next
      // one.
      void take_registrations() {
        auto &registrations = *ctx.registrations;
        while (registrations.running() && registrations.ready()) {
          auto registration = registrations.pop();
          if (!registration) {
            return;
          }
          auto &[type, key, queue] = *registration;
          auto &route = type == socket_e::video ? video : audio;
          if (auto *address = std::get_if<boost::asio::ip::address>(&key)) {
            update_key(route.address_keys, net::unmap_v4_address(*address), queue);
          } else {
            update_key(route.payload_keys, std::get<std::string>(key), queue);
          }
        }
      }

      template<class key_t>
      static void update_key(std::map<key_t, ping_queue_t> &keys, const key_t &key, const ping_queue_t &queue) {
        // An empty queue is the request to remove the key. `emplace` leaves an existing entry
        // alone, so the first waiter under a key keeps it until that key is erased.
        if (queue) {
          keys.emplace(key, queue);
        } else {
          keys.erase(key);
        }
      }

      // Starts a single receive; `recv_datagram` starts the next. The handler keeps `this` and a
      // reference to the route, so the receiver must stay in place while a receive is pending.
      void arm(socket_route_t &route) {
        route.sock->async_receive_from(boost::asio::buffer(route.buffer), route.sender, [this, &route](const boost::system::error_code &ec, std::size_t bytes) {
          recv_datagram(route, ec, bytes);
        });
      }

      /** Routes one datagram to the waiter its key names, then receives the next. */
      void recv_datagram(socket_route_t &route, const boost::system::error_code &ec, std::size_t bytes) {
        // The receive was cancelled, as happens when its socket closes. Returning without arming
        // again ends this socket's chain of receives.
        if (ec == boost::asio::error::operation_aborted) {
          return;
        }
        BOOST_LOG(verbose) << "Recv: "sv << route.sender.address().to_string() << ':' << route.sender.port() << " :: "sv << socket_name(route.type);
        // Taken before the lookup, so that a waiter registered before this datagram is handled can
        // still get it.
        take_registrations();
        route_datagram(route, ec, bytes);
        // Comes last because the next receive overwrites `buffer` and `sender`, and follows errors
        // too, so that one failed receive does not end the routing.
        arm(route);
      }

      void route_datagram(socket_route_t &route, const boost::system::error_code &ec, std::size_t bytes) {
        // On Windows a UDP receive reports these when an earlier send from the same socket was
        // refused by its target. They say nothing about an arriving datagram, so they are not
        // logged.
        if (ec == boost::asio::error::connection_refused || ec == boost::asio::error::connection_reset) {
          return;
        }
        if (ec || bytes == 0) {
          receive_error_log.occurred(ec ? ec.message() : "empty datagram"s);
          return;
        }
        ping_queue_t queue;
        const auto kind = ping_route(bytes);
        if (kind == ping_route_e::by_address) {
          auto found = route.address_keys.find(net::unmap_v4_address(route.sender.address()));
          if (found != route.address_keys.end()) {
            queue = found->second;
          }
        } else if (kind == ping_route_e::by_payload) {
          // The key is exactly the first 16 bytes, so a registered payload of any other length is
          // not found here; such a waiter can be reached by address only.
          auto found = route.payload_keys.find(std::string {reinterpret_cast<const char *>(route.buffer.data()), ping_payload_bytes});
          if (found != route.payload_keys.end()) {
            queue = found->second;
          }
        }
        // No one waits for this sender or payload; pings that arrive after their waiter has
        // unregistered end here as well.
        if (!queue) {
          return;
        }
        BOOST_LOG(debug) << "RAISE: "sv << route.sender.address().to_string() << ':' << route.sender.port() << " :: "sv << socket_name(route.type);
        // The bytes are copied because the buffer is reused at once. The entry stays in the map,
        // so further pings reach the same waiter until it unregisters.
        queue->push(route.sender, std::vector<std::uint8_t>(route.buffer.begin(), route.buffer.begin() + static_cast<std::ptrdiff_t>(bytes)));
      }
    };

    /** The hex dump of a ping, with the ping payload (a session token) left out. */
    std::string redacted_dump(const std::vector<std::uint8_t> &bytes, std::string_view payload) {
      auto dump = reversed_hex(bytes);
      // An empty search text would be found again at the same place after every replacement, and
      // the loop below would not end.
      if (payload.empty()) {
        return dump;
      }
      // The payload goes through the same conversion as the whole ping, so that its text can be
      // found inside the dump.
      const auto payload_dump = reversed_hex({reinterpret_cast<const std::uint8_t *>(payload.data()), payload.size()});
      for (auto at = dump.find(payload_dump); at != std::string::npos; at = dump.find(payload_dump, at)) {
        dump.replace(at, payload_dump.size(), "<ping payload>");
      }
      return dump;
    }

  }  // namespace

  // Decides by size alone: 4 bytes go by address, 20 or more by payload, and sizes such as 0 or 12
  // nowhere. `match_ping` checks the content later, on the waiting thread.
  ping_route_e ping_route(std::size_t size) {
    if (size == v1_ping.size()) {
      return ping_route_e::by_address;
    }
    return size >= v2_ping_min_bytes ? ping_route_e::by_payload : ping_route_e::none;
  }

  // The payload may stand anywhere in the datagram and is looked for first; "PING" counts only
  // when it is the whole datagram.
  ping_match_e match_ping(std::span<const std::uint8_t> datagram, std::string_view payload) {
    if (std::search(datagram.begin(), datagram.end(), payload.begin(), payload.end()) != datagram.end()) {
      return ping_match_e::v2;
    }
    // The size is compared first because `std::equal` reads as many characters of `v1_ping` as the
    // datagram has bytes.
    if (datagram.size() == v1_ping.size() && std::equal(datagram.begin(), datagram.end(), v1_ping.begin())) {
      return ping_match_e::v1;
    }
    return ping_match_e::none;
  }

  safe::refcounted_t<broadcast_ctx_t> broadcast_shared {open_broadcast, close_broadcast};

  // Returns 0 once all four threads run, else -1. Failures up to the binds return directly; from
  // the thread starts on, `close_broadcast` does the undoing, which needs `registrations` to
  // exist.
  int open_broadcast(broadcast_ctx_t &ctx) {
    const auto family = net::af_from_string(config::general.address_family);
    const auto control_port = net::offset_port(control_port_offset);
    const auto video_port = net::offset_port(video_port_offset);
    const auto audio_port = net::offset_port(audio_port_offset);

    ctx.control_server.host = net::create_host(family, ctx.control_server.address, control_port);
    if (!ctx.control_server.host) {
      BOOST_LOG(error) << "Couldn't bind Control server to port ["sv << control_port << "], likely another process already bound to the port"sv;
      return -1;
    }

    boost::system::error_code ec;
    if (!open_udp_socket(ctx.video_sock, family, ec)) {
      BOOST_LOG(fatal) << "Couldn't open socket for Video server: "sv << ec.message();
      return -1;
    }
    ctx.video_sock.set_option(boost::asio::socket_base::send_buffer_size {video_send_buffer_bytes}, ec);
    // Not fatal: the socket works with the system's own buffer size, and the next call overwrites
    // `ec`.
    if (ec) {
      BOOST_LOG(error) << "Failed to set video socket send buffer size (SO_SENDBUF)"sv;
    }

    const auto bind_text = net::get_bind_address(family);
    const auto bind_address = boost::asio::ip::make_address(bind_text, ec);
    if (ec) {
      BOOST_LOG(fatal) << "Invalid bind address: "sv << bind_text << " - "sv << ec.message();
      return -1;
    }
    ctx.video_sock.bind(udp::endpoint {bind_address, video_port}, ec);
    if (ec) {
      BOOST_LOG(fatal) << "Couldn't bind Video server to port ["sv << video_port << "]: "sv << ec.message();
      return -1;
    }
    if (!open_udp_socket(ctx.audio_sock, family, ec)) {
      BOOST_LOG(fatal) << "Couldn't open socket for Audio server: "sv << ec.message();
      return -1;
    }
    ctx.audio_sock.bind(udp::endpoint {bind_address, audio_port}, ec);
    if (ec) {
      BOOST_LOG(fatal) << "Couldn't bind Audio server to port ["sv << audio_port << "]: "sv << ec.message();
      return -1;
    }

    // Made anew at each open, because closing stops the queue, and before the threads, because the
    // receive thread reads it.
    ctx.registrations = std::make_shared<safe::queue_t<registration_t>>(ping_queue_capacity);
    ctx.video_thread = threads::start("stream::videoBroadcast", videoBroadcastThread, std::ref(ctx.video_sock));
    // Each thread is started only when the one before it was, so the single check of `recv_thread`
    // below answers for all four.
    if (ctx.video_thread.joinable()) {
      ctx.audio_thread = threads::start("stream::audioBroadcast", audioBroadcastThread, std::ref(ctx.audio_sock));
    }
    if (ctx.audio_thread.joinable()) {
      ctx.control_thread = threads::start("stream::controlBroadcast", controlBroadcastThread, &ctx.control_server);
    }
    if (ctx.control_thread.joinable()) {
      ctx.recv_thread = threads::start("stream::recv", recvThread, std::ref(ctx));
    }
    if (!ctx.recv_thread.joinable()) {
      // The threads already made end as at any close.
      close_broadcast(ctx);
      return -1;
    }
    return 0;
  }

  void close_broadcast(broadcast_ctx_t &ctx) {
    auto broadcast_shutdown = mail::hub->event<bool>("broadcast_shutdown");
    // Raised before the first join, since the joins wait for threads that end on it.
    broadcast_shutdown->set(true);
    mail::hub->queue<audio::audio_packet_t>("audio_packets")->stop();
    // Ends `take_registrations` on the receive thread, whose loop asks whether the queue is
    // running.
    ctx.registrations->stop();

    // Makes `run()` in `recvThread` return although receives are still pending; a call that starts
    // after this returns at once.
    ctx.io_context.stop();

    // The sending threads end before their sockets close: a send on a
    // closed socket could reach a descriptor the system has handed out anew.
    BOOST_LOG(debug) << "Waiting for main video thread to end..."sv;
    join_if_started(ctx.video_thread);
    BOOST_LOG(debug) << "Waiting for main audio thread to end..."sv;
    join_if_started(ctx.audio_thread);

    boost::system::error_code ec;
    // The form with an error code does not throw, so closing goes on to the remaining joins
    // whatever the result.
    ctx.video_sock.close(ec);
    ctx.audio_sock.close(ec);

    BOOST_LOG(debug) << "Waiting for main listening thread to end..."sv;
    join_if_started(ctx.recv_thread);
    BOOST_LOG(debug) << "Waiting for main control thread to end..."sv;
    join_if_started(ctx.control_thread);
    BOOST_LOG(debug) << "All broadcasting threads ended"sv;

    // Reset only after the joins, so that no thread misses it. Left raised, it would end the
    // receive thread of the next open before its first `run()`.
    broadcast_shutdown->reset();
  }

  void recvThread(broadcast_ctx_t &ctx) {
    auto broadcast_shutdown = mail::hub->event<bool>("broadcast_shutdown");
    platf::set_thread_name("stream::recv");

    // The handlers refer to this local and run inside `run()` below, on this thread. Both sockets
    // are armed first, because a context without work returns from `run()` immediately.
    receiver_t receiver {ctx};
    receiver.arm(receiver.video);
    receiver.arm(receiver.audio);
    while (!broadcast_shutdown->ready()) {
      ctx.io_context.run();
      // True after `stop()` and also when the work ran out, as when both receives were cancelled.
      // Without the break the loop would spin, since `run()` on a stopped context returns at once.
      if (ctx.io_context.stopped()) {
        break;
      }
    }
  }

  // Registers one queue under the client's address and under the payload, then checks what the
  // receive thread forwards. `peer` supplies the address expected and, on success only, receives
  // the endpoint the ping came from. Returns 0 when bound and -1 on a stop or timeout; `session`
  // may be null.
  int wait_for_ping(session_t *session, const broadcast_ref_t &ref, socket_e type, std::string_view payload, udp::endpoint &peer, std::chrono::milliseconds timeout) {
    // "PING" from the client's address binds every client, also one that
    // claims connect data: clients that know no ping payload still set that
    // feature flag and ping with "PING".
    auto pings = std::make_shared<safe::queue_t<ping_t>>(ping_queue_capacity);
    // The session's stop ends the wait by stopping this queue.
    if (session && !session->watch_ping_wait(pings)) {
      // Nothing is registered yet, so there is nothing to undo.
      return -1;
    }
    const auto client_address = net::unmap_v4_address(peer.address());
    auto &registrations = *ref->registrations;
    registrations.push(type, ping_key_t {client_address}, pings);
    registrations.push(type, ping_key_t {std::string {payload}}, pings);

    // Every return from here on must call this, or the keys would stay taken. The receive thread
    // may hold the queue until it processes the removals, which is why the queue is shared rather
    // than a plain local.
    auto unregister = [&] {
      pings->stop();
      if (session) {
        session->unwatch_ping_wait(pings);
      }
      registrations.push(type, ping_key_t {client_address}, ping_queue_t {});
      registrations.push(type, ping_key_t {std::string {payload}}, ping_queue_t {});
    };

    // The deadline is fixed, so stray datagrams do not prolong the wait: with a timeout of 10000
    // ms and one arriving after 3000, the next pop gets at most 7000. Less than a whole
    // millisecond left counts as none.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto left = timeout; left.count() > 0; left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) {
      auto ping = pings->pop(left);
      if (!ping) {
        // An empty result means a stopped queue or a wait that ran out; `running()` tells them
        // apart.
        if (!pings->running()) {
          // The session was stopped before its client pinged (a cancel
          // right after the launch).
          unregister();
          return -1;
        }
        continue;
      }
      const auto &[sender, bytes] = *ping;
      const auto sender_text = sender.address().to_string() + ':' + std::to_string(sender.port());
      // Routing went by size and key only: a 4-byte datagram from the client's address need not be
      // "PING".
      const auto match = match_ping(bytes, payload);
      if (match == ping_match_e::v2) {
        // The payload identifies the client, so the sender's address may differ from the one
        // `peer` came with; in the v1 case below the address was the key.
        peer = sender;
        BOOST_LOG(debug) << "Received ping [v2] from "sv << sender_text << " ["sv << redacted_dump(bytes, payload) << ']';
        unregister();
        return 0;
      }
      if (match == ping_match_e::v1) {
        peer = sender;
        // A v1 ping is just "PING" and holds no payload, so its dump needs no redaction.
        BOOST_LOG(debug) << "Received ping [v1] from "sv << sender_text << " ["sv << reversed_hex(bytes) << ']';
        unregister();
        return 0;
      }
      // Anyone may send anything here: only the start of the datagram is shown.
      BOOST_LOG(debug) << "Received non-ping from "sv << sender_text << ' ' << logging::client_text_in_brackets(reversed_hex(bytes));
    }
    // Reached only when the time is used up; a stopped session has returned above without this
    // error line.
    BOOST_LOG(error) << "Initial Ping Timeout"sv;
    unregister();
    return -1;
  }
}  // namespace stream
