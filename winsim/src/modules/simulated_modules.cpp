/**
 * @file winsim/src/modules/simulated_modules.cpp
 * @brief Test control of the loader (winsim/modules.h).
 */
#include <algorithm>

#include "modules/module_names.h"
#include "modules/module_table.h"

#include <winsim/modules.h>

namespace winsim::modules {
  namespace {
    // Takes an installed module out of later loads and drops the reference a
    // resident module holds for the process. The table's mutex must be held.
    void uninstall(module_table_t &table, std::vector<std::shared_ptr<const simulated_module_t>>::iterator installed) {
      // Lets tests install and remove simulated modules and look at the loader's state. Installing
      // over an old module and removing one both go through a helper that takes it off the
      // installed list and gives back the process's reference if it is resident. The installed
      // list and the loaded map are separate, so a module with other references stays loaded after
      // it is uninstalled.
      if ((*installed)->module.resident) {
        auto loaded = table.loaded.find(simulated_module_handle(**installed));
        // A resident module whose entry is gone has no reference left to drop.
        if (loaded != table.loaded.end()) {
          drop_reference(table, loaded);
        }
      }
      // Comes last because the lines above read the module through this iterator.
      table.installed.erase(installed);
    }

    auto find_installed(module_table_t &table, std::string_view folded) {
      return std::find_if(table.installed.begin(), table.installed.end(), [&](const auto &installed) {
        // Unlike find_loaded, this needs the whole folded name to be equal, so "x.dll" does not
        // find "c:\a\x.dll".
        return installed->folded_name == folded;
      });
    }
  }  // namespace

  void install(module_t module) {
    auto simulated = std::make_shared<simulated_module_t>();
    // The name is read here because the next line moves the module away.
    simulated->folded_name = fold_module_name(module.file_name);
    simulated->module = std::move(module);

    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    auto replaced = find_installed(table, simulated->folded_name);
    // Taking out the earlier module of the same name first keeps folded names unique in the list.
    if (replaced != table.installed.end()) {
      uninstall(table, replaced);
    }
    // Starts a resident module at one reference, which uninstall gives back.
    if (simulated->module.resident) {
      add_simulated_reference(table, simulated);
    }
    table.installed.push_back(std::move(simulated));
  }

  bool remove(std::string_view file_name) {
    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    auto installed = find_installed(table, fold_module_name(file_name));
    if (installed == table.installed.end()) {
      return false;
    }
    uninstall(table, installed);
    return true;
  }

  int reference_count(std::string_view file_name) {
    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    auto loaded = find_loaded(table, fold_module_name(file_name));
    return loaded == table.loaded.end() ? 0 : loaded->second.references;
  }

  void set_program_path(std::u16string path) {
    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    table.program_path = std::move(path);
  }

  DWORD default_dll_directories() {
    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    return table.default_dll_directories;
  }

  std::vector<load_call_t> load_calls() {
    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    return table.load_calls;
  }

  std::vector<HMODULE> thread_library_calls_disabled() {
    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    return table.thread_library_calls_disabled;
  }
}  // namespace winsim::modules
