/**
 * @file tests/hid_bridge/process_test.cpp
 * @brief The built inputshim-test program run as a process, with the whole
 *        output and the exit code compared: beside the plug-in built with
 *        it, alone in an empty folder, and beside the plug-in without its
 *        send export.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/child_run.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using test_support::temp_folder_t;

TEST(hid_bridge_process, prints_one_line_and_exits_with_its_outcome) {
  struct case_t {
    const char *name;
    const char *plugin;  ///< copied beside a copy of the program; none when null
    std::string out;
    int exit_code;
  };
  const case_t cases[] = {
    {"alone in an empty folder", nullptr, "FAIL WinUHid Lumivane backend: Win32 126\n", 1},
    {"beside the plug-in without its send export", TEST_INPUTSHIM_WITHOUT_SEND, "FAIL WinUHid Lumivane backend: Win32 127\n", 1},
    {"beside the plug-in", INPUTSHIM_PLUGIN, "PASS WinUHid Lumivane backend: composite device created, started, all keys/buttons released.\n", 0},
  };
  temp_folder_t captures;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder_t folder;
    const auto program = folder.path() / "inputshim-test";
    fs::copy_file(INPUTSHIM_TEST_PROGRAM, program);
    if (c.plugin) {
      fs::copy_file(c.plugin, folder.path() / "inputshim.dll");
    }
    // Another folder holds a plug-in too: only the program's own folder counts.
    const auto run = test_support::run_to_end({program.string()}, fs::path {INPUTSHIM_PLUGIN}.parent_path(), captures.path());
    ASSERT_TRUE(run.ended_by_itself);
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(c.exit_code, run.exit_code);
  }
}

TEST(hid_bridge_process, is_built_beside_its_plug_in_and_the_host) {
  const auto program = fs::path {INPUTSHIM_TEST_PROGRAM};
  EXPECT_EQ(program.parent_path(), fs::path {INPUTSHIM_PLUGIN}.parent_path());
  EXPECT_EQ(fs::path {LUMIVANE_PROGRAM}.parent_path(), fs::path {INPUTSHIM_PLUGIN}.parent_path());
  temp_folder_t captures;
  const auto run = test_support::run_to_end({program.string()}, captures.path(), captures.path());
  EXPECT_EQ("PASS WinUHid Lumivane backend: composite device created, started, all keys/buttons released.\n", run.out);
  EXPECT_EQ(0, run.exit_code);
}
