/*
 * Checks percent decoding, percent encoding and query-string parsing against literal expected
 * text. The decode and parse tests loop over tables, and each case name is put in the trace so a
 * failure shows its input. Parsed maps pass through sorted_pairs before the comparison. The parse
 * cases also rest on the decoding rules of the first test, such as keeping a bad escape as
 * written.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/http/simple_web/utility.h"

namespace {
  using pairs_t = std::vector<std::pair<std::string, std::string>>;

  /** Every pair of the map, in no particular order, sorted for comparison. */
  pairs_t sorted_pairs(const SimpleWeb::CaseInsensitiveMultimap &map) {
    pairs_t pairs(map.begin(), map.end());
    // Orders by name, then value, so expected lists must be written that way, as with "%" before
    // "b".
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }
}  // namespace

// An escape is replaced only when two hex digits follow and the result is not NUL. Otherwise the
// percent sign stays and reading goes on after it: "%%41" keeps the first sign and turns "%41"
// into "A".
TEST(PercentDecode, MalformedEscapesStayAsTheyStand) {
  struct case_t {
    const char *name;
    std::string text;
    std::string decoded;
  };
  const case_t cases[] = {
    {"escape and plus", "a%20b+c", "a b c"},
    {"upper and lower hex", "%4a%4A", "JJ"},
    {"lone percent", "%", "%"},
    {"percent at the end", "ab%", "ab%"},
    {"one hex digit", "%4", "%4"},
    {"one hex digit at the end", "x%4", "x%4"},
    {"no hex digits", "%zz", "%zz"},
    {"second digit not hex", "%4z", "%4z"},
    {"percent before an escape", "%%41", "%A"},
    // A NUL byte would cut the value short wherever it becomes a C string.
    {"escaped NUL", "a%00b", "a%00b"},
    {"escaped high byte", "%C3%A9", "\xC3\xA9"},
    {"empty", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimpleWeb::Percent::decode(c.text), c.decoded);
  }
}

// The percent sign itself becomes %25; left bare, it could join the text after it into an escape
// when decoded.
TEST(PercentEncode, DecodesBackToTheSameBytes) {
  const std::string text {"a b/c?d=e&f%\xC3\xA9~._-"};
  EXPECT_EQ(SimpleWeb::Percent::encode(text), "a%20b%2Fc%3Fd%3De%26f%25%C3%A9~._-");
  EXPECT_EQ(SimpleWeb::Percent::decode(SimpleWeb::Percent::encode(text)), text);
}

// Splitting comes before decoding, so "a=%26%3D" is one argument with the value "&=".
TEST(QueryStringParse, OddInputsGiveSaneArguments) {
  struct case_t {
    const char *name;
    std::string query;
    pairs_t arguments;
  };
  const case_t cases[] = {
    {"two arguments", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"name without value", "x&y=", {{"x", ""}, {"y", ""}}},
    {"second equals sign is part of the value", "a=b=c", {{"a", "b=c"}}},
    {"empty name is dropped", "=v&a=1", {{"a", "1"}}},
    {"empty pairs are skipped", "&&a=1&&", {{"a", "1"}}},
    {"only separators", "&&", {}},
    {"only an equals sign", "=", {}},
    {"escaped separators stay in the value", "a=%26%3D", {{"a", "&="}}},
    {"escaped name", "uniqueid%3D=1", {{"uniqueid=", "1"}}},
    {"bad escapes kept", "%=%4&b=%zz", {{"%", "%4"}, {"b", "%zz"}}},
    {"escaped NUL kept as text", "a=%00", {{"a", "%00"}}},
    {"repeated name: the first counts", "id=first&ID=second&id=third", {{"id", "first"}}},
    {"empty", "", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sorted_pairs(SimpleWeb::QueryString::parse(c.query)), c.arguments);
  }
}

TEST(QueryStringParse, FindsNamesWithoutRegardToCase) {
  auto arguments = SimpleWeb::QueryString::parse("UniqueID=abc&uniqueid=later");
  auto found = arguments.find("uniqueid");
  ASSERT_NE(found, arguments.end());
  EXPECT_EQ(found->second, "abc");
  EXPECT_EQ(arguments.count("UNIQUEID"), 1u);
}
