/**
 * @file tests/hid_bridge/wine_test.cpp
 * @brief The cross-built inputshim.dll and inputshim-test.exe: what they
 *        export and import, and runs of the program under wine with the
 *        stand-in WinUHid.dll (devices in memory, calls logged), the one
 *        that fails as without the driver, and the plug-in without its send
 *        export. Each run's whole output (carriage returns removed) and exit
 *        code are compared.
 *
 * Runs in a throwaway wine prefix in a temporary folder, stopped at the
 * end. Skipped without wine, without the cross-built binaries, or where
 * wine cannot make a prefix.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace wine = test_support::wine;

namespace {
  const fs::path windows_dir {HID_BRIDGE_WINDOWS_DIR};

  bool cross_built() {
    return !windows_dir.empty() && fs::exists(windows_dir / "inputshim-test.exe") && fs::exists(windows_dir / "inputshim.dll");
  }

  std::string without_carriage_returns(std::string text) {
    std::erase(text, '\r');
    return text;
  }

  /** What `objdump -p` lists of a binary: its exported names and imported DLLs. */
  struct pe_table_t {
    std::vector<std::string> exports;
    std::vector<std::string> imported_dlls;
  };

  pe_table_t read_pe_table(const fs::path &binary, const fs::path &capture_folder) {
    const auto run = test_support::run_to_end({MINGW_OBJDUMP, "-p", binary.string()}, {}, capture_folder);
    pe_table_t table;
    std::istringstream lines {run.out};
    bool in_name_table = false;
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find("DLL Name: "); at != std::string::npos) {
        table.imported_dlls.push_back(line.substr(at + 10));
      }
      if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
        in_name_table = true;
        continue;
      }
      if (in_name_table && line.find(']') == std::string::npos) {
        in_name_table = false;
      }
      if (in_name_table) {
        table.exports.push_back(line.substr(line.find(']') + 2));
      }
    }
    return table;
  }

  /** A DLL every Windows has, lower case; the mingw-w64 runtime's are not among them. */
  bool is_system_dll(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char letter) {
      return static_cast<char>(std::tolower(letter));
    });
    static const std::set<std::string> system_dlls {"kernel32.dll", "user32.dll", "advapi32.dll", "msvcrt.dll", "ntdll.dll", "ucrtbase.dll"};
    return system_dlls.contains(name) || name.starts_with("api-ms-win-");
  }
}  // namespace

TEST(hid_bridge_windows_binaries, export_and_import_only_what_they_should) {
  if (!cross_built() || !fs::exists(MINGW_OBJDUMP)) {
    GTEST_SKIP() << "the HID bridge was not cross-built (no mingw-w64 cross compiler)";
  }
  test_support::temp_folder_t captures;
  const auto plugin = read_pe_table(windows_dir / "inputshim.dll", captures.path());
  auto exports = plugin.exports;
  std::sort(exports.begin(), exports.end());
  EXPECT_EQ(std::vector<std::string>({"VkWinUHidClose", "VkWinUHidOpen", "VkWinUHidSend"}), exports);
  EXPECT_EQ(1, std::count(plugin.imported_dlls.begin(), plugin.imported_dlls.end(), "WinUHid.dll"));
  for (const auto &dll : plugin.imported_dlls) {
    EXPECT_TRUE(dll == "WinUHid.dll" || is_system_dll(dll)) << dll;
  }
  const auto program = read_pe_table(windows_dir / "inputshim-test.exe", captures.path());
  ASSERT_FALSE(program.imported_dlls.empty());
  for (const auto &dll : program.imported_dlls) {
    EXPECT_TRUE(is_system_dll(dll)) << dll;
  }
}

