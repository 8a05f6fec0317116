/**
 * @file tests/webui/client_text_log_test.cpp
 * @brief Hostile text from a client without credentials, through the
 *        GameStream host's pairing route and the web UI's asset route on
 *        their real servers: every request is answered, the log grows by a
 *        short bound per request at every level, and no line of the
 *        client's making appears in it.
 */
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "src/core/globals.h"
#include "src/http/simple_web/utility.h"
#include "src/webui/confighttp.h"
#include "tests/support/gamestream_host.h"
#include "tests/support/log_capture.h"

namespace {
  using namespace std::chrono_literals;

  const std::string forged_line {"[2026-01-01 00:00:00.000]: Info: Paired client [forged]"};

  struct hostile_text_t {
    const char *name;
    std::string text;
  };

  const hostile_text_t hostile_texts[] = {
    {"30,000 characters", std::string(30000, 'a')},
    {"line feed, then a forged line", "x\n" + forged_line},
    {"carriage return, then a forged line", "x\r" + forged_line},
    {"NUL, then a forged line", std::string {"x\0", 2} + forged_line},
    {"ESC erasing the console line, then a forged line", "x\x1b[2K\r" + forged_line},
  };


  std::size_t append_body(char *data, std::size_t size, std::size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
  }

  struct reply_t {
    long status = 0;  ///< 0 when no reply came
    std::string body;
  };

  /** One GET, the path sent as it stands; the server's certificate is not checked. */
  reply_t get(const std::string &url) {
    reply_t reply;
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    }
    curl_easy_cleanup(curl);
    return reply;
  }

  /**
   * The first line that starts with the forged stamp, or that holds a control
   * byte (which may redraw the console); empty when there is none.
   */
  std::string first_forged_line(const std::string &log) {
    const auto forged_stamp = forged_line.substr(0, 11);
    std::istringstream lines {log};
    for (std::string line; std::getline(lines, line);) {
      const bool control_byte = std::any_of(line.begin(), line.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f;
      });
      if (line.starts_with(forged_stamp) || control_byte) {
        return line.substr(0, 200);
      }
    }
    return {};
  }

  /**
   * The GameStream host and the web UI in this process: the web UI listens
   * on the host's base port plus one and ends with the host's "shutdown"
   * event. Every line of every level is captured, as the log file has it.
   */
  class ClientTextLog: public testing::Test {
  protected:
    void SetUp() override {
      host = std::make_unique<test_support::gamestream_host_t>();
      web_ui = std::thread {confighttp::start};
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!log.contains("Configuration UI available at")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the web UI did not start";
        std::this_thread::sleep_for(10ms);
      }
    }

    void TearDown() override {
      if (web_ui.joinable()) {
        mail::hub->event<bool>("shutdown")->set(true);
        web_ui.join();
      }
      host.reset();
    }

    std::string pairing_url(const std::string &uniqueid) const {
      return "http://127.0.0.1:" + std::to_string(host->address().http_port) + "/pair?uniqueid=" + SimpleWeb::Percent::encode(uniqueid) + "&phrase=getservercert";
    }

    std::string asset_url(const std::string &text) const {
      return "https://127.0.0.1:" + std::to_string(config::general.port + 1) + "/assets/" + SimpleWeb::Percent::encode(text) + "/../../x.js";
    }

    test_support::log_capture_t log;
    std::unique_ptr<test_support::gamestream_host_t> host;
    std::thread web_ui;
  };
}  // namespace

// The pairing route decodes the uniqueid, so its control characters arrive
// as they are; the asset route gets the path as sent. Without credentials
// either may be asked again and again, so a line per request stays short.
TEST_F(ClientTextLog, HostileTextIsAnsweredAndLoggedShortWithoutForgedLines) {
  // Each request logs its method, path, header fields and query arguments
  // at debug level, and at most one refusal line: every one of them short.
  constexpr std::size_t most_log_bytes_per_request = 1500;
  for (const auto &hostile : hostile_texts) {
    SCOPED_TRACE(hostile.name);
    {
      SCOPED_TRACE("pairing");
      const auto before = log.text().size();
      const auto reply = get(pairing_url(hostile.text));
      EXPECT_EQ(200, reply.status);
      EXPECT_NE(std::string::npos, reply.body.find("status_code=\"400\"")) << reply.body;
      EXPECT_LE(log.text().size() - before, most_log_bytes_per_request);
    }
    {
      SCOPED_TRACE("asset");
      const auto before = log.text().size();
      const auto reply = get(asset_url(hostile.text));
      // A name the file system refuses is no file; a short one leaves the assets folder.
      EXPECT_EQ(hostile.text.size() > 255 ? 404 : 400, reply.status);
      EXPECT_LE(log.text().size() - before, most_log_bytes_per_request);
    }
  }
  EXPECT_EQ("", first_forged_line(log.text()));
}
