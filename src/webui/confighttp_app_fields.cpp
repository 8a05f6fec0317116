/**
 * @file src/webui/confighttp_app_fields.cpp
 * @brief The checks of an application before it is saved.
 */
#include "src/webui/confighttp_app_fields.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/core/xml_chars.h"
#include "src/process/app_catalogue.h"

namespace confighttp {
  namespace {
    // Each is optional; when present it must be a JSON string, so a number such as 5 is refused
    // here although a flag may be sent as one.
    constexpr std::array text_members {"cmd", "working-dir", "output", "image-path"};
    constexpr std::array flag_members {"exclude-global-prep-cmd", "elevated", "auto-detach", "wait-all"};

    /** A scalar as the catalogue's reader sees it: a string's own text, any other value's JSON text. */
    std::optional<std::string> scalar_text(const nlohmann::json &value) {
      // Dumping a string would keep its JSON quotes, so "true" would reach the readers with quote
      // marks around it; taking its own text avoids that.
      if (value.is_string()) {
        return value.get<std::string>();
      }
      if (value.is_boolean() || value.is_number()) {
        return value.dump();
      }
      // Null, lists and objects have no scalar text, and both callers below take this as a
      // refusal.
      return std::nullopt;
    }

    // The boolean true and the string "true" both arrive as the text true, so the catalogue's
    // reader judges them alike.
    bool is_flag(const nlohmann::json &value) {
      const auto text = scalar_text(value);
      return text && proc::read_flag_text(*text);
    }

    bool is_exit_timeout(const nlohmann::json &value) {
      const auto text = scalar_text(value);
      return text && proc::read_exit_timeout_text(*text);
    }

    /** True when every string and member name in `value` is text XML 1.0 can carry. */
    bool holds_only_xml_text(const nlohmann::json &value) {
      if (value.is_string()) {
        return xml_chars::is_xml_text(value.get_ref<const std::string &>());
      }
      // Each level of nesting costs one level of recursion, which is why the depth of the input
      // must be bounded before this runs.
      if (value.is_object()) {
        for (const auto &[name, member] : value.items()) {
          if (!xml_chars::is_xml_text(name) || !holds_only_xml_text(member)) {
            return false;
          }
        }
        return true;
      }
      if (value.is_array()) {
        for (const auto &element : value) {
          if (!holds_only_xml_text(element)) {
            return false;
          }
        }
      }
      // Numbers, booleans and null carry no free text. A list whose elements all passed, or an
      // empty one, ends here too.
      return true;
    }

    std::string must_be_text(const char *member) {
      return fmt::format("'{}' must be text", member);
    }

    std::string must_be_flag(const char *member) {
      return fmt::format("'{}' must be true or false", member);
    }

    /** The first problem of one preparation command, if any. */
    std::optional<std::string> prep_cmd_problem(const nlohmann::json &command) {
      // The caller has made sure that `command` is an object. A missing member passes, but one
      // that is present and null does not: {"do": null} gives "'do' must be text".
      for (const char *member : {"do", "undo"}) {
        if (const auto found = command.find(member); found != command.end() && !found->is_string()) {
          return must_be_text(member);
        }
      }
      if (const auto found = command.find("elevated"); found != command.end() && !is_flag(*found)) {
        return must_be_flag("elevated");
      }
      return std::nullopt;
    }

    std::optional<std::string> prep_cmds_problem(const nlohmann::json &app) {
      const auto found = app.find("prep-cmd");
      if (found == app.end()) {
        return std::nullopt;
      }
      // Without this test null or an empty object would run the loop below zero times and pass as
      // a valid list.
      if (!found->is_array()) {
        return "'prep-cmd' must be a list of commands";
      }
      for (const auto &command : *found) {
        if (!command.is_object()) {
          return "'prep-cmd' must be a list of commands";
        }
        if (auto problem = prep_cmd_problem(command)) {
          return problem;
        }
      }
      return std::nullopt;
    }

    std::optional<std::string> detached_problem(const nlohmann::json &app) {
      const auto found = app.find("detached");
      if (found == app.end()) {
        return std::nullopt;
      }
      // The list test must come first: iterating a lone JSON string visits the string itself, so
      // "detached": "a.exe" would otherwise pass. An empty list passes.
      const auto all_text = found->is_array() && std::all_of(found->begin(), found->end(), [](const nlohmann::json &command) {
        return command.is_string();
      });
      if (!all_text) {
        return "'detached' must be a list of commands";
      }
      return std::nullopt;
    }

    // Needs "name" to be present, because at() throws when it is missing; app_fields_problem
    // checks that first. The first problem found is returned and the later members are not looked
    // at.
    std::optional<std::string> typed_member_problem(const nlohmann::json &app) {
      if (!app.at("name").is_string()) {
        return must_be_text("name");
      }
      for (const char *member : text_members) {
        if (const auto found = app.find(member); found != app.end() && !found->is_string()) {
          return must_be_text(member);
        }
      }
      for (const char *member : flag_members) {
        if (const auto found = app.find(member); found != app.end() && !is_flag(*found)) {
          return must_be_flag(member);
        }
      }
      if (const auto found = app.find("exit-timeout"); found != app.end() && !is_exit_timeout(*found)) {
        return "'exit-timeout' must be a whole number of seconds";
      }
      if (auto problem = prep_cmds_problem(app)) {
        return problem;
      }
      return detached_problem(app);
    }
  }  // namespace

  // contains() is false for anything but an object, so a list or null is turned away here with the
  // message about the name, before any member is read.
  std::optional<std::string> app_fields_problem(const nlohmann::json &app) {
    if (!app.contains("name")) {
      return "Application 'name' is required";
    }
    if (auto problem = typed_member_problem(app)) {
      return problem;
    }
    // Walks the whole value, so it also covers members that no check above names: an unknown
    // member holding U+0001 is refused here.
    if (!holds_only_xml_text(app)) {
      return "Text may not hold control characters or U+FFFE and U+FFFF";
    }
    return std::nullopt;
  }
}  // namespace confighttp
