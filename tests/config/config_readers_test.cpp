/*
 * Pins down how single settings turn from text into values: numbers, switches, words, lists,
 * commands, mode remappings and paths. A typical test puts one text under a name in a key map,
 * hands a reader the map and a target that already holds something, then looks at the target. That
 * shows whether the text was stored or the earlier value kept. Readers take their entry out of the
 * map, so tests refill it before the next value.
 */
#include "src/config/config_readers.h"

#include <optional>

#include <gtest/gtest.h>

#include "tests/config/config_test_support.h"

namespace {
  /** A key map holding the one setting "key". */
  config::vars_t setting(const std::string &value) {
    return {{"key", value}};
  }
}  // namespace

TEST(ConfigReaders, IntegerRule) {
  struct case_t {
    const char *text;
    std::optional<int> expected;
  };

  // Surrounding quotes and blanks are ignored, but other trailing text, a lone opening quote or a
  // plus sign fails. Hexadecimal covers 32 bits and wraps into the sign, so 0xFFFFFFFF gives -1
  // while the 33-bit 0x1FFFFFFFF fails; decimal must fit int. Empty text counts as 0, not as a
  // failure.
  const case_t cases[] = {
    {"12", 12},
    {"\"12\"", 12},
    {"-7", -7},
    {"28 ", 28},
    {" 28\t", 28},
    {"0x1F", 31},
    {"0X1F", 31},
    {"0xfff", 4095},
    {"0xFFFFFFFF", -1},
    {"2147483647", 2147483647},
    {"-2147483648", INT32_MIN},
    {"\"\"", 0},
    {"", 0},
    {"x", std::nullopt},
    {"28 # x", std::nullopt},
    {"12abc", std::nullopt},
    {"0x", std::nullopt},
    {"0x1FFFFFFFF", std::nullopt},
    {"0xg", std::nullopt},
    {"2147483648", std::nullopt},
    {"+5", std::nullopt},
    {"\"12", std::nullopt},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(config::parse_int(c.text), c.expected);
  }
}

TEST(ConfigReaders, TextToBool) {
  for (auto text : {"true", "yes", "enable", "enabled", "on", "1", "10", "x1"}) {
    EXPECT_TRUE(config::text_to_bool(text)) << text;
  }
  // Case matters: "True" and "ON" are false although "true" and "on" are true.
  for (auto text : {"True", "off", "0", "false", "", "  ", "ON"}) {
    EXPECT_FALSE(config::text_to_bool(text)) << text;
  }
}

TEST(ConfigReaders, EveryReaderTakesItsEntryEvenWhenRejected) {
  auto vars = setting("not a number");
  int number = 5;
  config::read_int_in_range(vars, "key", number, {0, 10});
  EXPECT_EQ(number, 5);
  EXPECT_TRUE(vars.empty());

  vars = setting("11");
  config::read_int_in_range(vars, "key", number, {0, 10});
  EXPECT_EQ(number, 5);
  EXPECT_TRUE(vars.empty());

  // With no entry for the name, the reader must not take an entry of another name.
  vars = {{"other", "1"}};
  config::read_int(vars, "key", number);
  EXPECT_EQ(number, 5) << "an absent name leaves the target alone";
  EXPECT_EQ(vars.size(), 1u);
}

TEST(ConfigReaders, NumbersKeepTheOldValueWhenOutOfRangeOrNotANumber) {
  struct case_t {
    const char *text;
    int expected;
  };

  // Range [0, 3], starting from 2.
  const case_t ints[] = {{"0", 0}, {"3", 3}, {"4", 2}, {"-1", 2}, {"three", 2}, {"3 ", 3}};
  // Both bounds belong to the range: 0 and 3 are stored, 4 and -1 leave the 2. The start value is
  // set anew for each row, so one row's result cannot pass for a kept value in the next.
  for (const auto &c : ints) {
    SCOPED_TRACE(c.text);
    auto vars = setting(c.text);
    int value = 2;
    config::read_int_in_range(vars, "key", value, {0, 3});
    EXPECT_EQ(value, c.expected);
  }

  struct double_case_t {
    const char *text;
    double expected;
  };

  // Range [0, 1000], starting from 1.
  const double_case_t doubles[] = {
    {"20.5", 20.5},
    {" 1000 ", 1000},
    {"1000.5", 1},
    {"-0.1", 1},
    {"nan", 1},
    {"20.5fps", 1},
    {"", 1},
  };
  // NaN compares false with both bounds, so a check that looks only for too small or too large
  // would let it in. Empty text keeps the 1 here, unlike the integer rule, which reads it as 0.
  for (const auto &c : doubles) {
    SCOPED_TRACE(c.text);
    auto vars = setting(c.text);
    double value = 1;
    config::read_double_in_range(vars, "key", value, {0, 1000});
    EXPECT_EQ(value, c.expected);
  }
}

