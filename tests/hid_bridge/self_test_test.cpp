/**
 * @file tests/hid_bridge/self_test_test.cpp
 * @brief The self-test's body in process: the program folder, the plug-in
 *        in it and the WinUHid driver set through the substitute, the one
 *        line and the exit code compared whole.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <dlfcn.h>

#include <windows.h>

#include <winsim/core.h>
#include <winsim/modules.h>
#include <winsim/winuhid.h>

#include "hid_bridge/self_test.h"
#include "tests/platform/windows/input/inputshim_folder.h"

using test_support::inputshim_folder_t;
using test_support::temp_folder_t;

namespace {
  const std::string pass_line = "PASS WinUHid Lumivane backend: composite device created, started, all keys/buttons released.\n";

  struct outcome_t {
    std::string line;
    int exit_code;
  };

  /** Runs the self-test and reads back all it printed. */
  outcome_t run_self_test() {
    std::FILE *output = std::tmpfile();
    const int exit_code = vendrakel_hid::run_self_test(output);
    std::rewind(output);
    std::string text;
    for (int character; (character = std::fgetc(output)) != EOF;) {
      text.push_back(static_cast<char>(character));
    }
    std::fclose(output);
    return {text, exit_code};
  }

  std::string open_failure(DWORD error) {
    return "FAIL WinUHid Lumivane backend: Win32 " + std::to_string(error) + "\n";
  }

  class hid_bridge_self_test: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
    }
  };
}  // namespace

TEST_F(hid_bridge_self_test, passes_beside_the_plug_in_and_leaves_no_device_behind) {
  inputshim_folder_t folder {INPUTSHIM_PLUGIN};
  const auto outcome = run_self_test();
  EXPECT_EQ(pass_line, outcome.line);
  EXPECT_EQ(0, outcome.exit_code);

  const auto devices = winsim::winuhid::devices();
  ASSERT_EQ(1u, devices.size());
  EXPECT_TRUE(devices[0].started);
  EXPECT_TRUE(devices[0].destroyed);
  EXPECT_EQ(0, winsim::winuhid::live_devices());
  // Released at the open, by the reset and once more before the close.
  const winsim::winuhid::report_t keyboard {1, 0, 0, 0, 0, 0, 0, 0, 0};
  const winsim::winuhid::report_t pointer {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<winsim::winuhid::report_t>({keyboard, pointer, keyboard, pointer, keyboard, pointer}), devices[0].reports);
  EXPECT_EQ(0, winsim::modules::reference_count(folder.plugin_path.string()));
}

TEST_F(hid_bridge_self_test, fails_with_the_error_of_the_step_that_failed) {
  struct case_t {
    const char *name;
    const char *plugin;  ///< copied beside the program; none when null
    const char *program_path;  ///< the folder's own program when null
    void (*scene)();
    DWORD error;
  };
  const case_t cases[] = {
    {"no plug-in beside the program", nullptr, nullptr, [] {}, ERROR_MOD_NOT_FOUND},
    {"program path without a folder", INPUTSHIM_PLUGIN, "inputshim-test.exe", [] {}, ERROR_BAD_PATHNAME},
    {"plug-in without its send export", TEST_INPUTSHIM_WITHOUT_SEND, nullptr, [] {}, ERROR_PROC_NOT_FOUND},
    {"no WinUHid driver", INPUTSHIM_PLUGIN, nullptr, [] { winsim::winuhid::set_driver_installed(false, ERROR_NOT_FOUND); }, ERROR_NOT_FOUND},
    {"device does not start", INPUTSHIM_PLUGIN, nullptr, [] { winsim::fail_next("WinUHidStartDevice", ERROR_GEN_FAILURE); }, ERROR_GEN_FAILURE},
    {"first release is not written", INPUTSHIM_PLUGIN, nullptr, [] { winsim::fail_next("WinUHidSubmitInputReport", ERROR_TIMEOUT); }, ERROR_TIMEOUT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    winsim::reset_all();
    temp_folder_t folder;
    if (c.plugin) {
      std::filesystem::copy_file(c.plugin, folder.path() / "inputshim.dll");
    }
    winsim::modules::set_program_path(c.program_path ? std::u16string {u"inputshim-test.exe"} : (folder.path() / "inputshim-test.exe").u16string());
    c.scene();
    const auto outcome = run_self_test();
    EXPECT_EQ(open_failure(c.error), outcome.line);
    EXPECT_EQ(1, outcome.exit_code);
    EXPECT_EQ(0, winsim::winuhid::live_devices());
  }
}

TEST_F(hid_bridge_self_test, a_failed_reset_is_reported_and_the_device_still_closed) {
  inputshim_folder_t folder {TEST_INPUTSHIM};
  // Held across the run, so the plug-in's state outlives the self-test's unload.
  void *plugin = dlopen(folder.plugin_path.c_str(), RTLD_NOW);
  ASSERT_NE(nullptr, plugin);
  auto *fail_sends_after = reinterpret_cast<void (*)(int, int, DWORD)>(dlsym(plugin, "test_inputshim_fail_sends_after"));
  auto *open_devices = reinterpret_cast<int (*)()>(dlsym(plugin, "test_inputshim_open_devices"));
  ASSERT_NE(nullptr, fail_sends_after);
  ASSERT_NE(nullptr, open_devices);
  // The open's two releases pass; the reset's keyboard release fails.
  fail_sends_after(2, 1, ERROR_TIMEOUT);

  const auto outcome = run_self_test();
  EXPECT_EQ("FAIL reset: " + std::to_string(ERROR_TIMEOUT) + "\n", outcome.line);
  EXPECT_EQ(1, outcome.exit_code);
  EXPECT_EQ(0, open_devices());
  dlclose(plugin);
}
