/**
 * @file src/config/config_text.h
 * @brief The "name = value" text of the configuration file and of the
 *        command line's settings, turned into a key map.
 *
 * Values stay raw text: comments are removed, but quotes, brackets and JSON
 * are kept for the value readers (src/config/config_readers.h). Nothing here keeps
 * state, so any thread may call it.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace config {
  /** Space, tab or a line end: what surrounds names and values in configuration text. */
  bool is_whitespace(char c);

  /** Setting name to raw value text. Readers remove what they take. */
  using vars_t = std::unordered_map<std::string, std::string>;

  /** One setting read from text: its name and raw value. */
  using var_t = std::pair<std::string, std::string>;

  /** Result of reading one entry. */
  struct config_entry_t {
    /** Where reading goes on: a line end, or the end of the text. */
    const char *next;
    /** Empty for blank, comment and unreadable lines. */
    std::optional<var_t> var;
  };

  /**
   * @brief Read the first entry at or after `begin`.
   *
   * A line is "name = value"; '#' starts a comment. A value that starts with
   * '[' may run over several lines up to its matching ']'; one that is never
   * closed gives no entry, logs a warning and reading goes on with the next
   * line. Trailing blanks of a one-line value are not part of it.
   *
   * @param end The end of the whole text.
   */
  config_entry_t parse_config_line(const char *begin, const char *end);

  /**
   * @brief Split a whole text into settings; never fails.
   *
   * The first occurrence of a name wins. Lines that are no setting (no '=',
   * nothing before or after it) are skipped with a warning naming the line.
   * Line ends may be LF, CRLF or a lone CR.
   */
  vars_t parse_config_text(std::string_view text);

  /** Insert the setting unless the map already holds its name. */
  void add_var_if_absent(vars_t &vars, var_t &&var);

  /** The range with each comment ('#' up to the line end) left out; line ends stay. */
  std::string strip_comments(const char *begin, const char *end);
}  // namespace config