TEST(ConfigReaders, StringsAndWords) {
  auto vars = setting("lan");
  std::string word = "pc";
  config::read_string_allowed(vars, "key", word, {"pc", "lan", "wan"});
  EXPECT_EQ(word, "lan");

  vars = setting("LAN");
  config::read_string_allowed(vars, "key", word, {"pc", "lan", "wan"});
  EXPECT_EQ(word, "lan") << "words compare exactly";

  vars = setting("");
  config::read_string(vars, "key", word);
  EXPECT_EQ(word, "") << "an empty value is stored as it is";
}

TEST(ConfigReaders, Lists) {
  struct case_t {
    const char *text;
    std::vector<std::string> expected;
  };

  // A comma inside inner brackets does not split, so "[a, [b, c], d]" has three items. Outer
  // brackets are optional, blanks before an item go but those after it stay, and an empty item is
  // kept.
  const case_t raw_lists[] = {
    {"[a, [b, c], d]", {"a", "[b, c]", "d"}},
    {"[]", {}},
    {"[a,,b]", {"a", "", "b"}},
    {"[1 , 2]", {"1 ", "2"}},
    {"a, b", {"a", "b"}},
    {"[a, [b", {"a", "[b"}},
  };
  for (const auto &c : raw_lists) {
    SCOPED_TRACE(c.text);
    auto vars = setting(c.text);
    // The old item must be gone afterwards, since a list that is read replaces the target.
    std::vector<std::string> list {"old"};
    config::read_list(vars, "key", list);
    EXPECT_EQ(list, c.expected);
  }

  // This reader leaves brackets in the items, trims both ends and drops blank items, so "a, ,b "
  // gives two.
  const case_t string_lists[] = {
    {"a, ,b ", {"a", "b"}},
    {"[a, b]", {"[a", "b]"}},
  };
  for (const auto &c : string_lists) {
    SCOPED_TRACE(c.text);
    auto vars = setting(c.text);
    std::vector<std::string> list {"old"};
    config::read_string_list(vars, "key", list);
    EXPECT_EQ(list, c.expected);
  }

  auto vars = setting("");
  std::vector<std::string> kept {"old"};
  config::read_string_list(vars, "key", kept);
  config::read_list(vars, "key", kept);
  EXPECT_EQ(kept, std::vector<std::string> {"old"}) << "an empty value changes no list";
}

TEST(ConfigReaders, IntegerListsAndPairs) {
  auto vars = setting("[1, 0x10, -3]");
  std::vector<int> numbers {9};
  config::read_int_list(vars, "key", numbers);
  EXPECT_EQ(numbers, (std::vector<int> {1, 16, -3}));

  vars = setting("[1, two, 3]");
  config::read_int_list(vars, "key", numbers);
  EXPECT_EQ(numbers, (std::vector<int> {1, 16, -3})) << "one bad item rejects the list";

  std::unordered_map<int, int> pairs {{0x10, 0xA0}};
  vars = setting("[0x10, 0xA0, 0x11]");
  config::read_int_pairs(vars, "key", pairs);
  EXPECT_EQ(pairs, (std::unordered_map<int, int> {{0x10, 0xA0}})) << "an odd count changes nothing";

  // 0x10 already maps to 0xA0, so 0x5C is ignored; 0x41 is new and gets 0x42, and the later 0x43
  // finds the key taken.
  vars = setting("[0x10, 0x5C, 0x41, 0x42, 0x41, 0x43]");
  config::read_int_pairs(vars, "key", pairs);
  EXPECT_EQ(pairs, (std::unordered_map<int, int> {{0x10, 0xA0}, {0x41, 0x42}}))
    << "existing keys and the first pair for a key win";
}

