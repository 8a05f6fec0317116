/**
 * @file tests/process/app_catalogue_test.cpp
 * @brief Environment expansion and reading the applications file.
 */
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "src/process/app_catalogue.h"
#include "src/process/app_ids.h"
#include "src/process/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  // Tests run from the text helpers up to the launcher: expand_env() and find_closing_bracket()
  // are called directly on small environments, then a fixture writes JSON files and reads them
  // with proc::parse(), and the last tests load them through launcher_t and proc::refresh().
  // Parsing touches state of the whole process, namely the configured global preparation commands
  // and the environment variables, so the fixture cleans both after each test. The process-wide
  // launcher is not reset here and keeps the applications of its last successful refresh.
  platf::environment_t make_env(std::vector<std::string> texts) {
    return platf::environment_t::from_strings(texts);
  }

  TEST(expand_env, replaces_references_and_keeps_other_dollars) {
    // `Path` is looked up below as `$(path)`, so names match without regard to case. The value of
    // NESTED is itself a reference, which shows that an inserted value is not expanded again, and
    // `A(B)D` needs its inner brackets matched before the name ends.
    const auto env = make_env({"Path=C:\\bin", "GAME=Portal", "NESTED=$(GAME)", "A(B)D=inner", "EMPTY="});
    // `$$` is used up as a pair and gives one dollar, so `$$(GAME)` leaves the literal text
    // `$(GAME)`. A dollar before any other character, or at the end, stays as it is. An unset name
    // and an empty value both expand to nothing.
    struct case_t {
      const char *text;
      const char *expanded;
    } cases[] = {
      {"plain", "plain"},
      {"a$$b", "a$b"},
      {"$$(GAME)", "$(GAME)"},
      {"a$b", "a$b"},
      {"trailing$", "trailing$"},
      {"$(UNSET)x", "x"},
      {"$(path);more", "C:\\bin;more"},
      {"run $(GAME) now", "run Portal now"},
      {"$(NESTED)", "$(GAME)"},
      {"$(A(B)D)", "inner"},
      {"[$(EMPTY)]", "[]"},
      {"", ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(c.expanded, proc::expand_env(env, c.text));
    }
  }

  TEST(expand_env, refuses_an_unclosed_reference) {
    const auto env = make_env({"X=1"});
    // In `a $(X(Y) b` the only closing bracket pairs with the inner one, so the outer reference is
    // still open when the text ends.
    for (const char *text : {"$(X", "a $(X(Y) b", "$("}) {
      SCOPED_TRACE(text);
      try {
        proc::expand_env(env, text);
        // Without this a call that returns normally would pass the test unnoticed, since the only
        // check sits in the handler.
        ADD_FAILURE() << "no error raised";
      } catch (const std::out_of_range &e) {
        EXPECT_STREQ("Missing closing bracket ')'", e.what());
      }
    }
  }

  TEST(expand_env, finds_the_bracket_that_closes_the_first) {
    const std::string_view text = "(a(b)c)d)";
    // The depth rises to 2 at index 2, falls to 1 at index 4 and reaches 0 at index 6. The bracket
    // at index 8 belongs to nothing and must not be picked.
    EXPECT_EQ(6, proc::find_closing_bracket(text.begin(), text.end()) - text.begin());
  }

  /** Writes applications files into a temporary folder and reads them. */
  class app_catalogue_test: public ::testing::Test {
  protected:
    // parse() puts the global commands in front of those of each application, so a list left
    // behind would change the counts in later tests.
    void TearDown() override {
      config::general.global_prep_cmd.clear();
      // A catalogue's variables become the process's own: later tests start without them.
      for (const char *name : {"LV_CATALOGUE_TOOL", "LV_CATALOGUE_DIR", "LV_CATALOGUE_EARLY", "LV_CATALOGUE_LATE"}) {
        ::unsetenv(name);
      }
    }

    // Each call writes the same apps.json again, so a test may parse several texts in turn. The
    // result is empty when the file is rejected.
    std::optional<proc::catalogue_t> parse(const std::string &json) {
      return proc::parse(folder_.write("apps.json", json).string());
    }

    test_support::temp_folder_t folder_;
    test_support::log_capture_t log_;
  };

  TEST_F(app_catalogue_test, rejects_a_whole_file_with_a_clear_line) {
    // One bad application rejects the file even when a valid one stands before it. For bad JSON
    // only the start of the line is compared, as the rest is the parser's own wording. The deep
    // nesting sits under `note` and still counts towards the limit of 64.
    struct case_t {
      const char *name;
      std::string json;
      const char *logged;
    } cases[] = {
      {"no env", R"({"apps": []})", "Error: No such node (env)"},
      {"no apps", R"({"env": {}})", "Error: No such node (apps)"},
      {"an application without name", R"({"env": {}, "apps": [{"name": "ok"}, {"cmd": "x"}]})", "Error: No such node (name)"},
      {"bad JSON", R"({"env": {}, "apps": [)", "apps.json("},
      {"not an object", R"([1, 2])", "Error: No such node (apps)"},
      {"unclosed reference", R"({"env": {}, "apps": [{"name": "x", "cmd": "$(HOME"}]})", "Error: Missing closing bracket ')'"},
      {"nested 20,000 deep", R"({"env": {}, "apps": [{"name": "x", "note": )" + std::string(20'000, '[') + std::string(20'000, ']') + "}]}", "apps.json: JSON nested deeper than 64 levels"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A capture for each case keeps a line logged by an earlier case from satisfying this one.
      test_support::log_capture_t log;
      EXPECT_FALSE(parse(c.json));
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    // A file that does not exist ends in the same empty result, not in an exception.
    EXPECT_FALSE(proc::parse((folder_.path() / "missing.json").string()));
  }

  TEST_F(app_catalogue_test, accepts_empty_lists_and_reads_defaults) {
    auto empty = parse(R"({"env": {}, "apps": []})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->apps.empty());

    // Keys the reader does not know are skipped, whatever their values hold.
    auto catalogue = parse(R"({"env": {}, "apps": [{"name": "Desktop", "unknown-key": [1, {"x": 2}]}]})");
    ASSERT_TRUE(catalogue);
    ASSERT_EQ(1u, catalogue->apps.size());
    const auto &app = catalogue->apps.front();
    EXPECT_EQ("Desktop", app.name);
    EXPECT_EQ("", app.cmd);
    EXPECT_TRUE(app.prep_cmds.empty());
    EXPECT_TRUE(app.detached.empty());
    EXPECT_FALSE(app.elevated);
    EXPECT_TRUE(app.auto_detach);
    EXPECT_TRUE(app.wait_all);
    EXPECT_EQ(5, app.exit_timeout);
    EXPECT_EQ(proc::make_app_ids("Desktop", "", 0).plain_id, app.id);
  }

  TEST_F(app_catalogue_test, reads_scalars_of_any_json_type_as_text) {
    // Numbers and strings read alike, with spaces around them ignored. 4294967296 is 2^32, which
    // does not fit 32 bits, so it gives the default 5 and not a wrapped 0. The words are
    // case-sensitive: `True` is unreadable. Unreadable text gives each member its own default, so
    // `yes` leaves `elevated` false but `wait-all` true.
    struct case_t {
      const char *member;
      const char *value;
      bool elevated;
      bool wait_all;
      std::int64_t exit_timeout;
    } cases[] = {
      {"exit-timeout", "10", false, true, 10},
      {"exit-timeout", "\"10\"", false, true, 10},
      {"exit-timeout", "\" 10 \"", false, true, 10},
      {"exit-timeout", "-1", false, true, -1},
      {"exit-timeout", "10.5", false, true, 5},
      {"exit-timeout", "\"ten\"", false, true, 5},
      {"exit-timeout", "\"\"", false, true, 5},
      {"exit-timeout", "4294967296", false, true, 5},
      {"elevated", "true", true, true, 5},
      {"elevated", "1", true, true, 5},
      {"elevated", "\"true\"", true, true, 5},
      {"elevated", "\" 1 \"", true, true, 5},
      {"elevated", "\"True\"", false, true, 5},
      {"elevated", "\"yes\"", false, true, 5},
      {"wait-all", "\"yes\"", false, true, 5},
      {"wait-all", "0", false, false, 5},
      {"wait-all", "false", false, false, 5},
      {"wait-all", "{}", false, true, 5},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string {c.member} + ": " + c.value);
      // The value is pasted in unquoted, so the quotes inside the table entry decide its JSON
      // type: 10 is a number, "10" a string.
      auto catalogue = parse(std::string {R"({"env": {}, "apps": [{"name": "A", ")"} + c.member + "\": " + c.value + "}]}");
      ASSERT_TRUE(catalogue);
      const auto &app = catalogue->apps.front();
      EXPECT_EQ(c.elevated, app.elevated);
      EXPECT_EQ(c.wait_all, app.wait_all);
      EXPECT_EQ(c.exit_timeout, app.exit_timeout);
    }

    // An array is no scalar, so `cmd` stays empty, while null turns into the four letters `null`.
    auto odd = parse(R"({"env": {}, "apps": [{"name": "A", "cmd": ["x"], "output": null, "image-path": 12, "detached": [true, 3]}]})");
    ASSERT_TRUE(odd);
    EXPECT_EQ("", odd->apps.front().cmd);
    EXPECT_EQ("null", odd->apps.front().output);
    EXPECT_EQ("12", odd->apps.front().image_path);
    EXPECT_EQ((std::vector<std::string> {"true", "3"}), odd->apps.front().detached);
  }

  TEST_F(app_catalogue_test, logs_a_value_it_cannot_read_and_uses_the_default) {
    auto catalogue = parse(R"({"env": {}, "apps": [{"name": "A", "exit-timeout": "abc", "wait-all": "yes", "prep-cmd": [{"do": "x", "elevated": "maybe"}]}]})");
    ASSERT_TRUE(catalogue);
    const auto &app = catalogue->apps.front();
    EXPECT_EQ(5, app.exit_timeout);
    EXPECT_TRUE(app.wait_all);
    EXPECT_FALSE(app.prep_cmds.front().elevated);
    // Each line names the application, the member, the text found and the default used. For a
    // preparation command it still names the application that owns it.
    for (const char *line : {
           "Warning: Application [A]: 'exit-timeout' [abc] is not a whole number of seconds, using 5",
           "Warning: Application [A]: 'wait-all' [yes] is not true or false, using true",
           "Warning: Application [A]: 'elevated' [maybe] is not true or false, using false",
         }) {
      EXPECT_TRUE(log_.contains(line)) << line << "\n" << log_.text();
    }
  }

  TEST_F(app_catalogue_test, builds_commands_with_global_preparation_and_expansion) {
    // LV_CATALOGUE_TOOL is set only by the file below, so this command can be expanded only after
    // the file's `env` has been read.
    config::general.global_prep_cmd = {{"global-do $(LV_CATALOGUE_TOOL)", "global-undo", true}};
    // The `json` delimiter is needed because the text contains `)"`, which would end a plain raw
    // string. Variables are expanded in file order: LV_CATALOGUE_DIR sees the tool defined before
    // it, while LV_CATALOGUE_EARLY refers to one defined later and gets nothing.
    auto catalogue = parse(R"json({
      "env": {"LV_CATALOGUE_TOOL": "tool", "LV_CATALOGUE_DIR": "/games/$(LV_CATALOGUE_TOOL)", "LV_CATALOGUE_EARLY": "[$(LV_CATALOGUE_LATE)]", "LV_CATALOGUE_LATE": "late"},
      "apps": [
        {"name": "$(LV_CATALOGUE_TOOL) game", "cmd": "run $(LV_CATALOGUE_DIR)", "working-dir": "\"D:\\Games\\X\"",
         "prep-cmd": [{"do": "a", "undo": "b", "elevated": "1"}, {}, {"undo": "only-undo"}],
         "detached": ["watch $(LV_CATALOGUE_TOOL)"]},
        {"name": "Excluded", "exclude-global-prep-cmd": "true"}
      ]})json");
    ASSERT_TRUE(catalogue);
    ASSERT_EQ(2u, catalogue->apps.size());
    const auto &game = catalogue->apps[0];
    EXPECT_EQ("tool game", game.name);
    EXPECT_EQ("run /games/tool", game.cmd);
    // The quotes written around the folder inside the JSON string are removed.
    EXPECT_EQ("D:\\Games\\X", game.working_dir);
    EXPECT_EQ((std::vector<std::string> {"watch tool"}), game.detached);
    // One global command comes first, then the three of the application. The empty `{}` keeps its
    // place with both commands empty.
    ASSERT_EQ(4u, game.prep_cmds.size());
    EXPECT_EQ("global-do tool", game.prep_cmds[0].do_cmd);
    EXPECT_EQ("global-undo", game.prep_cmds[0].undo_cmd);
    EXPECT_TRUE(game.prep_cmds[0].elevated);
    EXPECT_EQ("a", game.prep_cmds[1].do_cmd);
    EXPECT_TRUE(game.prep_cmds[1].elevated);
    EXPECT_EQ("", game.prep_cmds[2].do_cmd);
    EXPECT_EQ("", game.prep_cmds[2].undo_cmd);
    EXPECT_EQ("only-undo", game.prep_cmds[3].undo_cmd);
    EXPECT_TRUE(catalogue->apps[1].prep_cmds.empty());

    // The variables are the host's now, and the catalogue's environment holds them.
    EXPECT_STREQ("/games/tool", std::getenv("LV_CATALOGUE_DIR"));
    EXPECT_STREQ("[]", std::getenv("LV_CATALOGUE_EARLY"));
    ASSERT_NE(nullptr, catalogue->env.find("lv_catalogue_tool"));
    EXPECT_EQ("tool", *catalogue->env.find("lv_catalogue_tool"));
  }

  TEST_F(app_catalogue_test, gives_a_repeated_plain_id_to_the_first_only) {
    auto catalogue = parse(R"({"env": {}, "apps": [{"name": "Same"}, {"name": "Same"}, {"name": "Other"}]})");
    ASSERT_TRUE(catalogue);
    EXPECT_EQ(proc::make_app_ids("Same", "", 0).plain_id, catalogue->apps[0].id);
    // The second `Same` has index 1 and takes the id made with that index. `Other` keeps its plain
    // id although its index is 2, because only a repeat calls for the other form.
    EXPECT_EQ(proc::make_app_ids("Same", "", 1).indexed_id, catalogue->apps[1].id);
    EXPECT_EQ(proc::make_app_ids("Other", "", 2).plain_id, catalogue->apps[2].id);
  }

  TEST_F(app_catalogue_test, a_failed_reload_keeps_the_previous_catalogue) {
    proc::launcher_t launcher;
    ASSERT_TRUE(launcher.load_catalogue(folder_.write("good.json", R"({"env": {}, "apps": [{"name": "Kept"}]})").string()));
    EXPECT_FALSE(launcher.load_catalogue(folder_.write("bad.json", R"({"env": {}, "apps": [{"cmd": "x"}]})").string()));
    ASSERT_EQ(1u, launcher.get_apps().size());
    EXPECT_EQ("Kept", launcher.get_apps().front().name);
    // An application without an image and an id that belongs to no application both get the
    // default cover.
    EXPECT_EQ("assets/box.png", launcher.get_app_image(std::stoi(launcher.get_apps().front().id)));
    EXPECT_EQ("assets/box.png", launcher.get_app_image(12345));
  }

  TEST_F(app_catalogue_test, refresh_fills_the_process_wide_launcher) {
    proc::refresh(folder_.write("apps.json", R"({"env": {}, "apps": [{"name": "One"}, {"name": "Two"}]})").string());
    ASSERT_EQ(2u, proc::launcher.get_apps().size());
    // A lone brace is broken JSON; the two applications loaded before must survive it.
    proc::refresh(folder_.write("broken.json", "{").string());
    EXPECT_EQ(2u, proc::launcher.get_apps().size());
    EXPECT_NE(nullptr, proc::init());
  }
}  // namespace
