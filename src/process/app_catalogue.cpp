/**
 * @file src/process/app_catalogue.cpp
 * @brief Reading the applications file and expanding environment references.
 */
#include "src/process/app_catalogue.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "src/core/json_input.h"
#include "src/core/logging.h"
#include "src/process/app_ids.h"

namespace proc {
  namespace pt = boost::property_tree;

  namespace {
    constexpr std::string_view missing_bracket = "Missing closing bracket ')'";

    constexpr std::string_view blanks = " \t\n\v\f\r";

    // The result is a view into `text`, so it must not outlive the caller's characters. For " 1\n"
    // both searches find index 1 and the length is 1; text of blanks alone gives an empty view.
    std::string_view trimmed(std::string_view text) {
      const auto first = text.find_first_not_of(blanks);
      if (first == std::string_view::npos) {
        return {};
      }
      return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    }

    std::string text_member(const pt::ptree &node, const char *member) {
      return node.get<std::string>(member, std::string {});
    }

    /** A member the reader cannot read, named for the administrator, and the default taken instead. */
    void log_unreadable(const std::string &app_name, const char *member, const std::string &text, std::string_view problem, std::string_view fallback) {
      BOOST_LOG(warning) << "Application [" << app_name << "]: '" << member << "' [" << text << "] is not " << problem << ", using " << fallback;
    }

    /** The flag `member` of `node`; `fallback` when absent, and after a warning when unreadable. */
    bool bool_member(const std::string &app_name, const pt::ptree &node, const char *member, bool fallback) {
      const auto child = node.get_child_optional(member);
      if (!child) {
        return fallback;
      }
      if (const auto flag = read_flag_text(child->data())) {
        return *flag;
      }
      log_unreadable(app_name, member, child->data(), "true or false", fallback ? "true" : "false");
      return fallback;
    }

    std::int64_t exit_timeout_member(const std::string &app_name, const pt::ptree &node) {
      const auto child = node.get_child_optional("exit-timeout");
      if (!child) {
        return default_exit_timeout;
      }
      if (const auto seconds = read_exit_timeout_text(child->data())) {
        return *seconds;
      }
      log_unreadable(app_name, "exit-timeout", child->data(), "a whole number of seconds", std::to_string(default_exit_timeout));
      return default_exit_timeout;
    }

    /** The whole file as a tree, refused before reading when nested too deep; errors name the file. */
    pt::ptree read_tree(const std::string &file_name) {
      std::ifstream file {file_name, std::ios::binary};
      if (!file) {
        throw pt::json_parser_error {"cannot open file", file_name, 0};
      }
      const std::string text {std::istreambuf_iterator<char> {file}, std::istreambuf_iterator<char> {}};
      // The depth is checked on the raw text because the JSON parser recurses into nested values,
      // and deep nesting could exhaust the stack before it reported anything.
      if (!json_input::nesting_within_limit(text)) {
        throw pt::json_parser_error {json_input::nesting_message, file_name, 0};
      }
      std::istringstream stream {text};
      pt::ptree tree;
      try {
        pt::read_json(stream, tree);
      } catch (const pt::json_parser_error &e) {
        // The parser sees only a nameless string stream, so its error is rebuilt with the file's
        // name while the message and line number are kept.
        throw pt::json_parser_error {e.message(), file_name, e.line()};
      }
      return tree;
    }

    config::prep_cmd_t expanded_prep_cmd(const platf::environment_t &env, const config::prep_cmd_t &prep_cmd) {
      return {expand_env(env, prep_cmd.do_cmd), expand_env(env, prep_cmd.undo_cmd), prep_cmd.elevated};
    }

    std::vector<config::prep_cmd_t> read_prep_cmds(const platf::environment_t &env, const std::string &app_name, const pt::ptree &node, bool exclude_global) {
      std::vector<config::prep_cmd_t> prep_cmds;
      if (!exclude_global) {
        // Global commands are stored unexpanded in the configuration and expanded here for each
        // application, so a $(NAME) in them sees the variables set by this file's "env".
        for (const auto &global : config::general.global_prep_cmd) {
          prep_cmds.push_back(expanded_prep_cmd(env, global));
        }
      }
      if (auto own = node.get_child_optional("prep-cmd")) {
        // A property tree holds a JSON array as children with empty keys, so only the second half
        // of each pair matters.
        for (const auto &[unused, entry] : *own) {
          prep_cmds.push_back({
            expand_env(env, text_member(entry, "do")),
            expand_env(env, text_member(entry, "undo")),
            bool_member(app_name, entry, "elevated", false),
          });
        }
      }
      return prep_cmds;
    }

    std::vector<std::string> read_detached(const platf::environment_t &env, const pt::ptree &node) {
      std::vector<std::string> detached;
      if (auto commands = node.get_child_optional("detached")) {
        for (const auto &[unused, command] : *commands) {
          detached.push_back(expand_env(env, command.data()));
        }
      }
      return detached;
    }

    app_t read_app(const platf::environment_t &env, const pt::ptree &node) {
      app_t app;
      // The one member without a default: a missing "name" throws and ends the whole read, not
      // just this entry. It is read first because the warnings about the other members quote it.
      app.name = expand_env(env, node.get<std::string>("name"));
      app.prep_cmds = read_prep_cmds(env, app.name, node, bool_member(app.name, node, "exclude-global-prep-cmd", false));
      app.detached = read_detached(env, node);
      app.output = expand_env(env, text_member(node, "output"));
      app.cmd = expand_env(env, text_member(node, "cmd"));
      app.image_path = expand_env(env, text_member(node, "image-path"));
      app.working_dir = expand_env(env, text_member(node, "working-dir"));
      // Quotes are removed after expansion, so those brought in by a substituted variable go too.
      std::erase(app.working_dir, '"');
      app.elevated = bool_member(app.name, node, "elevated", false);
      app.auto_detach = bool_member(app.name, node, "auto-detach", true);
      app.wait_all = bool_member(app.name, node, "wait-all", true);
      app.exit_timeout = exit_timeout_member(app.name, node);
      return app;
    }

