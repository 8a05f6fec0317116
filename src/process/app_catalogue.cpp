/**
 * @file src/process/app_catalogue.cpp
 * @brief Reading the applications file and expanding environment references.
 */
#include "src/process/app_catalogue.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "src/process/app_ids.h"
#include "src/core/logging.h"

namespace proc {
  namespace pt = boost::property_tree;

  namespace {
    constexpr std::string_view missing_bracket = "Missing closing bracket ')'";

    std::string text_member(const pt::ptree &node, const char *member) {
      return node.get<std::string>(member, std::string {});
    }

    /** "1", "0", "true" or "false" with surrounding blanks; anything else is the default. */
    bool bool_member(const pt::ptree &node, const char *member, bool fallback) {
      return node.get_optional<bool>(member).value_or(fallback);
    }

    config::prep_cmd_t expanded_prep_cmd(const platf::environment_t &env, const config::prep_cmd_t &prep_cmd) {
      return {expand_env(env, prep_cmd.do_cmd), expand_env(env, prep_cmd.undo_cmd), prep_cmd.elevated};
    }

    std::vector<config::prep_cmd_t> read_prep_cmds(const platf::environment_t &env, const pt::ptree &node, bool exclude_global) {
      std::vector<config::prep_cmd_t> prep_cmds;
      if (!exclude_global) {
        for (const auto &global : config::general.global_prep_cmd) {
          prep_cmds.push_back(expanded_prep_cmd(env, global));
        }
      }
      if (auto own = node.get_child_optional("prep-cmd")) {
        for (const auto &[unused, entry] : *own) {
          prep_cmds.push_back({
            expand_env(env, text_member(entry, "do")),
            expand_env(env, text_member(entry, "undo")),
            bool_member(entry, "elevated", false),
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
      app.name = expand_env(env, node.get<std::string>("name"));
      app.prep_cmds = read_prep_cmds(env, node, bool_member(node, "exclude-global-prep-cmd", false));
      app.detached = read_detached(env, node);
      app.output = expand_env(env, text_member(node, "output"));
      app.cmd = expand_env(env, text_member(node, "cmd"));
      app.image_path = expand_env(env, text_member(node, "image-path"));
      app.working_dir = expand_env(env, text_member(node, "working-dir"));
      std::erase(app.working_dir, '"');
      app.elevated = bool_member(node, "elevated", false);
      app.auto_detach = bool_member(node, "auto-detach", true);
      app.wait_all = bool_member(node, "wait-all", true);
      app.exit_timeout = node.get_optional<std::int32_t>("exit-timeout").value_or(5);
      return app;
    }

    /** Set each "env" member in the host's environment, in order; later members see earlier ones. */
    platf::environment_t apply_env_members(const pt::ptree &env_members) {
      auto env = platf::host_environment();
      for (const auto &[name, value] : env_members) {
        platf::set_env(name, expand_env(env, value.data()));
        env = platf::host_environment();
      }
      return env;
    }

    catalogue_t read_catalogue(const std::string &file_name) {
      pt::ptree tree;
      pt::read_json(file_name, tree);
      const auto &apps_node = tree.get_child("apps");
      const auto &env_node = tree.get_child("env");

      catalogue_t catalogue;
      catalogue.env = apply_env_members(env_node);

      std::unordered_set<std::string> ids;
      int position = 0;
      for (const auto &[unused, app_node] : apps_node) {
        auto app = read_app(catalogue.env, app_node);
        auto candidates = make_app_ids(app.name, app.image_path, position);
        // A second collision (the indexed id taken too) is not looked for.
        app.id = ids.contains(candidates.plain_id) ? std::move(candidates.indexed_id) : std::move(candidates.plain_id);
        ids.insert(app.id);
        catalogue.apps.push_back(std::move(app));
        ++position;
      }
      return catalogue;
    }
  }  // namespace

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
        position = next;
        continue;
      }
      const auto close = find_closing_bracket(next, text.end());
      if (const auto *value = env.find(std::string_view {next + 1, close})) {
        expanded += *value;
      }
      position = close + 1;
    }
    return expanded;
  }

  std::optional<catalogue_t> parse(const std::string &file_name) {
    try {
      return read_catalogue(file_name);
    } catch (const std::exception &e) {
      BOOST_LOG(error) << e.what();
      return std::nullopt;
    }
  }
}  // namespace proc
