/**
 * @file tests/webui/confighttp_server_test.cpp
 * @brief The web service on loopback with real TLS, driven by libcurl:
 *        first credentials, login, CSRF tokens, assets and failures at start.
 */
#include <array>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "src/core/globals.h"
#include "src/gamestream/httpshared.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/webui/webui_fixture.h"

using namespace webui_test;

namespace {
  // Runs the configuration web service on a thread of its own and talks to it over loopback TLS as
  // an outside client would. The fixture prepares a certificate, a free port and a fresh mail hub,
  // and `start_service` then waits until the service either logs its address or raises the
  // shutdown event. Tests use that event to tell a running service from one that gave up. Ordinary
  // requests go through libcurl in `send`, while `send_tls` writes raw bytes for requests whose
  // announced content never arrives. Configuration has to be complete before the service starts,
  // and the thread has to be joined before it is put back.
  struct http_reply_t {
    long status = 0;
    std::string body;
  };

  // libcurl may deliver one body in several pieces, so each piece is appended. Returning anything
  // but the full byte count would make libcurl abort the transfer.
  std::size_t append_body(char *data, std::size_t size, std::size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
  }

  /**
   * Sends `request` over TLS to 127.0.0.1 and reads until the server closes.
   * Gives up after `patience` (when something is broken) with what arrived.
   */
  std::string send_tls(unsigned short port, const std::string &request, std::chrono::seconds patience = std::chrono::seconds {10}) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context context {asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> stream {io, context};
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(asio::ssl::stream_base::client);
    std::string received;
    std::array<char, 4096> chunk {};
    // Held in a `std::function` so that the completion handler can start the next read. The
    // handlers capture locals by reference, which holds because they run only inside `run_for`
    // below, while this function is still active.
    std::function<void()> read_more = [&]() {
      stream.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code &ec, std::size_t size) {
        // Appended before the error is looked at, so that bytes which arrive together with the end
        // of the stream are kept.
        received.append(chunk.data(), size);
        if (!ec) {
          read_more();
        }
      });
    };
    asio::async_write(stream, asio::buffer(request), [&](const boost::system::error_code &ec, std::size_t) {
      if (!ec) {
        read_more();
      }
    });
    // Returns early once no operation is pending, which is when a read or the write has ended with
    // an error, such as the server closing. The time limit covers the write and the reads; the
    // connect and the handshake above have already finished.
    io.run_for(patience);
    return received;
  }

  class ConfigHttpServer: public webui_fixture_t {
  protected:
    // The base fixture goes first: it saves the global configuration that the following lines
    // overwrite, and it makes the temporary folder the working folder.
    void SetUp() override {
      webui_fixture_t::SetUp();
      config::nvhttp.cert = (folder.path() / "cacert.pem").string();
      config::nvhttp.pkey = (folder.path() / "cakey.pem").string();
      ASSERT_EQ(0, httpshared::create_server_cert(config::nvhttp.pkey, config::nvhttp.cert));
      config::general.bind_address = "127.0.0.1";
      config::general.username.clear();
      config::general.credentials_file = (folder.path() / "state.json").string();
      // The service listens one port above this base, as `url` and the tests that name the port
      // assume.
      config::general.port = test_support::free_base_port();
      // A new hub for each test keeps a shutdown raised in one test from ending the service of the
      // next. The event is fetched before the service starts, so a failure during its start is
      // seen.
      mail::hub = std::make_shared<safe::mail_raw_t>();
      shutdown_event = mail::hub->event<bool>("shutdown");
    }

    void TearDown() override {
      // Tests that expect a failed start join the thread themselves and skip this. For a service
      // still running the event has to be set first, or the join would not return.
      if (service.joinable()) {
        shutdown_event->set(true);
        service.join();
      }
      shutdown_event.reset();
      mail::hub.reset();
      // Last, because it changes configuration that the service thread could still read until it
      // is joined.
      webui_fixture_t::TearDown();
    }

    /** Starts the service and waits until its start line is logged or it has given up. */
    void start_service() {
      // Call this at most once per test: assigning to a `std::thread` that is still joinable
      // terminates the process.
      service = std::thread {confighttp::start};
      // Either outcome ends the wait, so a test has to look at `shutdown_event` afterwards to
      // learn which one it was.
      while (!log.contains("Configuration UI available at") && !shutdown_event->ready()) {
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
    }

    std::string url(const std::string &path) const {
      return "https://127.0.0.1:" + std::to_string(config::general.port + 1) + path;
    }

    // A status of 0 in the reply means that the transfer itself failed, so no HTTP status was
    // taken over.
    http_reply_t send(const std::string &method, const std::string &path, const std::vector<std::string> &headers = {}, const char *credentials = nullptr, const std::string &body = {}) {
      http_reply_t reply;
      CURL *curl = curl_easy_init();
      curl_slist *list = nullptr;
      for (const auto &header : headers) {
        list = curl_slist_append(list, header.c_str());
      }
      curl_easy_setopt(curl, CURLOPT_URL, url(path).c_str());
      // Replaces just the method word. A "POST" without a body is therefore sent with no content
      // at all.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
      // The certificate was made by `SetUp` a moment ago, so no authority known to libcurl vouches
      // for it.
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
      // Without this libcurl would resolve "/../" itself, and the server would never see the path
      // the assets test sends.
      curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
      if (credentials) {
        curl_easy_setopt(curl, CURLOPT_USERPWD, credentials);
      }
      if (!body.empty()) {
        // libcurl keeps this pointer without copying the text, so `body` has to stay alive until
        // the transfer is done. The header list follows the same rule and is freed after it.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      }
      if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
      }
      curl_slist_free_all(list);
      curl_easy_cleanup(curl);
      return reply;
    }

    test_support::log_capture_t log;
    safe::event_post_t<bool> shutdown_event;
    std::thread service;
  };
}  // namespace

