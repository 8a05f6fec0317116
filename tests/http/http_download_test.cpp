/**
 * @file tests/http/http_download_test.cpp
 * @brief URL helpers, and downloads from a real HTTP server on loopback into
 *        a temporary folder.
 */
#include "src/http/http_download.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/http/simple_web/server_http.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  using test_support::read_text;
  namespace fs = std::filesystem;
  using http_server_t = SimpleWeb::Server<SimpleWeb::HTTP>;
  using response_ptr = std::shared_ptr<http_server_t::Response>;
  using request_ptr = std::shared_ptr<http_server_t::Request>;

  TEST(url_helpers, escape_encodes_every_byte_but_unreserved_ones) {
    EXPECT_EQ(httpshared::url_escape("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(httpshared::url_escape("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(httpshared::url_escape(std::string("\xC3\xBC?&=\0", 6)), "%C3%BC%3F%26%3D%00");
    EXPECT_EQ(httpshared::url_escape(""), "");
  }

  TEST(url_helpers, host_is_the_host_part_or_empty) {
    struct case_t {
      const char *url;
      const char *host;
    };
    const case_t cases[] = {
      {"https://user:pw@images.example.com:8443/a/b.png?x=1", "images.example.com"},
      {"http://[2001:db8::5]:80/", "[2001:db8::5]"},
      {"images.example.com/a.png", ""},
      {"not a url at all", ""},
      {"", ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.url);
      EXPECT_EQ(httpshared::url_host(c.url), c.host);
    }
  }

  /** A server with fixed answers, and a folder for the downloads. */
  class download_test: public testing::Test {
  protected:
    void SetUp() override {
      char folder_template[] = "/tmp/lumivane_download_XXXXXX";
      ASSERT_NE(mkdtemp(folder_template), nullptr);
      folder = folder_template;

      server.resource["^/image.png$"]["GET"] = [](response_ptr response, request_ptr) {
        response->write("200 OK", "PNG bytes");
      };
      server.resource["^/big$"]["GET"] = [](response_ptr response, request_ptr) {
        response->write("200 OK", std::string(4096, 'x'));
      };
      server.resource["^/missing$"]["GET"] = [](response_ptr response, request_ptr) {
        response->write("404 Not Found", "an error page");
      };
      server.resource["^/cut$"]["GET"] = [](response_ptr response, request_ptr) {
        *response << "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b";
        response->close_connection_after_response = true;
      };
      server.config.address = "127.0.0.1";
      server.config.port = 0;
      std::promise<unsigned short> bound;
      auto bound_port = bound.get_future();
      thread = std::thread([this, &bound]() {
        server.start([&bound](unsigned short port) {
          bound.set_value(port);
        });
      });
      base_url = "http://127.0.0.1:" + std::to_string(bound_port.get());
    }

    void TearDown() override {
      server.stop();
      thread.join();
      fs::remove_all(folder);
    }

    /** A destination that already holds "old image". */
    std::string existing_file() {
      auto path = (folder / "covers" / "42.png").string();
      fs::create_directories(folder / "covers");
      std::ofstream {path} << "old image";
      return path;
    }

    static constexpr long tls12 = CURL_SSLVERSION_TLSv1_2;

    http_server_t server;
    std::thread thread;
    std::string base_url;
    fs::path folder;
  };

  TEST_F(download_test, stores_the_body_creating_missing_folders) {
    auto path = (folder / "new" / "covers" / "1.png").string();
    ASSERT_TRUE(httpshared::download_file(base_url + "/image.png", path, tls12));
    EXPECT_EQ(read_text(path), "PNG bytes");

    auto existing = existing_file();
    ASSERT_TRUE(httpshared::download_file(base_url + "/image.png", existing, tls12));
    EXPECT_EQ(read_text(existing), "PNG bytes");
  }

  TEST_F(download_test, failures_leave_the_destination_as_it_was) {
    struct case_t {
      std::string url;
      httpshared::download_limits_t limits;
      const char *why;
    };
    const case_t cases[] = {
      {base_url + "/missing", {}, "HTTP error status"},
      {base_url + "/cut", {}, "connection closed before the whole body"},
      {base_url + "/big", {std::chrono::seconds {30}, 1024}, "body over the size limit"},
      {"http://127.0.0.1:1/image.png", {}, "nothing listening"},
      {"file:///etc/hostname", {}, "not http or https"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.why);
      auto path = existing_file();
      test_support::log_capture_t log;
      EXPECT_FALSE(httpshared::download_file(c.url, path, tls12, c.limits));
      EXPECT_TRUE(log.contains("Error: Couldn't download [" + c.url + "] [code:"));
      EXPECT_EQ(read_text(path), "old image");
      std::size_t files = std::distance(fs::directory_iterator(folder / "covers"), fs::directory_iterator {});
      EXPECT_EQ(files, 1u) << "no temporary file is left behind";
    }
  }

  TEST_F(download_test, password_in_the_url_never_reaches_the_log) {
    auto url = "http://user:hunter2@" + base_url.substr(std::string("http://").size()) + "/missing";
    test_support::log_capture_t log;
    EXPECT_FALSE(httpshared::download_file(url, existing_file(), tls12));
    EXPECT_TRUE(log.contains("Couldn't download [http://user:redacted@127.0.0.1:"));
    EXPECT_FALSE(log.contains("hunter2"));
  }

  TEST_F(download_test, unopenable_destination_is_reported) {
    std::ofstream {folder / "blocker"} << "a file where a folder should be";
    test_support::log_capture_t log;
    EXPECT_FALSE(httpshared::download_file(base_url + "/image.png", (folder / "blocker" / "x.png").string(), tls12));
    EXPECT_TRUE(log.contains("Error: Couldn't open [" + (folder / "blocker" / "x.png").string() + "]\n"));
    EXPECT_FALSE(httpshared::download_file(base_url + "/image.png", (folder / "blocker" / "sub" / "x.png").string(), tls12));
    EXPECT_TRUE(log.contains("Error: Couldn't create directory [" + (folder / "blocker" / "sub").string() + "]\n"));
  }
}  // namespace
