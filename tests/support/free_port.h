/**
 * @file tests/support/free_port.h
 * @brief A base port whose HTTP and HTTPS ports are free on 127.0.0.1, so
 *        hosts started by tests running side by side do not collide.
 */
#pragma once

#include <cstdint>
#include <stdexcept>

#include <boost/asio.hpp>

namespace test_support {
  inline bool port_is_free(std::uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor {io};
    boost::system::error_code ec;
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
  }

  /** A base port whose HTTP port (itself) and HTTPS port (5 below) are both free now. */
  inline std::uint16_t free_base_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor acceptor {io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
      auto port = acceptor.local_endpoint().port();
      acceptor.close();
      if (port > 1100 && port_is_free(port) && port_is_free(static_cast<std::uint16_t>(port - 5))) {
        return port;
      }
    }
    throw std::runtime_error("no free pair of ports");
  }
}  // namespace test_support