TEST(ConfigReaders, PreparationCommands) {
  // One command is there already, so three more make 4. "elevated" may be a JSON boolean or text:
  // " 1 " is trimmed and true, while "yes" is false, unlike in text_to_bool.
  std::vector<config::prep_cmd_t> commands {{"kept", "", false}};
  auto vars = setting(R"([{"do": "a", "undo": "b", "elevated": true},
                          {"do": "c", "elevated": " 1 "}, {"undo": "d", "elevated": "yes"}])");
  config::read_prep_cmds(vars, "key", commands);

  ASSERT_EQ(commands.size(), 4u) << "entries are appended";
  EXPECT_EQ(commands[1].do_cmd, "a");
  EXPECT_EQ(commands[1].undo_cmd, "b");
  EXPECT_TRUE(commands[1].elevated);
  EXPECT_EQ(commands[2].do_cmd, "c");
  EXPECT_EQ(commands[2].undo_cmd, "");
  EXPECT_TRUE(commands[2].elevated);
  EXPECT_EQ(commands[3].do_cmd, "") << "an entry without \"do\" is still kept";
  EXPECT_FALSE(commands[3].elevated);

  for (auto bad : {"[{\"do\": ", "not json", "[1, 2"}) {
    SCOPED_TRACE(bad);
    vars = setting(bad);
    config::read_prep_cmds(vars, "key", commands);
    EXPECT_EQ(commands.size(), 4u);
  }
}

TEST(ConfigReaders, ModeRemapping) {
  auto lists = config::read_mode_remapping(R"({
    "mixed": [{"requested_resolution": "1920x1080", "requested_fps": "60",
               "final_resolution": "2560x1440", "final_refresh_rate": "120"}],
    "resolution_only": [{"requested_resolution": "1280x720"}],
    "refresh_rate_only": []})");
  // Later lines dereference the result and index its lists, so the test must stop here if there is
  // none.
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->mixed.size(), 1u);
  EXPECT_EQ(lists->mixed[0].final_resolution, "2560x1440");
  EXPECT_EQ(lists->mixed[0].final_refresh_rate, "120");
  ASSERT_EQ(lists->resolution_only.size(), 1u);
  EXPECT_EQ(lists->resolution_only[0].requested_resolution, "1280x720");
  EXPECT_EQ(lists->resolution_only[0].final_resolution, "");
  EXPECT_TRUE(lists->refresh_rate_only.empty());

  // All three lists must be present, though one may be empty, as refresh_rate_only is above.
  EXPECT_FALSE(config::read_mode_remapping(R"({"mixed": [], "resolution_only": []})")) << "a list is missing";
  EXPECT_FALSE(config::read_mode_remapping("{"));
}

class ConfigPathReaders: public test_support::config_folder_test_t {};

TEST_F(ConfigPathReaders, RelativePathsGoBelowTheConfigurationFolderWhoseFoldersAreCreated) {
  config::vars_t vars;
  std::string key_file = "credentials/cakey.pem";
  config::read_path_string(vars, "pkey", key_file);
  EXPECT_EQ(key_file, config_path("credentials/cakey.pem")) << "an absent name still makes the default absolute";
  EXPECT_TRUE(std::filesystem::is_directory(config_folder() / "credentials"));

  auto absolute = (root / "elsewhere" / "state.json").string();
  vars = {{"file_state", absolute}};
  std::string state_file = "lumivane_state.json";
  config::read_path_string(vars, "file_state", state_file);
  EXPECT_EQ(state_file, absolute);
  EXPECT_TRUE(std::filesystem::is_directory(root / "elsewhere"));
}

TEST_F(ConfigPathReaders, AFolderThatCannotBeCreatedThrows) {
  // The temporary stream closes at the end of this statement, so the file exists before the reader
  // runs, and a file called "blocker" keeps the folder "blocker/sub" from being created.
  std::ofstream(root / "blocker") << "a file where a folder should be";
  config::vars_t vars {{"pkey", (root / "blocker" / "sub" / "key.pem").string()}};
  std::string key_file;
  EXPECT_THROW(config::read_path_string(vars, "pkey", key_file), std::filesystem::filesystem_error);
}
