#include "src/config/config_text.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {
  config::vars_t parse(const std::string &text) {
    return config::parse_config_text(text);
  }
}  // namespace

TEST(ConfigText, LinesGiveNamesAndValues) {
  struct case_t {
    const char *name;
    std::string text;
    config::vars_t expected;
  };

  const case_t cases[] = {
    {"empty text", "", {}},
    {"only whitespace and comments", "  \n\t# remark\r\n   # another\n\n", {}},
    {"blanks around the equals sign", " my name =  x", {{"my name", "x"}}},
    {"later equals signs belong to the value", "a=b=c", {{"a", "b=c"}}},
    {"a comment ends the value and its blanks", "qp = 28 # remark", {{"qp", "28"}}},
    {"blanks before the line end are not part of the value", "sw_preset = fast \t", {{"sw_preset", "fast"}}},
    {"something after the equals sign gives an empty value", "a =  \nb = # remark", {{"a", ""}, {"b", ""}}},
    {"first occurrence wins", "x = 1\nx = 2", {{"x", "1"}}},
    {"CRLF line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
    {"lone CR line ends lose nothing", "a=1\rb=2\rc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.expected);
  }
}

TEST(ConfigText, MalformedLinesAreSkippedAndTheRestIsRead) {
  // No '=', nothing before it, nothing after it: each line is skipped alone.
  EXPECT_EQ(parse("just words\n=5\nname =\nkept = yes\n"), (config::vars_t {{"kept", "yes"}}));
}

TEST(ConfigText, BracketedValuesSpanLinesAndDropComments) {
  EXPECT_EQ(parse("list = [1,\n 2] # remark\nnext = 3"), (config::vars_t {{"list", "[1,\n 2]"}, {"next", "3"}}));
  EXPECT_EQ(parse("list = [1, # two ]\nnext = 3"), (config::vars_t {{"list", "[1, "}, {"next", "3"}}))
    << "a ']' inside a comment still closes the list, and the comment is left out";
  EXPECT_EQ(parse("nested = [[a, b], [c]]\n"), (config::vars_t {{"nested", "[[a, b], [c]]"}}));
  EXPECT_EQ(parse("list = [1] trailing\nnext = 3"), (config::vars_t {{"list", "[1]"}, {"next", "3"}}));
}

TEST(ConfigText, UnterminatedBracketDropsOnlyThatSetting) {
  EXPECT_EQ(parse("name = ["), config::vars_t {});
  EXPECT_EQ(parse("name = [1, 2"), config::vars_t {});
  EXPECT_EQ(parse("first = 1\nname = [1, 2\nafter = 3\n"), (config::vars_t {{"first", "1"}, {"after", "3"}}));
}

TEST(ConfigText, OneLineReadsOneEntry) {
  const std::string text = "  # comment\n  qp = 20 # x\nrest = 1";
  auto comment = config::parse_config_line(text.data(), text.data() + text.size());
  EXPECT_FALSE(comment.var);
  EXPECT_EQ(comment.next, text.data() + text.find('\n'));

  auto entry = config::parse_config_line(comment.next, text.data() + text.size());
  ASSERT_TRUE(entry.var);
  EXPECT_EQ(*entry.var, (config::var_t {"qp", "20"}));
  EXPECT_EQ(entry.next, text.data() + text.find("\nrest"));
}

TEST(ConfigText, StripCommentsKeepsLineEnds) {
  const std::string text = "a # x\nb#y\r\nc";
  EXPECT_EQ(config::strip_comments(text.data(), text.data() + text.size()), "a \nb\r\nc");
}

TEST(ConfigText, AddVarIfAbsentKeepsTheFirstValue) {
  config::vars_t vars {{"a", "1"}};
  config::add_var_if_absent(vars, {"a", "2"});
  config::add_var_if_absent(vars, {"b", "3"});
  EXPECT_EQ(vars, (config::vars_t {{"a", "1"}, {"b", "3"}}));
}

TEST(ConfigText, AnyBytesParseWithoutHarm) {
  // Texts made of the characters the format gives meaning to, plus bytes
  // that are not UTF-8; the parser must stay inside them (ASan watches).
  std::string alphabet = "[]#=\r\n \t\"a0x,{}\xFF";
  alphabet.push_back('\0');
  std::mt19937 random(4);
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 40, ' ');
    for (auto &c : text) {
      c = alphabet[random() % alphabet.size()];
    }
    auto vars = config::parse_config_text(text);
    for (const auto &[name, value] : vars) {
      EXPECT_FALSE(name.empty());
      EXPECT_LE(name.size() + value.size(), text.size());
    }
  }
}
