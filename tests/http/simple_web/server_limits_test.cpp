/**
 * The HTTP layer under pressure: descriptors running out, more clients than
 * it keeps connections for, and request content that trickles in.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "src/http/simple_web/server_http.h"
#include "tests/http/simple_web/running_server.h"
#include "tests/support/descriptors_exhausted.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
  using test_support::descriptors_exhausted_t;
  using test_support::running_server_t;
  using test_support::send_raw;
  using test_support::wait_until;

  using http_server_t = SimpleWeb::Server<SimpleWeb::HTTP>;
  using response_ptr = std::shared_ptr<http_server_t::Response>;
  using request_ptr = std::shared_ptr<http_server_t::Request>;

  asio::ip::tcp::endpoint local(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
  }

  /** Reads until the server closes the connection. */
  std::string read_to_end(asio::ip::tcp::socket &socket) {
    std::string received;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(received), ec);
    return received;
  }

  /** A client socket whose connections come from `address` (any of 127.0.0.0/8). */
  asio::ip::tcp::socket client_from(asio::io_context &io, const char *address) {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(address), 0});
    return socket;
  }

  struct read_result_t {
    std::string received;
    bool closed = false;  ///< the server closed the connection (else patience ran out)
  };

  /** Reads until the server closes the connection, for at most `patience` (reached only when something is broken). */
  read_result_t read_until_closed(asio::ip::tcp::socket &socket, std::chrono::milliseconds patience = 10s) {
    read_result_t result;
    auto &io = static_cast<asio::io_context &>(socket.get_executor().context());
    io.restart();
    asio::async_read(socket, asio::dynamic_buffer(result.received), [&result](const boost::system::error_code &ec, std::size_t) {
      result.closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    });
    io.run_for(patience);
    if (!result.closed) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      io.restart();
      io.poll();
    }
    return result;
  }

  void hello(response_ptr response, request_ptr) {
    response->write("200 OK", "hello");
    response->close_connection_after_response = true;
  }

  const std::string hello_reply {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"};

  /** The server's pause between accepts while out of descriptors (`detail::accept_retry_delay`, server_base_impl.h). */
  constexpr std::chrono::milliseconds accept_retry_delay {100};
}  // namespace

