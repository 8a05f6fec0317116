/**
 * @file src/config/config_readers.cpp
 * @brief Value readers of the configuration.
 */
#include "src/config/config_readers.h"
#include "src/config/config_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "src/core/file_util.h"
#include "src/core/json_input.h"
#include "src/core/logging.h"
#include "src/platform/common.h"

namespace pt = boost::property_tree;

namespace config {
  namespace {
    // The result is a view into the caller's text and is valid only while that text lives. The
    // emptiness tests keep front() and back() off an empty view, so text of nothing but whitespace
    // ends up empty in the first loop.
    std::string_view trim(std::string_view text) {
      while (!text.empty() && is_whitespace(text.front())) {
        text.remove_prefix(1);
      }
      while (!text.empty() && is_whitespace(text.back())) {
        text.remove_suffix(1);
      }
      return text;
    }

    /** Take the named entry out of the map; empty when it is absent. */
    std::optional<std::string> take_value(vars_t &vars, const std::string &name) {
      // Extracting the node unlinks the entry whatever the caller later does with its value, which
      // is how rejected settings still count as known names.
      auto node = vars.extract(name);
      if (node.empty()) {
        return std::nullopt;
      }
      // mapped() yields a reference into the node, so without the move the string would be copied
      // out of a node about to be destroyed.
      return std::move(node.mapped());
    }

    void warn_not_a_number(const std::string &name, const std::string &value) {
      BOOST_LOG(warning) << "config: '" << name << "' is not a number: [" << value << "], the setting is ignored";
    }

    /** The number, or empty after a warning naming the setting. */
    std::optional<int> int_setting(const std::string &name, const std::string &value) {
      auto number = parse_int(value);
      if (!number) {
        warn_not_a_number(name, value);
      }
      return number;
    }

    std::optional<double> parse_double(std::string_view text) {
      text = trim(text);
      // Text such as "1e999", which does not fit a double, also comes back as an error here and is
      // treated like text that is no number. The comparison with the end rejects trailing
      // characters, as in "1.5x".
      double number = 0.0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
      }
      return number;
    }

    /** Text taken from a UTF-8 string as a path, and back. */
    std::filesystem::path path_from_utf8(const std::string &text) {
      // The char8_t string tells the path constructor that the bytes are UTF-8. A plain
      // std::string would be read in the platform's narrow encoding, which on Windows need not be
      // UTF-8.
      return std::filesystem::path(std::u8string(text.begin(), text.end()));
    }

    std::string utf8_from_path(const std::filesystem::path &path) {
      auto text = path.u8string();
      return std::string(text.begin(), text.end());
    }

