/**
 * @file tests/webui/confighttp_installer_test.cpp
 * @brief The gamepad driver installer run as a real process: its exit code,
 *        its absence, and a wait that ends with the host's shutdown.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include <winsim/core.h>

#include "src/core/globals.h"
#include "src/platform/common.h"
#include "tests/webui/webui_fixture.h"

using namespace webui_test;

namespace {
  // Runs the driver install route against a shell script standing in for the installer, so a real
  // process is started and its exit code read. SetUp creates the mail hub and its shutdown event,
  // which a test can raise to end the route's wait. Each test writes the script it needs before
  // calling install().
  class ConfigHttpInstaller: public webui_fixture_t {
  protected:
    void SetUp() override {
      webui_fixture_t::SetUp();
      set_credentials("admin", "pw");
      mail::hub = std::make_shared<safe::mail_raw_t>();
      shutdown_event = mail::hub->event<bool>("shutdown");
      scripts = platf::config_dir().parent_path() / "scripts";
    }

    void TearDown() override {
      // The scripts folder lies beside the configuration folder, and a script left there would
      // break the check for a missing installer.
      std::filesystem::remove_all(scripts);
      shutdown_event.reset();
      mail::hub.reset();
      winsim::reset_all();
      webui_fixture_t::TearDown();
    }

    void write_installer(const std::string &body) {
      std::filesystem::create_directories(scripts);
      const auto installer = scripts / "vigembus_installer.exe";
      test_support::write_text(installer, "#!/bin/sh\n" + body + "\n");
      // Without the execute permission the script could not be started as a process.
      std::filesystem::permissions(installer, std::filesystem::perms::owner_all);
    }

    static reply_t install() {
      request_t request;
      request.method = "POST";
      request.path = "/api/vigembus/install";
      request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
      return run(request);
    }

    safe::event_post_t<bool> shutdown_event;
    std::filesystem::path scripts;
  };
}  // namespace

TEST_F(ConfigHttpInstaller, ExitCodesAndAbsence) {
  EXPECT_EQ(R"({"error":"ViGEmBus installer not found","status":false})", install().body);

  // The script exits with 9 unless its first argument is /quiet, so exit code 0 also proves that
  // the argument was passed.
  write_installer(R"(test "$1" = /quiet || exit 9)");
  EXPECT_EQ(R"({"exit_code":0,"status":true})", install().body);

  write_installer("exit 1");
  EXPECT_EQ(R"({"error":"Installer exited with code 1","exit_code":1,"status":false})", install().body);
}

TEST_F(ConfigHttpInstaller, ShutdownEndsTheWait) {
  write_installer("sleep 2");
  // Raised before the request, so the wait finds it already set. A wait that ran to the script's
  // end would report exit code 0 instead.
  shutdown_event->set(true);
  EXPECT_EQ(R"({"error":"Installer failed: the host is shutting down","status":false})", install().body);
}
