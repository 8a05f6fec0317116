/**
 * @file tests/support/raw_http.h
 * @brief Exact bytes to a server on 127.0.0.1 and exact bytes back, for
 *        tests that check wire forms no HTTP client library would show.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace test_support {
  /** Sends `request`, then reads until the server closes or `reads_until` has arrived. */
  inline std::string send_raw(std::uint16_t port, std::string_view request, std::string_view reads_until = {}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string received;
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) {
      auto n = socket.read_some(boost::asio::buffer(chunk), ec);
      received.append(chunk, n);
      if (!reads_until.empty() && received.find(reads_until) != std::string::npos) {
        break;
      }
    }
    return received;
  }

  /**
   * Sends `request` and hangs up without reading the reply, as a client that
   * gives up; the server still reads what was sent.
   */
  inline void send_and_hang_up(std::uint16_t port, std::string_view request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(request));
  }
}  // namespace test_support
