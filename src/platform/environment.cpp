/**
 * @file src/platform/environment.cpp
 * @brief The ordered, case-insensitive environment list.
 */
#include "src/platform/process.h"

#include <algorithm>

namespace platf {
  namespace {
    char ascii_upper(char c) {
      // Folds only a to z; every other byte, including those of UTF-8 letters outside ASCII,
      // compares as it is, whatever the locale.
      return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }  // namespace

  bool env_names_equal(std::string_view left, std::string_view right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
      return ascii_upper(a) == ascii_upper(b);
    });
  }

  environment_t environment_t::from_strings(const std::vector<std::string> &texts) {
    environment_t environment;
    for (const auto &text : texts) {
      // The search skips the first character, so a leading equals sign stays in the name:
      // "=C:=C:\dir" gives the name "=C:" and the value "C:\dir". Repeated names are all kept, in
      // their given order.
      const auto equals = text.find('=', 1);
      if (equals == std::string::npos) {
        environment.entries_.push_back({text, {}});
        continue;
      }
      environment.entries_.push_back({text.substr(0, equals), text.substr(equals + 1)});
    }
    return environment;
  }

  // The first match wins. The pointer leads into the list, so use it before the next `set` or
  // `erase`, which can invalidate it.
  const std::string *environment_t::find(std::string_view name) const {
    for (const auto &entry : entries_) {
      if (env_names_equal(entry.name, name)) {
        return &entry.value;
      }
    }
    return nullptr;
  }

  const std::string *environment_t::find_name(std::string_view name) const {
    for (const auto &entry : entries_) {
      if (env_names_equal(entry.name, name)) {
        return &entry.name;
      }
    }
    return nullptr;
  }

  void environment_t::set(std::string_view name, std::string_view value) {
    // Copied before the erase, because `name` or `value` may view text inside an entry that the
    // erase destroys.
    entry_t entry {std::string {name}, std::string {value}};
    // Drops every entry of that name, so one remains, at the end of the list and in the new
    // spelling.
    erase(name);
    entries_.push_back(std::move(entry));
  }

  bool environment_t::erase(std::string_view name) {
    const auto removed = std::erase_if(entries_, [name](const entry_t &entry) {
      return env_names_equal(entry.name, name);
    });
    return removed > 0;
  }
}  // namespace platf
