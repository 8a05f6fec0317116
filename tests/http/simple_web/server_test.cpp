#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>

#include "src/core/crypto.h"
#include "src/core/file_util.h"
#include "src/core/host_clock.h"
#include "src/core/rate_limited_log.h"
#include "src/http/simple_web/server_https.h"
#include "src/http/simple_web/utility.h"
#include "tests/http/simple_web/running_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
  using test_support::running_server_t;
  using test_support::send_raw;

  using http_server_t = SimpleWeb::Server<SimpleWeb::HTTP>;
  using response_ptr = std::shared_ptr<http_server_t::Response>;
  using request_ptr = std::shared_ptr<http_server_t::Request>;
}  // namespace

TEST(HttpServer, RoutesByMethodAndWholePathAndParsesQuery) {
  http_server_t server;
  server.resource["^/serverinfo$"]["GET"] = [](response_ptr response, request_ptr request) {
    auto query = request->parse_query_string();
    auto id = query.find("UNIQUEID");  // names compare without regard to case
    response->write("200 OK", id == query.end() ? "none" : id->second);
    response->close_connection_after_response = true;
  };
  server.resource["^/apps/([0-9]+)$"]["DELETE"] = [](response_ptr response, request_ptr request) {
    response->write("200 OK", "deleted " + request->path_match[1].str());
    response->close_connection_after_response = true;
  };
  server.default_resource["GET"] = [](response_ptr response, request_ptr) {
    *response << "HTTP/1.1 404 NOT FOUND\r\nContent-Length: 0\r\n\r\n";
    response->close_connection_after_response = true;
  };
  running_server_t running(server);

  auto reply = send_raw(running.port, "GET /serverinfo?uniqueid=a%20b+c&x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\na b c");

  EXPECT_EQ(send_raw(running.port, "DELETE /apps/42 HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\ndeleted 42");

  for (auto path : {"/serverinfo/", "/SERVERINFO", "/nothing"}) {
    auto request = std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
    EXPECT_EQ(send_raw(running.port, request), "HTTP/1.1 404 NOT FOUND\r\nContent-Length: 0\r\n\r\n") << path;
  }

  // No route and no default for this method: the connection just closes.
  EXPECT_EQ(send_raw(running.port, "POST /serverinfo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"), "");
}

TEST(HttpServer, KeepsConnectionAliveUnlessAskedToClose) {
  http_server_t server;
  server.resource["^/echo$"]["POST"] = [](response_ptr response, request_ptr request) {
    auto type = request->header.find("content-type");
    response->write("200 OK", request->content, {{"X-Type", type == request->header.end() ? "" : type->second}});
  };
  running_server_t running(server);

  auto two = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\none"
             "POST /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 3\r\n\r\ntwo";
  auto reply = send_raw(running.port, two);
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nX-Type: text/plain\r\nContent-Length: 3\r\n\r\none"
            "HTTP/1.1 200 OK\r\nX-Type: \r\nContent-Length: 3\r\n\r\ntwo");
}

