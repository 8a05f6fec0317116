/**
 * @file src/config/config_readers.h
 * @brief Value readers: each takes one named setting out of a key map and
 *        stores it, converted, into a field of a configuration record.
 *
 * Every reader removes the entry it looks at, also when the value is then
 * rejected, so that what stays in the map is the set of unknown names. An
 * absent name leaves the target untouched (the path readers excepted). A
 * rejected value leaves the target at its previous value: out of range or
 * not in a word list silently, not a number or not valid JSON with a warning.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/config/config_text.h"

namespace config {
  /** One preparation command run around an application. */
  struct prep_cmd_t {
    std::string do_cmd;
    std::string undo_cmd;
    bool elevated = false;
  };

  /** One display-mode remapping rule; each text may be empty. */
  struct mode_remapping_entry_t {
    std::string requested_resolution;
    std::string requested_fps;
    std::string final_resolution;
    std::string final_refresh_rate;
  };

  /** The three lists of remapping rules, by what the rule matches. */
  struct mode_remapping_t {
    std::vector<mode_remapping_entry_t> mixed;
    std::vector<mode_remapping_entry_t> resolution_only;
    std::vector<mode_remapping_entry_t> refresh_rate_only;
  };

  /** Inclusive bounds of a numeric setting. */
  template <class T>
  struct range_t {
    T low;
    T high;
  };

  /**
   * @brief A setting's text as a 32-bit integer.
   *
   * Surrounding whitespace and one pair of double quotes are dropped; an
   * empty text is 0. Decimal with an optional '-', or hexadecimal after "0x"
   * or "0X" (up to eight digits, so 0xFFFFFFFF is -1).
   *
   * @return Empty when the text is no such number or does not fit 32 bits.
   */
  std::optional<int> parse_int(std::string_view text);

  /**
   * @brief "true", "yes", "enable", "enabled" and "on" (lower case only), or
   *        any text containing the digit '1'; everything else is false.
   */
  bool text_to_bool(std::string_view text);

  /** The value text unchanged. */
  void read_string(vars_t &vars, const std::string &name, std::string &target);

  /** The value text when it is exactly one of the allowed words. */
  void read_string_allowed(vars_t &vars, const std::string &name, std::string &target, const std::vector<std::string> &allowed);

  /**
   * @brief Comma-separated items, each trimmed of whitespace, empty ones
   *        skipped. A non-empty value replaces the whole list; brackets are
   *        not special.
   */
  void read_string_list(vars_t &vars, const std::string &name, std::vector<std::string> &target);

  /**
   * @brief A file path, made absolute below the configuration folder.
   *
   * A non-empty value replaces the target. Whether or not the name is
   * present, a relative target is joined to the configuration folder, and the
   * folder that will hold the file is created.
   *
   * @throws std::filesystem::filesystem_error when the folder cannot be
   *         examined or created.
   */
  void read_path(vars_t &vars, const std::string &name, std::filesystem::path &target);

  /** `read_path` on a path held as UTF-8 text; throws as it does. */
  void read_path_string(vars_t &vars, const std::string &name, std::string &target);

  /** `text_to_bool` of a non-empty value. */
  void read_bool(vars_t &vars, const std::string &name, bool &target);

  /** A decimal floating-point number (whitespace around it allowed). */
  void read_double(vars_t &vars, const std::string &name, double &target);

  /** As `read_double`, kept only inside the range (a NaN never is). */
  void read_double_in_range(vars_t &vars, const std::string &name, double &target, range_t<double> range);

  /** A number by `parse_int`. */
  void read_int(vars_t &vars, const std::string &name, int &target);

  /** As `read_int`, kept only inside the range. */
  void read_int_in_range(vars_t &vars, const std::string &name, int &target, range_t<int> range);

  /** As `read_int`; the optional becomes engaged. */
  void read_optional_int(vars_t &vars, const std::string &name, std::optional<int> &target);

  /**
   * @brief The raw items of a bracketed list: "[a, [b, c], d]" gives "a",
   *        "[b, c]" and "d". A non-empty value empties the list first.
   */
  void read_list(vars_t &vars, const std::string &name, std::vector<std::string> &target);

  /** The items of `read_list` as integers; one that is not a number rejects the whole list. */
  void read_int_list(vars_t &vars, const std::string &name, std::vector<int> &target);

  /**
   * @brief Integers taken two by two as (key, value); pairs whose key the map
   *        already holds are skipped. An odd count changes nothing and warns.
   */
  void read_int_pairs(vars_t &vars, const std::string &name, std::unordered_map<int, int> &target);

  /**
   * @brief A JSON list of objects with "do", "undo" and "elevated", appended
   *        to the target in order. A value that is not valid JSON changes
   *        nothing and warns.
   */
  void read_prep_cmds(vars_t &vars, const std::string &name, std::vector<prep_cmd_t> &target);

  /**
   * @brief A JSON object with the lists "mixed", "resolution_only" and
   *        "refresh_rate_only" of remapping rules.
   * @return Empty, after a warning, when the text is not valid JSON or lacks
   *         one of the lists.
   */
  std::optional<mode_remapping_t> read_mode_remapping(const std::string &value);
}  // namespace config
