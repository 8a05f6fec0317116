/**
 * @file tests/webui/confighttp_clients_test.cpp
 * @brief The PIN API completing a real client's pairing, the client list,
 *        update, unpair and unpair-all routes over the real client store,
 *        and unpair-all ending a real client's stream from the host.
 */
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/gamestream/client_store.h"
#include "src/process/process.h"
#include "src/stream/rtsp.h"
#include "tests/support/display_session.h"
#include "tests/support/eventually.h"
#include "tests/support/gamestream_host.h"
#include "tests/support/stream_client.h"
#include "tests/support/temp_folder.h"
#include "tests/webui/webui_test_support.h"

using namespace webui_test;

namespace {
  /** How long a stream may take to show its first frame or its end; only reached when something is broken. */
  constexpr std::chrono::seconds stream_patience {30};

  reply_t post_json(const std::string &path, const std::string &body) {
    request_t request;
    request.method = "POST";
    request.path = path;
    request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
    request.header.emplace("Content-Type", "application/json");
    request.content = body;
    return run(request);
  }

  /**
   * Enters the PIN through the API once the client's pairing waits for it
   * (bounded); the accepting answer goes to `answer` when given.
   */
  std::function<void()> pin_through_api(const std::string &pin, const std::string &name, nlohmann::json *answer = nullptr) {
    return [pin, name, answer] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {30};
      while (std::chrono::steady_clock::now() < deadline) {
        auto reply = post_json("/api/pin", R"({"pin":")" + pin + R"(","name":")" + name + R"("})").json();
        if (reply["status"] == true) {
          if (answer) {
            *answer = reply;
          }
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      ADD_FAILURE() << "no pairing waited for the PIN";
    };
  }
}  // namespace

TEST(ConfigHttpClients, PinCompletesARealPairingAndNamesTheDevice) {
  test_support::gamestream_host_t host;
  set_credentials("admin", "pw");
  test_support::gamestream_client_t client {host.address()};

  nlohmann::json answer;
  const auto outcome = client.pair("4821", pin_through_api("4821", "living room", &answer));
  ASSERT_TRUE(outcome.paired());
  // The answer names the request the PIN went to.
  EXPECT_EQ(R"({"address":"127.0.0.1","device_name":"roth","status":true})", answer.dump());

  request_t list;
  list.path = "/api/clients/list";
  list.header.emplace("Authorization", "Basic " + basic("admin:pw"));
  const auto clients = run(list).json();
  ASSERT_EQ(1u, clients["named_certs"].size());
  EXPECT_EQ("living room", clients["named_certs"][0]["name"]);
  EXPECT_EQ(true, clients["named_certs"][0]["enabled"]);
  const auto uuid = clients["named_certs"][0]["uuid"].get<std::string>();

  EXPECT_EQ(R"({"status":true})", post_json("/api/clients/update", R"({"uuid":")" + uuid + R"(","enabled":false})").body);
  EXPECT_EQ(false, run(list).json()["named_certs"][0]["enabled"]);
  EXPECT_EQ(R"({"status":true})", post_json("/api/clients/update", R"({"uuid":")" + uuid + R"("})").body);
  EXPECT_EQ(true, run(list).json()["named_certs"][0]["enabled"]);
  EXPECT_EQ(R"({"status":false})", post_json("/api/clients/unpair", R"({"uuid":"nobody"})").body);
  EXPECT_EQ(R"({"status":true})", post_json("/api/clients/unpair", R"({"uuid":")" + uuid + R"("})").body);
  EXPECT_EQ(0u, run(list).json()["named_certs"].size());
}

TEST(ConfigHttpClients, UnpairAllForgetsEveryClientAndEndsTheirStream) {
  // The display configuration a launch probes the encoders over, as the host starts it.
  test_support::display_session_t displays;
  test_support::gamestream_host_t host {0, true};
  set_credentials("admin", "pw");
  test_support::gamestream_client_t phone {host.address()};
  test_support::gamestream_client_t tablet {host.address()};
  ASSERT_TRUE(phone.pair("1111", pin_through_api("1111", "phone")).paired());
  ASSERT_TRUE(tablet.pair("2222", pin_through_api("2222", "tablet")).paired());
  for (const auto *client : {&phone, &tablet}) {
    ASSERT_EQ(200, client->applist().status_code());
  }
  ASSERT_NE(std::string::npos, test_support::read_text(host.state_file).find("tablet"));

  // The phone streams the desktop, which runs until it is ended.
  proc::catalogue_t catalogue;
  proc::app_t desktop;
  desktop.name = "Desktop";
  desktop.id = "1";
  catalogue.apps = {desktop};
  proc::launcher.set_catalogue(catalogue);
  test_support::stream_session_t stream {phone, {}};
  ASSERT_TRUE(stream.start("1")) << stream.failure;
  ASSERT_TRUE(stream.wait_for_first_video(stream_patience)) << "no video arrived";
  ASSERT_EQ(1, rtsp_stream::live_session_count());
  ASSERT_NE(0, proc::launcher.running());

  request_t unpair_all;
  unpair_all.method = "POST";
  unpair_all.path = "/api/clients/unpair-all";
  unpair_all.header.emplace("Authorization", "Basic " + basic("admin:pw"));
  EXPECT_EQ(R"({"status":true})", run(unpair_all).body);

  EXPECT_FALSE(stream.receive_for(stream_patience)) << "the stream went on after unpair-all";
  EXPECT_TRUE(stream.terminated_by_host());
  EXPECT_TRUE(test_support::eventually([] {
    return rtsp_stream::live_session_count() == 0;
  }));
  EXPECT_EQ(0, proc::launcher.running());
  const auto state = nlohmann::json::parse(test_support::read_text(host.state_file));
  // The state file writes an empty list as an empty text.
  EXPECT_EQ("", state["root"]["named_devices"]) << state.dump();
  for (const char *gone : {"phone", "tablet", "cert"}) {
    EXPECT_EQ(std::string::npos, state.dump().find(gone)) << state.dump();
  }
  for (const auto *client : {&phone, &tablet}) {
    EXPECT_EQ(401, client->applist().status_code());
  }
  request_t list;
  list.path = "/api/clients/list";
  list.header.emplace("Authorization", "Basic " + basic("admin:pw"));
  EXPECT_EQ(0u, run(list).json()["named_certs"].size());
  stream.stop();
  proc::launcher.terminate();
  proc::launcher.set_catalogue({});
  rtsp_stream::stop_all_sessions();
}
