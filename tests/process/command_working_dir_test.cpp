/**
 * @file tests/process/command_working_dir_test.cpp
 * @brief Splitting Windows command lines and finding the folder of the
 *        program a command starts.
 */
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "src/core/command_line.h"
#include "src/process/command_working_dir.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  namespace fs = std::filesystem;

  // Backslashes are special only in front of a quote: each pair there gives one backslash, and an
  // odd one left over makes the quote literal.
  TEST(split_winmain, follows_the_windows_quoting_rules) {
    using arguments_t = std::vector<std::string>;
    // In `a\\"b c"` the pair gives one backslash and the quote opens a group, so the space stays
    // inside. With three backslashes the quote is literal. An empty pair of quotes is still an
    // argument, and an unclosed quote runs to the end of the line.
    struct case_t {
      const char *line;
      arguments_t arguments;
    } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead trail  ", {"lead", "trail"}},
      {R"("C:\Program Files\x.exe" -f)", {R"(C:\Program Files\x.exe)", "-f"}},
      {R"(a\\b c\)", {R"(a\\b)", R"(c\)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("" x)", {"", "x"}},
      {R"(ab"c d"ef)", {"abc def"}},
      {R"("unterminated arg)", {"unterminated arg"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      EXPECT_EQ(c.arguments, util::split_winmain(std::string {c.line}));
    }
    EXPECT_EQ((std::vector<std::u16string> {u"a b", u"c"}), util::split_winmain(std::u16string {u"\"a b\" c"}));
  }

  /** A PATH of two temporary folders, restored afterwards. */
  class command_working_dir_test: public ::testing::Test {
  protected:
    void SetUp() override {
      save("PATH", saved_path_);
      save("PATHEXT", saved_pathext_);
      // PATH is split at colons, as the host does, while PATHEXT below keeps the semicolons of
      // Windows.
      setenv("PATH", ((folder_.path() / "first").string() + ':' + (folder_.path() / "second").string()).c_str(), 1);
      setenv("PATHEXT", ".COM;.exe", 1);
    }

    void TearDown() override {
      restore("PATH", saved_path_);
      restore("PATHEXT", saved_pathext_);
    }

    test_support::temp_folder_t folder_;
    test_support::log_capture_t log_;

  private:
    // A variable that was not set leaves `saved` empty, so that restore() removes it again instead
    // of setting it to an empty text.
    static void save(const char *name, std::optional<std::string> &saved) {
      if (const char *value = std::getenv(name)) {
        // Copies the text, since the pointer from getenv() may not outlive the setenv() calls that
        // follow.
        saved = value;
      }
    }

    static void restore(const char *name, const std::optional<std::string> &saved) {
      if (saved) {
        setenv(name, saved->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }

    std::optional<std::string> saved_path_;
    std::optional<std::string> saved_pathext_;
  };

  TEST_F(command_working_dir_test, finds_programs_on_the_host_path) {
    // `tool` lies only in the second folder, so the search must go on past the first; `game.exe`
    // lies in both, which tests the order.
    folder_.write("second/tool", "");
    folder_.write("second/game.exe", "");
    folder_.write("first/game.exe", "");
    EXPECT_EQ(folder_.path() / "second", proc::command_working_dir("tool --flag"));
    // Written without its extension, found through PATHEXT; the first folder wins.
    EXPECT_EQ(folder_.path() / "first", proc::command_working_dir("game"));
    EXPECT_TRUE(log_.contains("Parsed target [tool] from command [tool --flag]"));
    EXPECT_TRUE(log_.contains("Resolved target [tool] to path [\"" + (folder_.path() / "second" / "tool").string() + "\"]"));
  }

  TEST_F(command_working_dir_test, takes_an_absolute_program_as_it_is) {
    const auto program = folder_.path() / "with space" / "run it";
    // The quotes keep the spaces in the path from ending the program's name.
    EXPECT_EQ(program.parent_path(), proc::command_working_dir('"' + program.string() + "\" --now"));
    // No search: it does not even have to exist.
    EXPECT_EQ(fs::path {"/nowhere"}, proc::command_working_dir("/nowhere/program"));
  }

  TEST_F(command_working_dir_test, gives_nothing_for_urls_empty_commands_and_unknown_programs) {
    EXPECT_EQ(fs::path {}, proc::command_working_dir("steam://rungameid/1"));
    EXPECT_TRUE(log_.contains("Parsed target [steam://rungameid/1]"));
    // Must come before the commands below, which log errors into the same capture.
    EXPECT_FALSE(log_.contains("Error:"));

    EXPECT_EQ(fs::path {}, proc::command_working_dir(""));
    EXPECT_TRUE(log_.contains("Error: Unable to parse command: "));

    EXPECT_EQ(fs::path {}, proc::command_working_dir("relative/missing arg"));
    // The line names the program without its argument.
    EXPECT_TRUE(log_.contains("Error: Unable to find executable [relative/missing]. Is it in your PATH?"));
  }

  TEST(command_working_dir_quoting, escapes_quotes_and_ampersands_with_ampersand) {
    // The inner quote becomes `&"` and the ampersand `&&`; the outer quotes are added around the
    // result and not escaped.
    EXPECT_EQ(R"("a&"b&&c")", proc::quoted_path(R"(a"b&c)"));
  }
}  // namespace