TEST(HttpServer, ResponseReleasedLaterOnAnotherThreadIsSent) {
  http_server_t server;
  std::promise<response_ptr> parked;
  server.resource["^/pair$"]["GET"] = [&parked](response_ptr response, request_ptr) {
    response->close_connection_after_response = true;
    parked.set_value(response);  // answered later, from elsewhere
  };
  running_server_t running(server);

  std::thread answerer([&parked]() {
    auto response = parked.get_future().get();
    // Answer only once the handler has let go of it, so this thread's release is the last.
    EXPECT_TRUE(test_support::wait_until([&response]() {
      return response.use_count() == 1;
    }));
    response->write("200 OK", "late");
  });
  EXPECT_EQ(send_raw(running.port, "GET /pair HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  answerer.join();
}

namespace {
  /** A "/wait" route that parks its response, watched for its client's hang-up, until the test answers it. */
  class parking_route_t {
  public:
    template<class server_t>
    void add_to(server_t &server) {
      server.resource["^/wait$"]["GET"] = [this](response_ptr response, request_ptr) {
        response->watch_peer_close([this]() {
          ++hang_ups;
        });
        std::lock_guard lock {mutex};
        parked = std::move(response);
      };
    }

    bool has_parked() {
      std::lock_guard lock {mutex};
      return parked != nullptr;
    }

    /** Answers the parked response and lets go of it; on the test's thread. */
    void answer(std::string_view body) {
      response_ptr response;
      {
        std::lock_guard lock {mutex};
        response = std::move(parked);
      }
      response->write("200 OK", body);
    }

    std::atomic<int> hang_ups {0};

  private:
    std::mutex mutex;
    response_ptr parked;
  };
}  // namespace

TEST(HttpServer, WatchedResponseLearnsThatItsClientHungUp) {
  http_server_t server;
  parking_route_t route;
  route.add_to(server);
  running_server_t running(server);
  const std::string request = "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n";

  test_support::held_request_t gone {running.port, request};
  ASSERT_TRUE(test_support::wait_until([&route]() {
    return route.has_parked();
  }));
  gone.hang_up();
  EXPECT_TRUE(test_support::wait_until([&route]() {
    return route.hang_ups == 1;
  }));
  route.answer("nobody reads this");

  // Answered while its client waits: the reply arrives, then the connection closes, and no hang-up is told.
  test_support::held_request_t waiting {running.port, request};
  ASSERT_TRUE(test_support::wait_until([&route]() {
    return route.has_parked();
  }));
  route.answer("late");
  EXPECT_EQ(waiting.reply(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
  EXPECT_EQ(route.hang_ups, 1);
}

TEST(HttpServer, BadRequestsGetAClearReplyAndServerKeepsServing) {
  http_server_t server;
  server.config.max_request_content = 16;
  bool handler_ran = false;
  server.resource["^/quiet$"]["GET"] = [](response_ptr, request_ptr) {};
  server.resource["^/throws$"]["GET"] = [](response_ptr response, request_ptr) {
    response->write("200 OK", "partial");
    response->close_connection_after_response = true;
    throw std::runtime_error("handler failure");
  };
  server.resource["^/upload$"]["POST"] = [&handler_ran](response_ptr response, request_ptr) {
    handler_ran = true;
    response->write("200 OK");
  };
  running_server_t running(server);

  EXPECT_EQ(send_raw(running.port, "NOT HTTP AT ALL\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(send_raw(running.port, "GET /x HTTP/1.1\r\nBad Header Line\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(send_raw(running.port, "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n01234567890123456"),
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(handler_ran);

  EXPECT_EQ(send_raw(running.port, "GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n"), "");  // nothing written: closed
  EXPECT_EQ(send_raw(running.port, "GET /throws HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npartial");

  // A truncated request stays open until the request time-out; the server meanwhile serves others.
  asio::io_context io;
  asio::ip::tcp::socket half_open(io);
  half_open.connect({asio::ip::make_address("127.0.0.1"), running.port});
  asio::write(half_open, asio::buffer(std::string_view("GET /quiet HTTP/1.1\r\nHo")));
  EXPECT_EQ(send_raw(running.port, "GET /throws HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npartial");
}

TEST(HttpServer, HandlerThatThrowsBeforeWritingGetsTheFailureStatus) {
  struct case_t {
    const char *name;
    const char *handler_exception_status;  ///< nullptr: the layer's own
    const char *path;
    const char *connection;
    std::string reply;
  };
  const std::string partial {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\npartial"};
  const std::string internal_error {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"};
  const std::string bad_request {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"};
  // Every answer to a throw closes the connection: a kept-alive one ends too.
  const case_t cases[] = {
    {"silent throw", nullptr, "/silent-throw", "close", internal_error},
    {"silent throw on a kept-alive connection", nullptr, "/silent-throw", "keep-alive", internal_error},
    {"silent throw, where the server asks for 400", "400 Bad Request", "/silent-throw", "close", bad_request},
    {"written reply is sent as it is", nullptr, "/partial-throw", "close", partial},
    {"written reply is sent as it is, where the server asks for 400", "400 Bad Request", "/partial-throw", "close", partial},
    {"silent handler that does not throw closes", nullptr, "/quiet", "keep-alive", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    http_server_t server;
    if (c.handler_exception_status) {
      server.config.handler_exception_status = c.handler_exception_status;
    }
    server.resource["^/silent-throw$"]["GET"] = [](response_ptr, request_ptr) {
      throw std::runtime_error("failed before writing");
    };
    server.resource["^/partial-throw$"]["GET"] = [](response_ptr response, request_ptr) {
      response->write("200 OK", "partial");
      throw std::runtime_error("failed after writing");
    };
    server.resource["^/quiet$"]["GET"] = [](response_ptr, request_ptr) {};
    running_server_t running(server);

    EXPECT_EQ(send_raw(running.port, std::string("GET ") + c.path + " HTTP/1.1\r\nHost: h\r\nConnection: " + c.connection + "\r\n\r\n"), c.reply);
  }
}

namespace {
  host_clock::time_point handler_log_now;

  host_clock::time_point read_handler_log_now() {
    return handler_log_now;
  }
}  // namespace

// The failure line names the path and the exception's text, either of which
// may be the client's; a client can repeat the request without end.
TEST(HttpServer, HandlerFailureLineIsCutEscapedAndRateLimited) {
  handler_log_now = host_clock::time_point {} + std::chrono::hours {1};
  host_clock::set_source(read_handler_log_now);
  const std::string forged {"[2026-01-01 00:00:00.000]: Info: Paired client [forged]"};
  http_server_t server;
  server.resource["^/throws/.*$"]["GET"] = [](response_ptr, request_ptr request) {
    throw std::runtime_error("bad argument " + request->parse_query_string().find("id")->second);
  };
  running_server_t running(server);
  const std::string request = "GET /throws/" + std::string(30000, 'p') + "?id=" + std::string(20, 'q') + "%0A" + SimpleWeb::Percent::encode(forged) + " HTTP/1.1\r\nHost: h\r\n\r\n";

  test_support::log_capture_t log;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(send_raw(running.port, request), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  }
  handler_log_now += logging::repeated_failure_log_interval;
  EXPECT_EQ(send_raw(running.port, request), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  host_clock::set_source(nullptr);

  const auto text = log.text();
  EXPECT_LT(text.size(), 1024u) << text.substr(0, 1024);
  EXPECT_EQ(std::string::npos, text.find("\n" + forged)) << text.substr(0, 1024);
  std::istringstream lines {text};
  std::vector<std::string> failure_lines;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("HTTP handler for ") != std::string::npos) {
      failure_lines.push_back(line);
    }
  }
  ASSERT_EQ(2u, failure_lines.size()) << text.substr(0, 1024);
  EXPECT_NE(std::string::npos, failure_lines[0].find("\\n[2026-01-01")) << failure_lines[0];
  EXPECT_TRUE(failure_lines[1].ends_with(" (and 2 more within 10 seconds of the previous line)")) << failure_lines[1];
}

TEST(HttpServer, OversizedHeaderGetsBadRequestAndServerGoesOn) {
  http_server_t server;
  server.resource["^/hello$"]["GET"] = [](response_ptr response, request_ptr) {
    response->write("200 OK", "hello");
    response->close_connection_after_response = true;
  };
  running_server_t running(server);
  const std::string bad_request {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"};

  // The limit counts the header fields after the request line (Beast allows a few bytes over).
  const std::string request_line {"GET /hello HTTP/1.1\r\n"};
  const std::size_t limit = server.config.max_request_header;
  for (std::size_t fields_size : {limit + 1024, limit * 4}) {
    SCOPED_TRACE(fields_size);
    std::string fields {"Host: h\r\nX-Filler: "};
    fields.append(fields_size - fields.size() - 4, 'f');
    fields += "\r\n\r\n";
    auto request = request_line + fields;
    // The whole reply arrives and the server closes, even with part of the header still unread.
    EXPECT_EQ(send_raw(running.port, request), bad_request);
  }
  EXPECT_EQ(send_raw(running.port, "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

TEST(HttpServer, ChunkedBodyIsRefusedAndServerGoesOn) {
  http_server_t server;
  server.resource["^/echo$"]["POST"] = [](response_ptr response, request_ptr request) {
    response->write("200 OK", request->content);
    response->close_connection_after_response = true;
  };
  running_server_t running(server);

  // A well-formed chunked body and the malformed final chunk that trips Boost's parser.
  for (std::string body : {"5\r\nhello\r\n0\r\n\r\n", "0\r\n{\"a\xe5\xe5GET /app"}) {
    SCOPED_TRACE(body);
    auto request = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
    EXPECT_EQ(send_raw(running.port, request), "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_EQ(send_raw(running.port, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
}

TEST(HttpServer, BindFailureThrowsSystemError) {
  http_server_t first;
  running_server_t running(first);

  http_server_t second;
  second.config.address = "127.0.0.1";
  second.config.port = running.port;
  second.config.reuse_address = false;
  EXPECT_THROW(second.start(), boost::system::system_error);
}

namespace {
  /** A server stopped between bind and listen, before its start callback can run. */
  class stopped_at_bind_server_t: public http_server_t {
  protected:
    void after_bind() override {
      stop();
    }
  };
}  // namespace

// The start callback announces a listening server; once stopped, the server
// runs it no more, not even from its destructor's last pass over the queue,
// where what the callback refers to may be gone.
TEST(HttpServer, StartCallbackNeverRunsAfterStop) {
  bool announced = false;
  {
    stopped_at_bind_server_t server;
    server.config.address = "127.0.0.1";
    server.config.port = 0;
    server.start([&announced](unsigned short) {
      announced = true;
    });
  }
  EXPECT_FALSE(announced);
}

namespace {
  class HttpsServer: public testing::Test {
  protected:
    void SetUp() override {
      folder = std::filesystem::temp_directory_path() / ("lumivane-https-" + std::to_string(::getpid()));
      std::filesystem::create_directories(folder);
      auto creds = crypto::make_key_and_cert("Lumivane test", 2048);
      cert_path = (folder / "cert.pem").string();
      key_path = (folder / "key.pem").string();
      ASSERT_EQ(file_util::write_file(cert_path.c_str(), creds.x509), 0);
      ASSERT_EQ(file_util::write_file(key_path.c_str(), creds.pkey), 0);
    }

    void TearDown() override {
      std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::string cert_path;
    std::string key_path;
  };

  std::size_t append_body(char *data, std::size_t size, std::size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
  }

  /** GET over HTTPS with libcurl, pinned to one TLS version range; gives up after `timeout_ms`. */
  CURLcode curl_get(const std::string &url, long ssl_version, std::string &body, long timeout_ms = 10000) {
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, ssl_version);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    auto result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return result;
  }
}  // namespace

TEST_F(HttpsServer, ServesOverTls12And13Only) {
  using https_server_t = SimpleWeb::Server<SimpleWeb::HTTPS>;
  https_server_t server(cert_path, key_path);
  server.resource["^/hello$"]["GET"] = [](std::shared_ptr<https_server_t::Response> response, std::shared_ptr<https_server_t::Request> request) {
    response->write("200 OK", "hello " + request->remote_endpoint().address().to_string());
  };
  running_server_t running(server);
  auto url = "https://127.0.0.1:" + std::to_string(running.port) + "/hello";

  const long tls12_only = static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2);
  const long tls11_only = static_cast<long>(CURL_SSLVERSION_TLSv1_1) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1);
  for (long version : {tls12_only, static_cast<long>(CURL_SSLVERSION_TLSv1_3)}) {
    std::string body;
    EXPECT_EQ(curl_get(url, version, body), CURLE_OK);
    EXPECT_EQ(body, "hello 127.0.0.1");
  }

  std::string body;
  EXPECT_NE(curl_get(url, tls11_only, body), CURLE_OK);

  // Plain text on the TLS port fails the handshake; the server keeps serving.
  EXPECT_EQ(send_raw(running.port, "GET /hello HTTP/1.1\r\n\r\n").find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(curl_get(url, tls12_only, body), CURLE_OK);
}

TEST_F(HttpsServer, WatchedResponseLearnsThatItsClientHungUp) {
  using https_server_t = SimpleWeb::Server<SimpleWeb::HTTPS>;
  https_server_t server(cert_path, key_path);
  parking_route_t route;
  route.add_to(server);
  running_server_t running(server);
  const auto url = "https://127.0.0.1:" + std::to_string(running.port) + "/wait";
  constexpr long tls = CURL_SSLVERSION_TLSv1_2;

  // A client that stops waiting: its time-out is only its way to hang up.
  std::string body;
  EXPECT_EQ(curl_get(url, tls, body, 300), CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(test_support::wait_until([&route]() {
    return route.hang_ups == 1;
  }));
  route.answer("nobody reads this");

  // Over TLS too, the watch reads while the reply is written: the reply arrives whole.
  auto waiting = std::async(std::launch::async, [&url]() {
    std::string late;
    auto result = curl_get(url, tls, late);
    return std::make_pair(result, late);
  });
  ASSERT_TRUE(test_support::wait_until([&route]() {
    return route.has_parked();
  }));
  route.answer("late");
  auto [result, late] = waiting.get();
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(late, "late");
  EXPECT_EQ(route.hang_ups, 1);
}

namespace {
  struct ssl_ctx_deleter {
    void operator()(SSL_CTX *context) const {
      SSL_CTX_free(context);
    }
  };

  struct ssl_deleter {
    void operator()(SSL *ssl) const {
      SSL_free(ssl);
    }
  };

  /**
   * The cipher suite an OpenSSL client agrees on with the server, or empty
   * when the handshake fails. `max_version` 0 and `tls12_ciphers` null keep
   * OpenSSL's defaults.
   */
  std::string negotiated_cipher(unsigned short port, int max_version, const char *tls12_ciphers) {
    std::unique_ptr<SSL_CTX, ssl_ctx_deleter> context {SSL_CTX_new(TLS_client_method())};
    if (max_version != 0) {
      SSL_CTX_set_max_proto_version(context.get(), max_version);
    }
    if (tls12_ciphers && SSL_CTX_set_cipher_list(context.get(), tls12_ciphers) != 1) {
      ADD_FAILURE() << "this OpenSSL knows none of " << tls12_ciphers;
      return {};
    }
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::unique_ptr<SSL, ssl_deleter> ssl {SSL_new(context.get())};
    SSL_set_fd(ssl.get(), socket.native_handle());
    if (SSL_connect(ssl.get()) != 1) {
      return {};
    }
    std::string cipher = SSL_get_cipher_name(ssl.get());
    SSL_shutdown(ssl.get());
    return cipher;
  }
}  // namespace

TEST_F(HttpsServer, Tls12OffersOnlyEcdheWithAead) {
  using https_server_t = SimpleWeb::Server<SimpleWeb::HTTPS>;
  https_server_t server(cert_path, key_path);
  running_server_t running(server);

  struct case_t {
    const char *name;
    int max_version;
    const char *tls12_ciphers;
    bool connects;
  };
  const case_t cases[] = {
    {"stock client, TLS 1.3", 0, nullptr, true},
    {"stock client limited to TLS 1.2", TLS1_2_VERSION, nullptr, true},
    {"GameStream client's suite", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
    {"ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
    {"static RSA with CBC", TLS1_2_VERSION, "AES128-SHA:AES256-SHA:AES128-SHA256", false},
    {"static RSA with GCM", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384", false},
    {"ECDHE with CBC-SHA1", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA", false},
    {"ECDHE with CBC-SHA2", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384", false},
    {"finite-field DHE with GCM", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto cipher = negotiated_cipher(running.port, c.max_version, c.tls12_ciphers);
    EXPECT_EQ(!cipher.empty(), c.connects) << cipher;
    if (c.max_version == TLS1_2_VERSION && c.connects) {
      EXPECT_EQ(cipher.rfind("ECDHE-", 0), 0u) << cipher;
      EXPECT_TRUE(cipher.find("GCM") != std::string::npos || cipher.find("CHACHA20") != std::string::npos) << cipher;
    }
  }
}
