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
  std::mutex served_mutex;
  std::vector<std::string> served;
  server.resource["^/who$"]["GET"] = [&](response_ptr response, request_ptr request) {
    auto name = request->parse_query_string().find("name")->second;
    {
      std::lock_guard lock {served_mutex};
      served.push_back(name);
    }
    response->write("200 OK", name);
    response->close_connection_after_response = true;
  };
  test_support::log_capture_t log;
  running_server_t running(server);

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (std::size_t i = 0; i < http_server_t::max_open_connections; ++i) {
    held.emplace_back(io).connect(local(running.port));
  }
  ASSERT_TRUE(wait_until([&log]() {
    return log.contains("open connections; accepting again when one closes");
  }));

  asio::ip::tcp::socket beyond(io);
  beyond.connect(local(running.port));
  asio::write(beyond, asio::buffer(std::string_view("GET /who?name=beyond HTTP/1.1\r\nHost: h\r\n\r\n")));
  asio::write(held[0], asio::buffer(std::string_view("GET /who?name=held HTTP/1.1\r\nHost: h\r\n\r\n")));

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