class hid_bridge_wine: public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!wine::installed() || !cross_built()) {
      return;
    }
    folder = new test_support::temp_folder_t;
    prefix_ready = wine::create_prefix(folder->path() / "prefix");
  }

  static void TearDownTestSuite() {
    if (folder) {
      wine::use_prefix(folder->path() / "prefix");
      wine::stop_prefix();
      delete folder;
      folder = nullptr;
    }
  }

  void SetUp() override {
    if (!wine::installed()) {
      GTEST_SKIP() << "wine is not installed";
    }
    if (!cross_built()) {
      GTEST_SKIP() << "inputshim.dll and inputshim-test.exe were not cross-built (no mingw-w64 cross compiler)";
    }
    if (!prefix_ready) {
      GTEST_SKIP() << "wine cannot run here: wineboot could not create a prefix without a display";
    }
    wine::use_prefix(folder->path() / "prefix");
    case_folder = std::make_unique<test_support::temp_folder_t>();
  }

  void TearDown() override {
    ::unsetenv("WINEPATH");
    ::unsetenv("WINUHID_STANDIN_LOG");
  }

  /** Copies cross-built files (relative to the build's folder) into a folder of the case. */
  fs::path folder_with(const std::string &name, const std::vector<std::string> &files) const {
    const auto target = case_folder->path() / name;
    fs::create_directories(target);
    for (const auto &file : files) {
      fs::copy_file(windows_dir / file, target / fs::path {file}.filename());
    }
    return target;
  }

  /** Runs inputshim-test.exe of `program_folder` under wine from `working_folder`. */
  test_support::child_run_t run_program(const fs::path &program_folder, const fs::path &working_folder) const {
    auto run = test_support::run_to_end({"wine", (program_folder / "inputshim-test.exe").string()}, working_folder, case_folder->path());
    run.out = without_carriage_returns(run.out);
    return run;
  }

  static inline test_support::temp_folder_t *folder = nullptr;
  static inline bool prefix_ready = false;
  std::unique_ptr<test_support::temp_folder_t> case_folder;
};

TEST_F(hid_bridge_wine, passes_beside_the_plug_in_and_the_winuhid_stand_in) {
  const auto program = folder_with("program", {"inputshim-test.exe", "inputshim.dll", "standin/WinUHid.dll"});
  const auto log = case_folder->path() / "calls.txt";
  ::setenv("WINUHID_STANDIN_LOG", log.c_str(), 1);
  const auto run = run_program(program, program);
  EXPECT_EQ("PASS WinUHid Lumivane backend: composite device created, started, all keys/buttons released.\n", run.out);
  EXPECT_EQ(0, run.exit_code);
  const std::string keyboard = "submit 01 00 00 00 00 00 00 00 00\n";
  const std::string pointer = "submit 02 00 00 00 00 00 00 00\n";
  EXPECT_EQ("create vendor=0 product=0 version=1 events=0 descriptor=190\nstart\n" + keyboard + pointer + keyboard + pointer + keyboard + pointer + "destroy\n", test_support::read_text(log));
}

TEST_F(hid_bridge_wine, fails_with_the_loader_or_driver_error) {
  const std::string open_failure = "FAIL WinUHid Lumivane backend: Win32 ";

  // Plug-ins in the working folder and on PATH, none beside the program.
  const auto alone = folder_with("alone", {"inputshim-test.exe"});
  const auto working = folder_with("working", {"inputshim.dll", "standin/WinUHid.dll"});
  const auto on_path = folder_with("on_path", {"inputshim.dll", "standin/WinUHid.dll"});
  ::setenv("WINEPATH", wine::windows_path(on_path).c_str(), 1);
  auto run = run_program(alone, working);
  EXPECT_EQ(open_failure + "126\n", run.out);
  EXPECT_EQ(1, run.exit_code);

  // The plug-in beside the program, WinUHid.dll only on PATH.
  const auto without_client = folder_with("without_client", {"inputshim-test.exe", "inputshim.dll"});
  run = run_program(without_client, without_client);
  EXPECT_EQ(open_failure + "126\n", run.out);
  EXPECT_EQ(1, run.exit_code);
  ::unsetenv("WINEPATH");

  const auto without_send = folder_with("without_send", {"inputshim-test.exe", "standin/without_send/inputshim.dll", "standin/WinUHid.dll"});
  run = run_program(without_send, without_send);
  EXPECT_EQ(open_failure + "127\n", run.out);
  EXPECT_EQ(1, run.exit_code);

  const auto no_driver = folder_with("no_driver", {"inputshim-test.exe", "inputshim.dll", "standin/no_driver/WinUHid.dll"});
  run = run_program(no_driver, no_driver);
  EXPECT_EQ(open_failure + "2\n", run.out);
  EXPECT_EQ(1, run.exit_code);
}
