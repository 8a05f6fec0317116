/**
 * @file winsim/src/modules/module_table.cpp
 * @brief The loader's state and its reference counting.
 */
#include "modules/module_table.h"

#include "core/failures.h"
#include "modules/module_names.h"
#include "strings/utf.h"

namespace winsim::modules {
  namespace {
    /// Uninstalls every simulated module and forgets their loaded references,
    /// the recorded calls, the default directories and the program path.
    /// Real libraries stay loaded.
    void forget_simulated_modules() {
      // Keeps the loaded modules in a map from handle to entry, each with a reference count. The
      // first reference to a simulated module creates its entry, and dropping the last one erases
      // it. Lookups by name walk the map and leave the rule to module_name_matches. The table
      // registers its reset when it is first used; the reset locks the mutex itself, while the
      // functions that change or search entries rely on the caller's lock.
      auto &table = module_table();
      std::lock_guard lock {table.mutex};
      table.installed.clear();
      std::erase_if(table.loaded, [](const auto &loaded) {
        return loaded.second.simulated != nullptr;
      });
      table.program_path.reset();
      table.default_dll_directories = 0;
      table.load_calls.clear();
      table.thread_library_calls_disabled.clear();
    }
  }  // namespace

  module_table_t::module_table_t() {
    core::register_reset(forget_simulated_modules);
  }

  module_table_t &module_table() {
    static module_table_t table;
    return table;
  }

  HMODULE simulated_module_handle(const simulated_module_t &module) {
    // The handle is the object's own address, so it stays unique while a shared_ptr in the table
    // keeps the object alive.
    return reinterpret_cast<HMODULE>(const_cast<simulated_module_t *>(&module));
  }

  HMODULE add_simulated_reference(module_table_t &table, const std::shared_ptr<const simulated_module_t> &module) {
    auto handle = simulated_module_handle(*module);
    // try_emplace leaves an existing entry alone, so a second load only raises the count from 1 to
    // 2.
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
    // After this the caller's iterator is invalid.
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