    /** Set each "env" member in the host's environment, in order; later members see earlier ones. */
    platf::environment_t apply_env_members(const pt::ptree &env_members) {
      auto env = platf::host_environment();
      for (const auto &[name, value] : env_members) {
        platf::set_env(name, expand_env(env, value.data()));
        // The copy is taken again after each change so that the next value can refer to it: with
        // "A" set to "x" and "B" to "$(A)y", B becomes "xy". The last copy is what the
        // applications are expanded against.
        env = platf::host_environment();
      }
      return env;
    }

    catalogue_t read_catalogue(const std::string &file_name) {
      const auto tree = read_tree(file_name);
      // Both sections are looked up before any variable is set, so a file lacking "apps" or "env"
      // throws without having changed the host's environment.
      const auto &apps_node = tree.get_child("apps");
      const auto &env_node = tree.get_child("env");

      catalogue_t catalogue;
      // This must come before the loop, because every text of an application is expanded with the
      // result.
      catalogue.env = apply_env_members(env_node);

      std::unordered_set<std::string> ids;
      int position = 0;
      for (const auto &[unused, app_node] : apps_node) {
        auto app = read_app(catalogue.env, app_node);
        // The ids are made from the expanded name and image path, so changing a variable used in
        // either can change them.
        auto candidates = make_app_ids(app.name, app.image_path, position);
        // A second collision (the indexed id taken too) is not looked for.
        app.id = ids.contains(candidates.plain_id) ? std::move(candidates.indexed_id) : std::move(candidates.plain_id);
        // The id actually assigned is recorded, not the plain candidate. With the same name and
        // image at positions 0 and 1, the first entry takes the plain id and the second the one
        // that includes "1". The insertion has to precede the move of `app` below.
        ids.insert(app.id);
        catalogue.apps.push_back(std::move(app));
        ++position;
      }
      return catalogue;
    }
  }  // namespace

  // The comparison is case-sensitive, so "True" is unreadable. The property tree keeps a JSON true
  // as the text "true", so quoted and bare values read alike.
  std::optional<bool> read_flag_text(std::string_view text) {
    const auto word = trimmed(text);
    if (word == "1" || word == "true") {
      return true;
    }
    if (word == "0" || word == "false") {
      return false;
    }
    return std::nullopt;
  }

  std::optional<std::int32_t> read_exit_timeout_text(std::string_view text) {
    auto number = trimmed(text);
    // `from_chars` accepts a leading minus but not a plus, so "+30" has to be cut to "30" first.
    if (number.starts_with('+')) {
      number.remove_prefix(1);
    }
    std::int32_t seconds = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // Parsing must consume the whole text: "5s" stops at the "s" and is refused, and "3000000000"
    // fails as out of range for 32 bits. Negative numbers pass, so "-1" yields -1.
    if (number.empty() || error != std::errc {} || end != number.data() + number.size()) {
      return std::nullopt;
    }
    return seconds;
  }

  // `open` must point at the '(' itself, since on an ordinary character the depth is still 0 and
  // that position is returned at once. For "(a(b)c)" the depth goes 1, 2, 1, 0 and the result is
  // the last character.
  std::string_view::const_iterator find_closing_bracket(std::string_view::const_iterator open, std::string_view::const_iterator end) {
    int depth = 0;
    for (auto position = open; position != end; ++position) {
      if (*position == '(') {
        ++depth;
      } else if (*position == ')') {
        --depth;
      }
      if (depth == 0) {
        return position;
      }
    }
    throw std::out_of_range {std::string {missing_bracket}};
  }

  // One pass from left to right: each round copies the text up to the next '$', then decides by
  // the character after it. With X set to "1", "a$$b$(X)$" becomes "a$b1$". Values are appended
  // straight to the output, which is why a '$' inside them is not expanded.
  std::string expand_env(const platf::environment_t &env, std::string_view text) {
    std::string expanded;
    expanded.reserve(text.size());
    auto position = text.begin();
    while (position != text.end()) {
      const auto dollar = std::find(position, text.end(), '$');
      expanded.append(position, dollar);
      if (dollar == text.end()) {
        break;
      }
      const auto next = dollar + 1;
      if (next == text.end()) {
        // A '$' at the very end has nothing to introduce and is kept.
        expanded += '$';
        break;
      }
      if (*next == '$') {
        expanded += '$';
        position = next + 1;
        continue;
      }
      if (*next != '(') {
        expanded += '$';
        // Only the '$' is consumed; the character after it is left for the next round as ordinary
        // text, so "$5" stays "$5".
        position = next;
        continue;
      }
      const auto close = find_closing_bracket(next, text.end());
      // The name is everything between the outer brackets, taken literally: "$(A$(B))" looks up a
      // variable called "A$(B)" and does not expand the inner reference first.
      if (const auto *value = env.find(std::string_view {next + 1, close})) {
        expanded += *value;
      }
      position = close + 1;
    }
    return expanded;
  }

  // Every step below reports failure by throwing, and this is where that ends. One bad application
  // therefore discards the whole catalogue, including the entries already built.
  std::optional<catalogue_t> parse(const std::string &file_name) {
    try {
      return read_catalogue(file_name);
    } catch (const std::exception &e) {
      BOOST_LOG(error) << e.what();
      return std::nullopt;
    }
  }
}  // namespace proc
