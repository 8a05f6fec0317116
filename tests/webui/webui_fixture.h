/**
 * @file tests/webui/webui_fixture.h
 * @brief A fixture that gives each test a temporary working folder (the
 *        handlers read "assets/web/" from there) and its own configuration,
 *        and puts everything the web service reads back afterwards.
 */
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/core/host_clock.h"
#include "src/gamestream/httpshared.h"
#include "src/webui/login_throttle.h"
#include "tests/support/temp_folder.h"
#include "tests/webui/webui_test_support.h"

namespace webui_test {
  // Isolates tests from each other by saving the global configuration, the allowed origin class
  // and the working folder, then pointing them at a temporary folder. `TearDown` puts the saved
  // values back and also empties the login throttle and the CSRF tokens, which live in globals.
  // Derived fixtures that change configuration call this `SetUp` before and this `TearDown` after
  // their own work.
  class webui_fixture_t: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_general = config::general;
      saved_nvhttp = config::nvhttp;
      saved_stream = config::stream;
      saved_origin = httpshared::origin_web_ui_allowed;
      // Has to be read before the next line changes it, since `TearDown` returns there.
      saved_cwd = std::filesystem::current_path();
      std::filesystem::current_path(folder.path());
      httpshared::origin_web_ui_allowed = net::addr_class_e::LAN;
      config::general.csrf_allowed_origins.clear();
      config::general.config_file = (folder.path() / "lumivane.conf").string();
      config::general.credentials_file = (folder.path() / "credentials.json").string();
      config::stream.file_apps = (folder.path() / "apps.json").string();
    }

    void TearDown() override {
      // Leaves the temporary folder before `folder` is destroyed; some systems refuse to remove a
      // folder that is in use as the working folder.
      std::filesystem::current_path(saved_cwd);
      config::general = saved_general;
      config::nvhttp = saved_nvhttp;
      config::stream = saved_stream;
      httpshared::origin_web_ui_allowed = saved_origin;
      host_clock::set_source(nullptr);
      confighttp::login_throttle.clear();
      // The token store is shared with the handlers, so it is cleared under its mutex.
      std::lock_guard lock {confighttp::csrf_tokens_mutex};
      confighttp::csrf_tokens.clear();
    }

    test_support::temp_folder_t folder;

  private:
    config::general_t saved_general;
    config::nvhttp_t saved_nvhttp;
    config::stream_t saved_stream;
    net::addr_class_e saved_origin;
    std::filesystem::path saved_cwd;
  };
}  // namespace webui_test