TEST(HttpServerLimits, OutOfDescriptorsBacksOffAndServesOnceTheyFree) {
#ifdef LUMIVANE_CHECKS_UNDEFINED_BEHAVIOUR
  // Its check of virtual calls opens a pipe to probe memory, and fails with none left.
  GTEST_SKIP() << "the undefined-behaviour checker cannot run without free descriptors";
#endif
  http_server_t server;
  std::atomic<int> accept_failures {0};
  server.on_error = [&accept_failures](request_ptr, const boost::system::error_code &ec) {
    if (ec == asio::error::no_descriptors) {
      ++accept_failures;
    }
  };
  server.resource["^/hello$"]["GET"] = hello;
  running_server_t running(server);

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());  // its descriptor is taken before they run out
  int failures_while_exhausted = 0;
  std::chrono::steady_clock::duration exhausted_for {};
  {
    descriptors_exhausted_t exhausted;
    client.connect(local(running.port));  // completes in the kernel; the server cannot take it
    ASSERT_TRUE(wait_until([&accept_failures]() {
      return accept_failures > 0;
    }));
    // A server that retries at once fails thousands of times in this while;
    // one that backs off between tries, once per pause and one more. The
    // while is measured, so a slow machine only allows more tries.
    const int failures_before = accept_failures;
    const auto watch_started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(500ms);
    failures_while_exhausted = accept_failures - failures_before;
    exhausted_for = std::chrono::steady_clock::now() - watch_started;
  }
  EXPECT_LE(failures_while_exhausted, exhausted_for / accept_retry_delay + 1);

  asio::write(client, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")));
  EXPECT_EQ(read_to_end(client), hello_reply);
  EXPECT_EQ(send_raw(running.port, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"), hello_reply);
}

TEST(HttpServerLimits, ClientsBeyondTheConnectionCapWaitUntilOneCloses) {
  http_server_t server;
  server.config.max_connections_per_address = http_server_t::max_open_connections;
  std::mutex served_mutex;
  std::vector<std::string> served;
  auto who = [&](response_ptr response, request_ptr request) {
    auto name = request->parse_query_string().find("name")->second;
    {
      std::lock_guard lock {served_mutex};
      served.push_back(name);
    }
    response->write("200 OK", name);
    response->close_connection_after_response = true;
  };
  server.resource["^/who$"]["GET"] = who;
  server.resource["^/who$"]["POST"] = who;
  std::atomic<std::size_t> headers_seen {0};
  server.admit = [&headers_seen](response_ptr, request_ptr) {
    ++headers_seen;
    return SimpleWeb::Admission {16, true};
  };
  test_support::log_capture_t log;
  running_server_t running(server);

  // Every connection is busy: its request's content is still to come.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i < http_server_t::max_open_connections; ++i) {
    held.emplace_back(io).connect(local(running.port));
    asio::write(held.back(), asio::buffer(std::string_view("POST /who?name=held HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n")));
    ASSERT_TRUE(wait_until([&headers_seen, i]() {
      return headers_seen == i + 1;
    }));
  }
  ASSERT_TRUE(wait_until([&log]() {
    return log.contains("open connections; accepting again when one closes");
  }));

  asio::ip::tcp::socket beyond(io);
  beyond.connect(local(running.port));
  asio::write(beyond, asio::buffer(std::string_view("GET /who?name=beyond HTTP/1.1\r\nHost: h\r\n\r\n")));
  asio::write(held[0], asio::buffer(std::string_view("x")));

  EXPECT_EQ(read_to_end(held[0]), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nheld");
  EXPECT_EQ(read_to_end(beyond), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nbeyond");
  {
    std::lock_guard lock {served_mutex};
    EXPECT_EQ(served, (std::vector<std::string> {"held", "beyond"}));
  }

  // Reaching the cap again while the siege lasts is not logged again.
  const std::string cap_line {"open connections; accepting again when one closes"};
  auto text = log.text();
  EXPECT_EQ(text.find(cap_line), text.rfind(cap_line));
}

TEST(HttpServerLimits, AtTheCapTheConnectionWaitingLongestForARequestMakesRoom) {
  http_server_t server;
  server.config.max_connections_per_address = http_server_t::max_open_connections;
  server.config.timeout_request = std::chrono::hours {1};
  server.resource["^/hello$"]["GET"] = hello;
  test_support::log_capture_t log;
  running_server_t running(server);

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (std::size_t i = 0; i < http_server_t::max_open_connections; ++i) {
    idle.emplace_back(io).connect(local(running.port));
  }
  ASSERT_TRUE(wait_until([&log]() {
    return log.contains("open connections; accepting again when one closes");
  }));
  EXPECT_TRUE(read_until_closed(idle[0]).closed);

  asio::ip::tcp::socket newcomer(io);
  newcomer.connect(local(running.port));
  asio::write(newcomer, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")));
  EXPECT_EQ(read_until_closed(newcomer).received, hello_reply);
}

TEST(HttpServerLimits, OneAddressHoldsAtMostItsShareOfConnections) {
  http_server_t server;
  server.config.max_connections_per_address = 2;
  server.config.timeout_request = std::chrono::hours {1};
  server.resource["^/hello$"]["GET"] = hello;
  running_server_t running(server);

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(client_from(io, "127.0.0.1"));
    held.back().connect(local(running.port));
  }
  auto one_too_many = client_from(io, "127.0.0.1");
  one_too_many.connect(local(running.port));
  const auto refused = read_until_closed(one_too_many);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.received, "");

  // Another address is served meanwhile.
  auto other = client_from(io, "127.0.0.2");
  other.connect(local(running.port));
  asio::write(other, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")));
  EXPECT_EQ(read_until_closed(other).received, hello_reply);

  // A closed connection frees its address's place.
  held[0].close();
  EXPECT_TRUE(wait_until([&]() {
    auto again = client_from(io, "127.0.0.1");
    again.connect(local(running.port));
    asio::write(again, asio::buffer(std::string_view("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n")));
    return read_until_closed(again).received == hello_reply;
  }));
}

TEST(HttpServerLimits, OnlyAuthenticatedContentGetsTheLongTimeOut) {
  http_server_t server;
  server.config.timeout_request = 50ms;
  server.config.timeout_content = std::chrono::hours {1};
  std::atomic<bool> handler_ran {false};
  server.resource["^/upload$"]["POST"] = [&handler_ran](response_ptr response, request_ptr request) {
    handler_ran = true;
    response->write("200 OK", request->content);
  };
  server.admit = [](response_ptr, request_ptr request) {
    return SimpleWeb::Admission {1024, request->header.find("Authorization") != request->header.end()};
  };
  running_server_t running(server);

  asio::io_context io;
  asio::ip::tcp::socket stranger(io);
  stranger.connect(local(running.port));
  asio::write(stranger, asio::buffer(std::string_view("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nfirst")));
  const auto cut_off = read_until_closed(stranger);
  EXPECT_TRUE(cut_off.closed);
  EXPECT_EQ(cut_off.received, "");  // closed without an answer
  EXPECT_FALSE(handler_ran);

  // Authenticated content may take its time: it is still awaited after
  // several of the short time-outs, and then completed.
  asio::ip::tcp::socket member(io);
  member.connect(local(running.port));
  asio::write(member, asio::buffer(std::string_view("POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nAuthorization: x\r\nContent-Length: 10\r\n\r\nfirst")));
  EXPECT_FALSE(read_until_closed(member, 500ms).closed);
  asio::write(member, asio::buffer(std::string_view("_half")));
  EXPECT_EQ(read_until_closed(member).received, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst_half");
}

TEST(HttpServerLimits, ContentTimeOutCutsOffASlowBody) {
  http_server_t server;
  server.config.timeout_content = 50ms;
  std::atomic<bool> handler_ran {false};
  server.resource["^/upload$"]["POST"] = [&handler_ran](response_ptr response, request_ptr request) {
    handler_ran = true;
    response->write("200 OK", request->content);
  };
  running_server_t running(server);

  // Content that arrives with the header is read well within the time-out.
  EXPECT_EQ(send_raw(running.port, "POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody"),
            "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  handler_ran = false;

  asio::io_context io;
  asio::ip::tcp::socket slow(io);
  slow.connect(local(running.port));
  asio::write(slow, asio::buffer(std::string_view("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nfirst")));
  EXPECT_EQ(read_to_end(slow), "");  // closed without an answer
  EXPECT_FALSE(handler_ran);
}
