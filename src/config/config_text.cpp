/**
 * @file src/config/config_text.cpp
 * @brief Reading the configuration text format.
 */
#include "src/config/config_text.h"

#include <algorithm>

#include "src/core/logging.h"

namespace config {
  bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  namespace {
    bool is_blank(char c) {
      return c == ' ' || c == '\t';
    }

    bool is_line_end(char c) {
      return c == '\n' || c == '\r';
    }

    const char *skip_whitespace(const char *begin, const char *end) {
      return std::find_if_not(begin, end, is_whitespace);
    }

    const char *find_line_end(const char *begin, const char *end) {
      return std::find_if(begin, end, is_line_end);
    }

    /** End of the range with trailing characters of the class removed. */
    template <class Predicate>
    const char *trim_back(const char *begin, const char *end, Predicate is_trimmed) {
      while (end != begin && is_trimmed(*(end - 1))) {
        --end;
      }
      return end;
    }

    /** Just after the ']' that closes the '[' before `begin`, or null when none does. */
    const char *find_closing_bracket(const char *begin, const char *end) {
      int depth = 1;
      for (auto pos = begin; pos != end; ++pos) {
        if (*pos == '[') {
          ++depth;
        }
        else if (*pos == ']') {
          if (depth == 1) {
            return pos + 1;
          }
          --depth;
        }
      }
      return nullptr;
    }

    /** Line number (from 1) of a position, counting LF, CRLF and lone CR. */
    std::size_t line_number(const char *text_begin, const char *pos) {
      std::size_t number = 1;
      for (auto c = text_begin; c != pos; ++c) {
        if (*c == '\n' || (*c == '\r' && (c + 1 == pos || *(c + 1) != '\n'))) {
          ++number;
        }
      }
      return number;
    }

    enum class entry_kind_e {
      setting,  ///< a name and a value
      nothing,  ///< blank line or comment
      malformed,  ///< text that is no setting
      unterminated,  ///< a bracketed value without its ']' (already logged)
    };

    struct raw_entry_t {
      const char *start;  ///< first character of the entry
      config_entry_t entry;
      entry_kind_e kind;
    };

    /**
     * The value from an opening '[' to its ']'. Reading goes on at the end
     * of the line the value ends on; anything but a comment there is ignored
     * with a warning.
     */
    raw_entry_t read_bracketed_value(const char *start, const char *line_end, std::string &&name, const char *value_begin, const char *end) {
      auto value_end = find_closing_bracket(value_begin + 1, end);
      if (!value_end) {
        BOOST_LOG(warning) << "config: Missing ']' in config option: " << name;
        return {start, {line_end, std::nullopt}, entry_kind_e::unterminated};
      }

      auto next = find_line_end(value_end, end);
      auto rest = strip_comments(value_end, next);
      if (std::any_of(rest.begin(), rest.end(), [](char c) { return !is_whitespace(c); })) {
        BOOST_LOG(warning) << "config: Text after ']' in config option ignored: " << name;
      }
      return {start, {next, var_t {std::move(name), strip_comments(value_begin, value_end)}}, entry_kind_e::setting};
    }

    raw_entry_t read_entry(const char *begin, const char *end) {
      auto start = skip_whitespace(begin, end);
      if (start == end) {
        return {start, {end, std::nullopt}, entry_kind_e::nothing};
      }

      auto line_end = find_line_end(start, end);
      auto content_end = trim_back(start, std::find(start, line_end, '#'), is_whitespace);
      if (content_end == start) {
        return {start, {line_end, std::nullopt}, entry_kind_e::nothing};
      }

      auto equals = std::find(start, content_end, '=');
      if (equals == content_end || equals == start || equals + 1 == line_end) {
        return {start, {line_end, std::nullopt}, entry_kind_e::malformed};
      }

      std::string name(start, trim_back(start, equals, is_blank));
      auto value_begin = std::find_if_not(equals + 1, content_end, is_blank);
      if (value_begin != content_end && *value_begin == '[') {
        return read_bracketed_value(start, line_end, std::move(name), value_begin, end);
      }

      // The content already ends before any comment and trailing whitespace.
      return {start, {line_end, var_t {std::move(name), std::string(value_begin, content_end)}}, entry_kind_e::setting};
    }

    /** Step over one line end: CRLF, LF or a lone CR. */
    const char *skip_line_end(const char *pos, const char *end) {
      if (pos == end) {
        return pos;
      }
      if (*pos == '\r' && pos + 1 != end && *(pos + 1) == '\n') {
        return pos + 2;
      }
      return pos + 1;
    }
  }  // namespace

  config_entry_t parse_config_line(const char *begin, const char *end) {
    return read_entry(begin, end).entry;
  }

  vars_t parse_config_text(std::string_view text) {
    vars_t vars;
    auto begin = text.data();
    auto end = text.data() + text.size();

    for (auto pos = begin; pos != end;) {
      auto raw = read_entry(pos, end);
      pos = skip_line_end(raw.entry.next, end);

      if (raw.kind == entry_kind_e::malformed) {
        BOOST_LOG(warning) << "config: Line " << line_number(begin, raw.start) << " is not a 'name = value' setting; it is ignored";
      }
      if (raw.entry.var) {
        add_var_if_absent(vars, std::move(*raw.entry.var));
      }
    }
    return vars;
  }

  void add_var_if_absent(vars_t &vars, var_t &&var) {
    vars.try_emplace(std::move(var.first), std::move(var.second));
  }

  std::string strip_comments(const char *begin, const char *end) {
    std::string stripped;
    stripped.reserve(static_cast<std::size_t>(end - begin));
    for (auto pos = begin; pos != end;) {
      if (*pos == '#') {
        pos = find_line_end(pos, end);
        continue;
      }
      stripped.push_back(*pos++);
    }
    return stripped;
  }
}  // namespace config
