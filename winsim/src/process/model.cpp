/**
 * @file winsim/src/process/model.cpp
 * @brief Settings of the process model and the records read back by tests.
 */
#include "process/model.h"

#include <map>
#include <mutex>
#include <strings.h>

namespace winsim::process {
  namespace {
    // Makes ".TXT" and ".txt" the same key of the associations map.
    struct case_insensitive_less_t {
      bool operator()(const std::string &left, const std::string &right) const {
        return strcasecmp(left.c_str(), right.c_str()) < 0;
      }
    };

    // Declared ahead because the constructor of model_t registers it, while its body needs
    // model(), which needs the complete type.
    void reset_model();

    // One mutex guards every field. The functions below lock it for a single read or change and
    // hand out copies, so no reference to the state leaves the lock.
    struct model_t {
      std::mutex mutex;
      identity_t identity;
      std::vector<std::pair<std::string, std::string>> profile_environment;
      std::map<std::string, std::string, case_insensitive_less_t> associations;
      bool new_processes_have_windows;
      std::vector<creation_t> creations;
      std::vector<association_query_t> association_queries;
      bool classes_root_mapped;
      bool current_user_mapped;
      std::optional<shutdown_parameters_t> shutdown_parameters;

      // Runs once, at the first model() call. The reset must only be registered here, not run: it
      // would enter model() again while its static is still being constructed.
      model_t() {
        restore_defaults();
        core::register_reset(reset_model);
      }

      // Also gives the plain bool fields their first values, so a new field has to be set here or
      // it starts undefined and survives a reset. The constructor calls it without the lock,
      // reset_model with it.
      void restore_defaults() {
        // The console user starts as an administrator with a limited token. By the rules of
        // token_object_t such a token is neither elevated nor in the Administrators group.
        identity = {false, true, true, TokenElevationTypeLimited};
        profile_environment.clear();
        associations.clear();
        new_processes_have_windows = true;
        creations.clear();
        association_queries.clear();
        classes_root_mapped = false;
        current_user_mapped = false;
        shutdown_parameters.reset();
      }
    };

    model_t &model() {
      static model_t state;
      return state;
    }

    // Restores the fields in place, so the mutex and the registration made by the constructor stay
    // as they are.
    void reset_model() {
      auto &state = model();
      std::lock_guard lock {state.mutex};
      state.restore_defaults();
    }
  }  // namespace

  // The fields are copied under one lock, so a caller never sees half of a set_console_user
  // change.
  identity_t identity() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.identity;
  }

  std::vector<std::pair<std::string, std::string>> user_profile_environment() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.profile_environment;
  }

  // Ignores case through the map's ordering. The key is copied into a string because the
  // comparator takes strings only.
  std::optional<std::string> association(std::string_view key) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    auto found = state.associations.find(std::string {key});
    if (found == state.associations.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  bool new_processes_have_windows() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.new_processes_have_windows;
  }

  // Appends, so creations() gives the records in the order they were made.
  void record_creation(creation_t creation) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.creations.push_back(std::move(creation));
  }

  void record_association_query(association_query_t query) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.association_queries.push_back(std::move(query));
  }

  void set_classes_root_mapped(bool mapped) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.classes_root_mapped = mapped;
  }

  void set_current_user_mapped(bool mapped) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.current_user_mapped = mapped;
  }

  bool classes_root_mapped() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.classes_root_mapped;
  }

  void set_running_as_system(bool system) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.identity.running_as_system = system;
  }

  void set_console_session_active(bool active) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.identity.console_session_active = active;
  }

  // Both fields change under one lock, since a token's rights follow from the two together.
  void set_console_user(bool administrator, TOKEN_ELEVATION_TYPE elevation_type) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.identity.administrator = administrator;
    state.identity.elevation_type = elevation_type;
  }

  // Replaces the whole list instead of merging; order and repeated names are kept as given.
  void set_user_profile_environment(std::vector<std::pair<std::string, std::string>> variables) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.profile_environment = std::move(variables);
  }

  // A key that differs only in case replaces the command and keeps its first spelling: ".TXT"
  // followed by ".txt" leaves one entry, ".TXT", with the second command.
  void set_association(std::string key, std::string command) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.associations.insert_or_assign(std::move(key), std::move(command));
  }

  void set_new_processes_have_windows(bool windows) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.new_processes_have_windows = windows;
  }

  // Returns a copy and clears nothing, so a second call shows the same records until the model is
  // reset.
  std::vector<creation_t> creations() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.creations;
  }

  std::vector<association_query_t> association_queries() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.association_queries;
  }

  // Empty until a call has been recorded since the last reset; after that, the latest one.
  std::optional<shutdown_parameters_t> shutdown_parameters() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.shutdown_parameters;
  }

  void record_shutdown_parameters(shutdown_parameters_t parameters) {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    state.shutdown_parameters = parameters;
  }

  // One mapping is enough, so this turns false only when both have been taken back.
  bool predefined_keys_overridden() {
    auto &state = model();
    std::lock_guard lock {state.mutex};
    return state.classes_root_mapped || state.current_user_mapped;
  }
}  // namespace winsim::process
