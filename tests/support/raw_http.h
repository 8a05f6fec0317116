/**
 * @file tests/support/raw_http.h
 * @brief Exact bytes to a server on 127.0.0.1 and exact bytes back, for
 *        tests that check wire forms no HTTP client library would show.
 */
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
   * A request whose connection stays open until `hang_up`, as a client
   * waiting for its reply. It connects from `source_address`: any 127.x.y.z
   * reaches a server on 127.0.0.1, so one test can play clients of several
   * addresses.
   */
  class held_request_t {
  public:
    held_request_t(std::uint16_t port, std::string_view request, const std::string &source_address = "127.0.0.1") {
      socket.open(boost::asio::ip::tcp::v4());
      socket.bind({boost::asio::ip::make_address(source_address), 0});
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
      boost::asio::write(socket, boost::asio::buffer(request));
    }

    /**
     * What arrives until the server closes; after `patience`, a safety
     * bound reached only when the server never answers, what arrived so far.
     */
    std::string reply(std::chrono::milliseconds patience = std::chrono::seconds {10}) {
      std::string received;
      std::array<char, 4096> chunk;
      std::function<void(const boost::system::error_code &, std::size_t)> on_read = [&](const boost::system::error_code &ec, std::size_t size) {
        received.append(chunk.data(), size);
        if (!ec) {
          socket.async_read_some(boost::asio::buffer(chunk), on_read);
        }
      };
      socket.async_read_some(boost::asio::buffer(chunk), on_read);
      io.restart();
      io.run_for(patience);
      boost::system::error_code ignored;
      socket.cancel(ignored);
      io.restart();
      io.run();
      return received;
    }

    /** Closes the connection without reading the reply, as a client that gives up. */
    void hang_up() {
      boost::system::error_code ignored;
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

  private:
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket {io};
  };
}  // namespace test_support
