/**
 * @file winsim/src/modules/module_table.cpp
 * @brief The loader's state and its reference counting.
 */
#include "modules/module_table.h"

#include "modules/module_names.h"
#include "strings/utf.h"

namespace winsim::modules {
  module_table_t &module_table() {
    static module_table_t table;
    return table;
  }

  HMODULE simulated_module_handle(const simulated_module_t &module) {
    return reinterpret_cast<HMODULE>(const_cast<simulated_module_t *>(&module));
  }

  HMODULE add_simulated_reference(module_table_t &table, const std::shared_ptr<const simulated_module_t> &module) {
    auto handle = simulated_module_handle(*module);
    auto [loaded, inserted] = table.loaded.try_emplace(handle);
    if (inserted) {
      loaded->second.folded_name = module->folded_name;
      loaded->second.file_name = strings::to_utf16(module->module.file_name);
      loaded->second.simulated = module;
    }
    ++loaded->second.references;
    return handle;
  }

  bool drop_reference(module_table_t &table, std::map<HMODULE, loaded_module_t>::iterator loaded) {
    if (--loaded->second.references > 0) {
      return false;
    }
    table.loaded.erase(loaded);
    return true;
  }

  std::map<HMODULE, loaded_module_t>::iterator find_loaded(module_table_t &table, std::string_view folded) {
    for (auto loaded = table.loaded.begin(); loaded != table.loaded.end(); ++loaded) {
      if (module_name_matches(loaded->second.folded_name, folded)) {
        return loaded;
      }
    }
    return table.loaded.end();
  }
}  // namespace winsim::modules
