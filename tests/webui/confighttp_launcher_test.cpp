/**
 * @file tests/webui/confighttp_launcher_test.cpp
 * @brief What disabling, enabling and unpairing clients does to the running
 *        application, with the real launcher running a helper program.
 */
#include <chrono>

#include <gtest/gtest.h>

#include <winsim/core.h>

#include "src/gamestream/client_store.h"
#include "src/process/process.h"
#include "tests/support/certificate_batch.h"
#include "tests/webui/webui_fixture.h"

using namespace webui_test;

namespace {
  // Checks when changes to the paired clients stop the launched application. SetUp pairs two
  // clients, a test starts a long-running helper through the real launcher, then posts to the
  // client routes and reads launcher.running(), where 0 means that nothing runs. The client store
  // is shared with the routes, so the fixture touches it only under client_store_mutex.
  class ConfigHttpLauncher: public webui_fixture_t {
  protected:
    void SetUp() override {
      webui_fixture_t::SetUp();
      set_credentials("admin", "pw");
      config::general.flags = config::flag::fresh_state;
      const auto certificates = test_support::self_signed_batch(2, "client");
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::add_paired_client("one", certificates[0]);
      nvhttp::add_paired_client("two", certificates[1]);
    }

    void TearDown() override {
      // Ends the helper even when a test failed half-way, so that it does not outlive its test.
      proc::launcher.terminate();
      {
        // The store is global, so clients left in it would shift the indexes uuid_of() relies on
        // in the next test.
        std::lock_guard lock {nvhttp::client_store_mutex};
        nvhttp::named_devices.clear();
        nvhttp::client_cert_store.clear();
      }
      winsim::reset_all();
      webui_fixture_t::TearDown();
    }

    /** Starts the helper that runs for a minute as the launched application. */
    void launch_application() {
      // The escaped quotes survive into the JSON as part of the command, so a program path with
      // spaces stays one argument.
      const auto file = folder.write("apps.json", std::string {R"({"env":{},"apps":[{"name":"Game","auto-detach":false,"cmd":"\")"} + EXIT_AFTER_PROGRAM + R"(\" 60000 0"}]})");
      ASSERT_TRUE(proc::launcher.load_catalogue(file.string()));
      // The catalogue holds the id as text while execute() and running() use a number, hence the
      // conversion.
      const int id = std::stoi(proc::launcher.get_apps().front().id);
      ASSERT_EQ(0, proc::launcher.execute(id, {}));
      ASSERT_EQ(id, proc::launcher.running());
    }

    static std::string uuid_of(std::size_t index) {
      // The lock is released on return, after the uuid has been copied, so it is not held while
      // the request that uses it runs.
      std::lock_guard lock {nvhttp::client_store_mutex};
      return nvhttp::named_devices.at(index).uuid;
    }

    static reply_t post_json(const std::string &path, const std::string &body) {
      request_t request;
      request.method = "POST";
      request.path = path;
      request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
      request.header.emplace("Content-Type", "application/json");
      request.content = body;
      return run(request);
    }
  };
}  // namespace

// The application is started without any streaming session, so disabling one client is enough to
// end it although the other stays enabled. Enabling a client, or naming an unknown one, must leave
// it running.
TEST_F(ConfigHttpLauncher, DisablingEndsTheApplicationWhenNoSessionIsLeftEnablingNever) {
  launch_application();
  EXPECT_EQ(R"({"status":true})", post_json("/api/clients/update", R"({"uuid":")" + uuid_of(0) + R"(","enabled":true})").body);
  EXPECT_NE(0, proc::launcher.running());
  EXPECT_EQ(R"({"status":false})", post_json("/api/clients/update", R"({"uuid":"nobody","enabled":false})").body);
  EXPECT_NE(0, proc::launcher.running());
  EXPECT_EQ(R"({"status":true})", post_json("/api/clients/update", R"({"uuid":")" + uuid_of(0) + R"(","enabled":false})").body);
  EXPECT_EQ(0, proc::launcher.running());
}

TEST_F(ConfigHttpLauncher, UnpairingEndsTheApplicationOnlyForTheLastClient) {
  launch_application();
  // Both uuids are read up front, because unpairing the first client leaves one entry and at(1)
  // would then throw.
  const auto first = uuid_of(0);
  const auto second = uuid_of(1);
  EXPECT_EQ(R"({"status":true})", post_json("/api/clients/unpair", R"({"uuid":")" + first + R"("})").body);
  // One client is still paired here, so the application has to survive; only the second unpairing
  // empties the list and ends it.
  EXPECT_NE(0, proc::launcher.running());
  EXPECT_EQ(R"({"status":true})", post_json("/api/clients/unpair", R"({"uuid":")" + second + R"("})").body);
  EXPECT_EQ(0, proc::launcher.running());
}