TEST_F(ConfigHttpServer, FirstCredentialsLoginTokensAndAssets) {
  folder.write("assets/web/welcome.html", "welcome");
  start_service();
  ASSERT_FALSE(shutdown_event->ready());

  // libcurl does not follow redirects unless told to, so the redirect's own status is seen.
  EXPECT_EQ(307, send("GET", "/").status);
  // Accepted without a login because no user name is stored yet; the next request shows that the
  // new credentials apply at once.
  EXPECT_EQ(R"({"status":true})", send("POST", "/api/password", {"Content-Type: application/json"}, nullptr, R"({"newUsername":"admin","newPassword":"pw","confirmNewPassword":"pw"})").body);
  EXPECT_EQ(401, send("GET", "/api/apps", {}, "admin:wrong").status);

  const auto token = nlohmann::json::parse(send("GET", "/api/csrf-token", {}, "admin:pw").body)["csrf_token"].get<std::string>();
  ASSERT_EQ(32u, token.size());
  // The same request is sent twice from a foreign origin, with the token as the sole difference,
  // so the refusal can come from nothing else.
  EXPECT_EQ(R"({"error":"Missing CSRF token","status":false,"status_code":400})", send("POST", "/api/apps/close", {"Origin: https://elsewhere.test"}, "admin:pw").body);
  EXPECT_EQ(R"({"status":true})", send("POST", "/api/apps/close", {"Origin: https://elsewhere.test", "X-CSRF-Token: " + token}, "admin:pw").body);
  EXPECT_EQ(400, send("GET", "/assets/../password.html").status);
  EXPECT_TRUE(log.contains("DESTINATION :: [/api/apps/close]"));
  // Neither the token nor the login may reach the log. The login is looked for in its Base64 form,
  // as it travels in the header.
  EXPECT_FALSE(log.contains(token));
  EXPECT_FALSE(log.contains(basic("admin:pw")));
}

TEST_F(ConfigHttpServer, PortHeldByAnotherSocketEndsTheHost) {
  boost::asio::io_context io;
  // The last argument turns address reuse off, and the constructor binds and listens at once, so
  // the port is taken before the service tries it.
  boost::asio::ip::tcp::acceptor holder {io, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(config::general.port + 1)}, false};
  start_service();
  // Returns because the service gave up by itself; nothing here sets the event.
  service.join();
  EXPECT_TRUE(shutdown_event->ready());
  EXPECT_TRUE(log.contains("Fatal: Couldn't start Configuration HTTPS server on port [" + std::to_string(config::general.port + 1) + "]: "));
}

TEST_F(ConfigHttpServer, UnloadableCertificateEndsTheHost) {
  // Overwrites the certificate `SetUp` created and leaves the key as it was, so the certificate is
  // what fails to load.
  test_support::write_text(config::nvhttp.cert, "not a certificate");
  start_service();
  service.join();
  EXPECT_TRUE(shutdown_event->ready());
  EXPECT_TRUE(log.contains("Fatal: Couldn't start Configuration HTTPS server on port ["));
}

TEST_F(ConfigHttpServer, ContentIsReadOnlyAfterTheHeaderPassedAuthentication) {
  set_credentials("admin", "pw");
  start_service();
  ASSERT_FALSE(shutdown_event->ready());
  const auto port = static_cast<unsigned short>(config::general.port + 1);
  // Headers that announce far more content than follows (yet less than the
  // largest the service takes, a cover): a server that read the content first
  // would wait for the rest instead of answering.
  const std::string huge_json_post = "Host: h\r\nContent-Type: application/json\r\nContent-Length: 4000000\r\n";
  struct case_t {
    const char *name;
    std::string request;
    const char *status_line;
  };
  const case_t cases[] = {
    {"no credentials", "POST /api/config HTTP/1.1\r\n" + huge_json_post + "\r\n{", "HTTP/1.1 401 Unauthorized"},
    {"wrong password", "POST /api/config HTTP/1.1\r\n" + huge_json_post + "Authorization: Basic " + basic("admin:wrong") + "\r\n\r\n{", "HTTP/1.1 401 Unauthorized"},
    {"right password, more than the route takes", "POST /api/pin HTTP/1.1\r\n" + huge_json_post + "Authorization: Basic " + basic("admin:pw") + "\r\n\r\n{",
     "HTTP/1.1 413 Payload Too Large"},
    {"no route, more than a refusal takes", "POST /nowhere HTTP/1.1\r\n" + huge_json_post + "\r\n{", "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = send_tls(port, c.request);
    // An empty reply, as left by a server that kept waiting for content, has no line end; `substr`
    // then yields the empty text and the comparison fails with the case's name.
    EXPECT_EQ(c.status_line, reply.substr(0, reply.find("\r\n")));
  }
  // The refusals closed their connections, and the service goes on.
  EXPECT_EQ(200, send("GET", "/api/csrf-token", {}, "admin:pw").status);
}
