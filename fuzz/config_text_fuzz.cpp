/**
 * @file fuzz/config_text_fuzz.cpp
 * @brief The configuration text reader, then every value reader on each
 *        value it found.
 *
 * The input is a configuration file. Each setting read from it is handed to
 * each value reader under one fixed name; the path readers are left out,
 * since they create folders. Checked: a reader always removes the entry it
 * read, and `strip_comments` never makes text longer.
 */
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/config/config_readers.h"
#include "src/config/config_text.h"

namespace {
  const std::string setting = "setting";

  /** Runs `reader` on a map holding only `value` and checks that it took the entry. */
  template <class reader_t>
  void read_alone(const std::string &value, reader_t reader) {
    config::vars_t vars {{setting, value}};
    reader(vars);
    fuzz_support::check(vars.empty(), "a value reader left its entry in the map");
  }

  void read_with_every_reader(const std::string &value) {
    std::string text;
    read_alone(value, [&](config::vars_t &vars) { config::read_string(vars, setting, text); });
    read_alone(value, [&](config::vars_t &vars) { config::read_string_allowed(vars, setting, text, {"nvenc", "software"}); });
    std::vector<std::string> texts;
    read_alone(value, [&](config::vars_t &vars) { config::read_string_list(vars, setting, texts); });
    read_alone(value, [&](config::vars_t &vars) { config::read_list(vars, setting, texts); });
    bool flag = false;
    read_alone(value, [&](config::vars_t &vars) { config::read_bool(vars, setting, flag); });
    double number = 0;
    read_alone(value, [&](config::vars_t &vars) { config::read_double(vars, setting, number); });
    read_alone(value, [&](config::vars_t &vars) { config::read_double_in_range(vars, setting, number, {0.0, 1.0}); });
    int integer = 0;
    read_alone(value, [&](config::vars_t &vars) { config::read_int(vars, setting, integer); });
    read_alone(value, [&](config::vars_t &vars) { config::read_int_in_range(vars, setting, integer, {-5, 5}); });
    std::optional<int> optional_integer;
    read_alone(value, [&](config::vars_t &vars) { config::read_optional_int(vars, setting, optional_integer); });
    std::vector<int> integers;
    read_alone(value, [&](config::vars_t &vars) { config::read_int_list(vars, setting, integers); });
    std::unordered_map<int, int> pairs;
    read_alone(value, [&](config::vars_t &vars) { config::read_int_pairs(vars, setting, pairs); });
    std::vector<config::prep_cmd_t> prep_cmds;
    read_alone(value, [&](config::vars_t &vars) { config::read_prep_cmds(vars, setting, prep_cmds); });
    config::read_mode_remapping(value);
  }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  const auto text = fuzz_support::as_text(data, size);

  const auto stripped = config::strip_comments(text.data(), text.data() + text.size());
  fuzz_support::check(stripped.size() <= text.size(), "strip_comments made the text longer");

  for (const auto &[name, value] : config::parse_config_text(text)) {
    fuzz_support::check(!name.empty(), "a setting without a name");
    read_with_every_reader(value);
  }
  return 0;
}
