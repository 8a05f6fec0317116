/**
 * @file tests/startup/commands_test.cpp
 * @brief The command table, its dispatch and the commands' argument rules.
 */
#include "src/startup/commands.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/gamestream/httpshared.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  /** Arguments as the process would hold them: writable and null-terminated. */
  class arguments_t {
  public:
    // The pointers are taken only after the strings have moved into `_texts`. A short string keeps
    // its characters inside the string object, so `_texts` must not change size afterwards, and a
    // copy of this object would still point into the first one.
    explicit arguments_t(std::vector<std::string> texts):
        _texts {std::move(texts)} {
      for (auto &text : _texts) {
        _pointers.push_back(text.data());
      }
      _pointers.push_back(nullptr);
    }

    // Leaves out the closing null, as argc does: with no texts the count is 0 and the array holds
    // just the null.
    int count() const {
      return static_cast<int>(_texts.size());
    }

    char **array() {
      return _pointers.data();
    }

  private:
    std::vector<std::string> _texts;
    std::vector<char *> _pointers;
  };

  // Takes `arguments` by reference because the command gets that object's own pointer array, which
  // must outlive the run.
  config::command_t command_named(std::string name, arguments_t &arguments) {
    return {std::move(name), arguments.count(), arguments.array()};
  }

  // Compares just the first line, so whatever follows it is free to change; empty output gives
  // false.
  bool prints_usage(const std::string &output) {
    return output.starts_with("Usage: lumivane [options] [/path/to/configuration_file] [--cmd]\n");
  }

  TEST(command_table, lists_the_commands_in_byte_order) {
    std::vector<std::string_view> names;
    for (const auto &[name, handler] : cmd_to_func) {
      names.push_back(name);
    }
    // Comparing whole vectors checks the iteration order and also fails on a missing or an
    // additional command.
    EXPECT_EQ(names, (std::vector<std::string_view> {"creds", "help", "restore-nvprefs-undo", "version"}));
  }

  TEST(command_table, known_commands_run_and_give_zero) {
    struct case_t {
      const char *name;
      bool usage;
    };

    const case_t cases[] = {
      {"help", true},
      {"version", false},
      {"restore-nvprefs-undo", false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      arguments_t none {{}};
      testing::internal::CaptureStdout();
      EXPECT_EQ(cmd::run("lumivane", command_named(c.name, none)), 0);
      EXPECT_EQ(prints_usage(testing::internal::GetCapturedStdout()), c.usage);
    }
  }

  /** The logged messages, without their time stamps, oldest first. */
  std::vector<std::string> logged_messages(const std::string &text) {
    // Cuts through the first "]: " of a line, three characters long, so "[stamp]: Info: \tcreds"
    // becomes "Info: \tcreds". Each line must hold that marker.
    std::vector<std::string> messages;
    std::istringstream lines {text};
    for (std::string line; std::getline(lines, line);) {
      messages.push_back(line.substr(line.find("]: ") + 3));
    }
    return messages;
  }

  TEST(command_table, an_unknown_name_lists_the_commands_and_gives_seven) {
    // Names must match exactly: a capital letter or a trailing space makes a listed name unknown.
    for (const char *name : {"Version", "nope", "creds "}) {
      SCOPED_TRACE(name);
      test_support::log_capture_t log;
      arguments_t none {{}};
      EXPECT_EQ(cmd::run("lumivane", command_named(name, none)), 7);
      EXPECT_EQ(logged_messages(log.text()), (std::vector<std::string> {
        std::string("Fatal: Unknown command: ") + name,
        "Info: Possible commands:",
        "Info: \tcreds",
        "Info: \thelp",
        "Info: \trestore-nvprefs-undo",
        "Info: \tversion",
      }));
    }
  }

  TEST(creds_command, too_few_arguments_or_a_help_request_print_the_usage) {
    // Counts 0 and 1 are too few; the last two rows have enough, but "help" in either place asks
    // for the usage instead of being taken as a username or password.
    const std::vector<std::vector<std::string>> cases {
      {},
      {"user"},
      {"help", "secret"},
      {"user", "help"},
    };
    for (const auto &texts : cases) {
      SCOPED_TRACE(texts.size());
      arguments_t arguments {texts};
      testing::internal::CaptureStdout();
      EXPECT_EQ(cmd::creds("lumivane", arguments.count(), arguments.array()), 0);
      EXPECT_TRUE(prints_usage(testing::internal::GetCapturedStdout()));
    }
  }

  TEST(creds_command, a_username_and_password_are_saved_without_usage) {
    test_support::temp_folder_t folder;
    // The setting outlives this test, so it is put back at the end; the checks are EXPECT_ ones,
    // which carry on after a failure and so reach that line.
    const auto saved_file = config::general.credentials_file;
    config::general.credentials_file = (folder.path() / "state.json").string();
    for (const auto &texts : {std::vector<std::string> {"alice", "secret"}, {"bob", "secret", "ignored"}}) {
      arguments_t arguments {texts};
      testing::internal::CaptureStdout();
      EXPECT_EQ(cmd::creds("lumivane", arguments.count(), arguments.array()), 0);
      EXPECT_FALSE(prints_usage(testing::internal::GetCapturedStdout()));
      // Reading the file back shows that it was written; the second round must find "bob" where
      // the first left "alice".
      EXPECT_EQ(httpshared::load_credentials(config::general.credentials_file), 0);
      EXPECT_EQ(config::general.username, texts[0]);
    }

    // A file that cannot be written is the saver's to report; the command still gives 0.
    config::general.credentials_file = (folder.path() / "missing" / "state.json").string();
    arguments_t arguments {{"carol", "secret"}};
    test_support::log_capture_t log;
    EXPECT_EQ(cmd::creds("lumivane", arguments.count(), arguments.array()), 0);
    // The parent folder "missing" does not exist, and the command must not have created it to make
    // the file.
    EXPECT_FALSE(std::filesystem::exists(config::general.credentials_file));
    config::general.credentials_file = saved_file;
  }
}  // namespace
