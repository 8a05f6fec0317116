/**
 * @file tests/restoreagent/wine_test.cpp
 * @brief The Windows build of the agent (restoreagent.exe) under wine, on
 *        the paths that open no volume and start no tool: Windows PE
 *        missing, bad arguments, no or two state files, and a found state
 *        file whose job is malformed (lastError written by the real
 *        journaled write). Each run ends in the dialog and the endless
 *        wait; the test reads what it left and kills it.
 *
 * Runs in a throwaway wine prefix in a temporary folder whose drives are
 * folders of the test (C: the prefix's own, D: a folder beside it) and
 * whose z: (the Linux root) is removed. Skipped without wine, without the
 * cross-built program, or where wine cannot make a prefix.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/restoreagent/test_ids.h"
#include "tests/support/child_run.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
using restoreagent_test::install_id;
using restoreagent_test::read_text;

namespace {
  namespace wine = test_support::wine;
  using test_support::child_run_t;

  constexpr const char *minint_key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\MiniNT";

  std::string state_text(const std::string &action, const std::string &status, const std::string &token) {
    return "[install]\r\nid=" + std::string(install_id) + "\r\n[job]\r\naction=" + action + "\r\nstatus=" + status + "\r\ntoken=" + token + "\r\n";
  }
}  // namespace

class restoreagent_wine: public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!wine::installed() || !fs::exists(RESTOREAGENT_EXE)) {
      return;
    }
    folder = new test_support::temp_folder_t;
    prefix_ready = wine::create_prefix(prefix());
    if (!prefix_ready) {
      return;
    }
    // The drives are folders of the test: no way out to the Linux root.
    fs::remove(prefix() / "dosdevices" / "z:");
    fs::create_directories(folder->path() / "d");
    fs::create_directory_symlink(folder->path() / "d", prefix() / "dosdevices" / "d:");
  }

  static void TearDownTestSuite() {
    if (folder) {
      wine::stop_prefix();
      delete folder;
      folder = nullptr;
    }
  }

  void SetUp() override {
    if (!wine::installed()) {
      GTEST_SKIP() << "wine is not installed";
    }
    if (!fs::exists(RESTOREAGENT_EXE)) {
      GTEST_SKIP() << "restoreagent.exe was not built (no mingw-w64 cross compiler)";
    }
    if (!prefix_ready) {
      GTEST_SKIP() << "wine cannot run here: wineboot could not create a prefix without a display";
    }
    wine::use_prefix(prefix());
    fs::remove_all(drive('c') / "VendrakelImage");
    fs::remove_all(drive('d') / "VendrakelImage");
  }

  static fs::path prefix() {
    return folder->path() / "prefix";
  }

  static fs::path drive(char letter) {
    return letter == 'c' ? prefix() / "drive_c" : folder->path() / std::string(1, letter);
  }

  static fs::path write_state(char letter, const std::string &text) {
    const auto install = drive(letter) / "VendrakelImage" / install_id;
    fs::create_directories(install);
    std::ofstream {install / "state.ini", std::ios::binary} << text;
    return install / "state.ini";
  }

  static void set_winpe(bool winpe) {
    const std::string command = winpe ? "wine reg add \"" + std::string(minint_key) + "\" /f" : "wine reg delete \"" + std::string(minint_key) + "\" /f";
    wine::run_quietly(command);
  }

  /// Runs the agent until its error line is written (and, with a state
  /// file, its lastError), then kills it.
  child_run_t run_agent(const std::vector<std::string> &arguments, const fs::path &state = {}) const {
    const auto err_file = folder->path() / "stderr.txt";
    std::vector<std::string> words = {"wine", RESTOREAGENT_EXE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return test_support::run_until(words, {}, folder->path(), [&] {
      const auto err = read_text(err_file);
      if (err.find('\n') == std::string::npos) {
        return false;
      }
      return state.empty() || read_text(state).find("lastError=") != std::string::npos;
    });
  }

  static inline test_support::temp_folder_t *folder = nullptr;
  static inline bool prefix_ready = false;
};

TEST_F(restoreagent_wine, refuses_to_run_outside_windows_pe_and_without_an_install_id) {
  set_winpe(false);
  auto run = run_agent({"--run", install_id});
  EXPECT_FALSE(run.ended_by_itself);
  EXPECT_EQ(0u, run.err.find("WINRE_REQUIRED:")) << run.err;

  set_winpe(true);
  const std::vector<std::vector<std::string>> bad_arguments = {
    {"--run", "{6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B}"},
    {"--run"},
    {"--go", install_id},
  };
  for (const auto &arguments : bad_arguments) {
    SCOPED_TRACE(arguments.size());
    run = run_agent(arguments);
    EXPECT_FALSE(run.ended_by_itself);
    EXPECT_EQ(0u, run.err.find("INSTALL_ID_REQUIRED:")) << run.err;
  }
}

TEST_F(restoreagent_wine, needs_exactly_one_state_file) {
  set_winpe(true);
  auto run = run_agent({"--run", install_id});
  EXPECT_EQ(0u, run.err.find("INSTALL_NOT_UNIQUE:")) << run.err;

  const auto text = state_text("probe", "pending", restoreagent_test::job_token);
  const auto on_c = write_state('c', text);
  const auto on_d = write_state('d', text);
  run = run_agent({"--run", install_id});
  EXPECT_EQ(0u, run.err.find("INSTALL_NOT_UNIQUE:")) << run.err;
  EXPECT_EQ(text, read_text(on_c));
  EXPECT_EQ(text, read_text(on_d));
}

TEST_F(restoreagent_wine, malformed_job_is_recorded_through_the_journal) {
  set_winpe(true);
  struct case_t {
    const char *action;
    const char *status;
    const char *token;
    const char *code;
  };
  const case_t cases[] = {
    {"format", "pending", restoreagent_test::job_token, "NO_PENDING_JOB"},
    {"probe", "pending", "{0A0B0C0D-1111-4222-8333-444455556666}", "JOB_TOKEN"},
    {"probe", "done", restoreagent_test::job_token, "JOB_NOT_PENDING"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    const auto state = write_state('d', state_text(c.action, c.status, c.token));
    const auto run = run_agent({"--run", install_id}, state);
    EXPECT_FALSE(run.ended_by_itself);
    ASSERT_EQ(0u, run.err.find(std::string(c.code) + ":")) << run.err;
    const auto error_text = run.err.substr(0, run.err.find('\n'));
    EXPECT_NE(std::string::npos, read_text(state).find("lastError=" + error_text)) << read_text(state);
    EXPECT_NE(std::string::npos, read_text(state).find(std::string("action=") + c.action));
    EXPECT_FALSE(fs::exists(state.string() + ".journal"));
  }
}