    /**
     * Where the item that starts at `pos` ends: at a ',' or ']' outside any
     * nested group, or the end. A group left open runs to the end.
     */
    std::string_view::size_type find_item_end(std::string_view text, std::string_view::size_type pos) {
      int depth = 0;
      for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c == '[') {
          ++depth;
        }
        else if (c == ']') {
          if (depth == 0) {
            return pos;
          }
          // Reached only with depth above 0, so the count cannot go negative. In "[b, c], d" the
          // first comma is seen at depth 1 and passed over, the bracket brings the depth back to
          // 0, and the second comma ends the item.
          --depth;
        }
        else if (c == ',' && depth == 0) {
          return pos;
        }
      }
      return pos;
    }

    // The opening bracket is optional, so "1, 2" and "[1, 2]" split alike. Whitespace is skipped
    // only before an item: "[a , b]" gives "a " with its trailing space, and "b".
    std::vector<std::string> split_list(std::string_view text) {
      std::vector<std::string> items;
      std::string_view::size_type pos = (!text.empty() && text.front() == '[') ? 1 : 0;

      auto skip_whitespace = [&]() {
        while (pos < text.size() && is_whitespace(text[pos])) {
          ++pos;
        }
      };

      skip_whitespace();
      while (pos < text.size()) {
        auto item_end = find_item_end(text, pos);
        auto item = text.substr(pos, item_end - pos);
        // The end test must come first, because text[item_end] does not exist when the item runs
        // to the end. An empty last item is not stored, so "[]" gives no items and "[a, ]" gives
        // one; text after the closing bracket is ignored.
        if (item_end == text.size() || text[item_end] == ']') {
          if (!item.empty()) {
            items.emplace_back(item);
          }
          break;
        }

        // A ',' ends even an empty item.
        items.emplace_back(item);
        pos = item_end + 1;
        skip_whitespace();
      }
      return items;
    }

    /** "0"/"1" or "true"/"false", whitespace around it allowed; anything else is false. */
    bool json_text_to_bool(const std::string &text) {
      auto word = trim(text);
      return word == "1" || word == "true";
    }

    /** Parse `{"<member>": <value>}`; throws pt::ptree_error on bad JSON or JSON nested too deep. */
    pt::ptree parse_wrapped_json(const std::string &member, const std::string &value) {
      // The depth is checked before read_json descends into the text. Reporting it as a parser
      // error lets the callers' ptree_error handlers cover it together with malformed JSON.
      if (!json_input::nesting_within_limit(value)) {
        throw pt::json_parser_error {json_input::nesting_message, {}, 0};
      }
      std::stringstream json;
      // Wrapping the value under a member name gives the callers a fixed key to look up, whether
      // the value is a list or an object.
      json << "{\"" << member << "\":" << value << '}';
      pt::ptree tree;
      pt::read_json(json, tree);
      return tree;
    }

    std::vector<mode_remapping_entry_t> remapping_list(const pt::ptree &list) {
      std::vector<mode_remapping_entry_t> entries;
      for (const auto &[key, item] : list) {
        // A property tree keeps scalars as text, so a rate written as 60 or as "60" reads the
        // same. A missing member becomes an empty text instead of an error.
        entries.push_back({
          item.get<std::string>("requested_resolution", ""),
          item.get<std::string>("requested_fps", ""),
          item.get<std::string>("final_resolution", ""),
          item.get<std::string>("final_refresh_rate", ""),
        });
      }
      return entries;
    }
  }  // namespace

  std::optional<int> parse_int(std::string_view text) {
    text = trim(text);
    // The length test keeps a lone quote from matching as both the opening and the closing one.
    // Whitespace inside the quotes is trimmed too, so "\" 42 \"" is 42.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = trim(text.substr(1, text.size() - 2));
    }
    if (text.empty()) {
      return 0;
    }

    const char *end = text.data() + text.size();
    // from_chars does not accept the prefix itself, so it is skipped by hand. A bare "0x" fails
    // the length test, falls through to the decimal branch and is rejected there, because parsing
    // stops at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      // Parsing as unsigned admits the upper half of the 32-bit range, which a signed parse would
      // report as overflow: 0x80000000 becomes -2147483648. It also rejects a minus sign after the
      // prefix.
      std::uint32_t bits = 0;
      auto [last, error] = std::from_chars(text.data() + 2, end, bits, 16);
      if (error != std::errc() || last != end) {
        return std::nullopt;
      }
      return std::bit_cast<std::int32_t>(bits);
    }

    int number = 0;
    auto [last, error] = std::from_chars(text.data(), end, number);
    if (error != std::errc() || last != end) {
      return std::nullopt;
    }
    return number;
  }

  bool text_to_bool(std::string_view text) {
    static constexpr std::array<std::string_view, 5> true_words {"true", "yes", "enable", "enabled", "on"};
    // Words must match exactly, without trimming, while a '1' counts anywhere in the text: "10" is
    // true and "True" is false.
    return std::find(true_words.begin(), true_words.end(), text) != true_words.end() ||
           text.find('1') != std::string_view::npos;
  }

  void read_string(vars_t &vars, const std::string &name, std::string &target) {
    if (auto value = take_value(vars, name)) {
      target = std::move(*value);
    }
  }

  void read_string_allowed(vars_t &vars, const std::string &name, std::string &target, const std::vector<std::string> &allowed) {
    auto value = take_value(vars, name);
    if (value && std::find(allowed.begin(), allowed.end(), *value) != allowed.end()) {
      target = std::move(*value);
    }
  }

  void read_string_list(vars_t &vars, const std::string &name, std::vector<std::string> &target) {
    auto value = take_value(vars, name);
    if (!value || value->empty()) {
      return;
    }

    // Cleared only once a non-empty value is known, so a value of just "," leaves an empty list.
    // The items are views into the local value and are copied as they are stored.
    target.clear();
    std::string_view rest = *value;
    while (true) {
      auto comma = rest.find(',');
      auto item = trim(rest.substr(0, comma));
      if (!item.empty()) {
        target.emplace_back(item);
      }
      if (comma == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(comma + 1);
    }
  }

  void read_path(vars_t &vars, const std::string &name, std::filesystem::path &target) {
    // Reading into a separate string lets an empty value count as unset, where reading straight
    // into the target would erase the default path.
    std::string value;
    read_string(vars, name, value);
    if (!value.empty()) {
      target = path_from_utf8(value);
    }

    // This also runs on a default that no setting replaced. A target of "a/b.json" becomes that
    // path below the configuration folder, and the folder "a" is created there.
    if (!target.is_absolute()) {
      target = platf::config_dir() / target;
    }
    file_util::make_directories(target.parent_path().string());
  }

  void read_path_string(vars_t &vars, const std::string &name, std::string &target) {
    auto path = path_from_utf8(target);
    read_path(vars, name, path);
    target = utf8_from_path(path);
  }

  void read_bool(vars_t &vars, const std::string &name, bool &target) {
    auto value = take_value(vars, name);
    if (value && !value->empty()) {
      target = text_to_bool(*value);
    }
  }

  void read_double(vars_t &vars, const std::string &name, double &target) {
    // With infinite bounds the range check still admits "inf" and drops only a NaN, for which both
    // comparisons are false.
    read_double_in_range(vars, name, target, {-HUGE_VAL, HUGE_VAL});
  }

  void read_double_in_range(vars_t &vars, const std::string &name, double &target, range_t<double> range) {
    auto value = take_value(vars, name);
    if (!value || value->empty()) {
      return;
    }

    auto number = parse_double(*value);
    if (!number) {
      warn_not_a_number(name, *value);
      return;
    }
    if (*number >= range.low && *number <= range.high) {
      target = *number;
    }
  }

  void read_int(vars_t &vars, const std::string &name, int &target) {
    read_int_in_range(vars, name, target, {INT32_MIN, INT32_MAX});
  }

  void read_int_in_range(vars_t &vars, const std::string &name, int &target, range_t<int> range) {
    auto value = take_value(vars, name);
    if (!value) {
      return;
    }

    // Unlike the bool and double readers, an empty value is not skipped: parse_int turns it into
    // 0, which is stored if the range includes 0.
    auto number = int_setting(name, *value);
    if (number && *number >= range.low && *number <= range.high) {
      target = *number;
    }
  }

  void read_optional_int(vars_t &vars, const std::string &name, std::optional<int> &target) {
    auto value = take_value(vars, name);
    if (!value) {
      return;
    }

    if (auto number = int_setting(name, *value)) {
      // An empty value engages the optional with 0; it does not reset it.
      target = number;
    }
  }

  void read_list(vars_t &vars, const std::string &name, std::vector<std::string> &target) {
    auto value = take_value(vars, name);
    if (value && !value->empty()) {
      target = split_list(*value);
    }
  }

  void read_int_list(vars_t &vars, const std::string &name, std::vector<int> &target) {
    std::vector<std::string> items;
    read_list(vars, name, items);
    // Covers an absent name, an empty value and "[]" alike: none of them clears the target.
    if (items.empty()) {
      return;
    }

    // Collected aside so that a bad item halfway through leaves the target whole. An empty item
    // between commas counts as 0, so "[1,,3]" gives 1, 0 and 3.
    std::vector<int> numbers;
    for (const auto &item : items) {
      auto number = int_setting(name, item);
      if (!number) {
        return;
      }
      numbers.push_back(*number);
    }
    target = std::move(numbers);
  }

  void read_int_pairs(vars_t &vars, const std::string &name, std::unordered_map<int, int> &target) {
    std::vector<int> numbers;
    read_int_list(vars, name, numbers);
    // A list that was absent or rejected arrives here empty; zero is even, so it passes without a
    // second warning and the loop adds nothing.
    if (numbers.size() % 2 != 0) {
      BOOST_LOG(warning) << "config: expected " << name << " to have a multiple of two elements --> not " << numbers.size();
      return;
    }

    for (std::size_t i = 0; i < numbers.size(); i += 2) {
      // try_emplace keeps the first value of a key, so entries already in the target win over the
      // setting, and "[1, 2, 1, 3]" maps 1 to 2.
      target.try_emplace(numbers[i], numbers[i + 1]);
    }
  }

  void read_prep_cmds(vars_t &vars, const std::string &name, std::vector<prep_cmd_t> &target) {
    auto value = take_value(vars, name);
    if (!value || value->empty()) {
      return;
    }

    // Commands gather here first, so a failure during parsing leaves the target without a partial
    // list.
    std::vector<prep_cmd_t> commands;
    try {
      auto tree = parse_wrapped_json("prep_cmd", *value);
      for (const auto &[key, entry] : tree.get_child("prep_cmd")) {
        // Read as text because the tree holds a JSON true and the string "true" alike; an absent
        // member means not elevated.
        auto elevated = entry.get_optional<std::string>("elevated");
        commands.push_back({
          entry.get<std::string>("do", ""),
          entry.get<std::string>("undo", ""),
          elevated && json_text_to_bool(*elevated),
        });
      }
    }
    catch (const pt::ptree_error &e) {
      BOOST_LOG(warning) << "config: '" << name << "' is not a valid JSON list, the setting is ignored: " << e.what();
      return;
    }
    std::move(commands.begin(), commands.end(), std::back_inserter(target));
  }

  std::optional<mode_remapping_t> read_mode_remapping(const std::string &value) {
    try {
      auto tree = parse_wrapped_json("dd_mode_remapping", value);
      const auto &remapping = tree.get_child("dd_mode_remapping");
      // get_child throws for a missing list, so each of the three must be present even when it has
      // no rules; "[]" is enough. The braces evaluate in order, so the first one missing is the
      // one named in the warning.
      return mode_remapping_t {
        remapping_list(remapping.get_child("mixed")),
        remapping_list(remapping.get_child("resolution_only")),
        remapping_list(remapping.get_child("refresh_rate_only")),
      };
    }
    catch (const pt::ptree_error &e) {
      BOOST_LOG(warning) << "config: 'dd_mode_remapping' is not valid, the setting is ignored: " << e.what();
      return std::nullopt;
    }
  }
}  // namespace config
