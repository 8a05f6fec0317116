/**
 * @file tests/config/config_test_support.h
 * @brief A host installed in a temporary folder: the program path the
 *        substitute reports lies there, so the configuration folder is the
 *        temporary "config" folder, and the working folder holds the shipped
 *        "assets/apps.json".
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include <winsim/core.h>
#include <winsim/modules.h>
#include <winsim/net.h>

#include "src/config/config.h"

namespace test_support {
  class config_folder_test_t: public testing::Test {
  protected:
    void SetUp() override {
      root = std::filesystem::temp_directory_path() / ("lumivane-config-" + std::to_string(::getpid()) + "-" +
                                                       testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(root);
      std::filesystem::create_directories(root / "assets");
      std::ofstream(root / "assets" / "apps.json") << shipped_apps;

      previous_working_folder = std::filesystem::current_path();
      std::filesystem::current_path(root);

      winsim::reset_all();
      winsim::modules::set_program_path((root / "lumivane").u16string());
      winsim::net::set_host_name("test-host");
      config::restore_defaults();
    }

    void TearDown() override {
      std::filesystem::current_path(previous_working_folder);
      winsim::reset_all();
      config::restore_defaults();
      std::filesystem::remove_all(root);
    }

    /** The configuration folder the host uses. */
    std::filesystem::path config_folder() const {
      return root / "config";
    }

    std::string config_path(const std::string &name) const {
      return (config_folder() / name).string();
    }

    static constexpr const char *shipped_apps = R"({"env": {}, "apps": [{"name": "Desktop"}]})";

    std::filesystem::path root;
    std::filesystem::path previous_working_folder;
  };
}  // namespace test_support
