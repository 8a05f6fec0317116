/**
 * @file winsim/src/modules/module_table.h
 * @brief The loader's process-wide state: installed simulated modules and
 *        loaded modules with their references.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <winsim/modules.h>

namespace winsim::modules {

  struct simulated_module_t {
    module_t module;
    std::string folded_name;
  };

  struct loaded_module_t {
    std::string folded_name;
    /// What GetModuleFileNameW reports for it.
    std::u16string file_name;
    /// Set for a simulated module; a real one has its dlopen handle instead.
    std::shared_ptr<const simulated_module_t> simulated;
    void *library = nullptr;
    int references = 0;
  };

  struct module_table_t {
    std::mutex mutex;
    std::vector<std::shared_ptr<const simulated_module_t>> installed;
    std::map<HMODULE, loaded_module_t> loaded;
    std::optional<std::u16string> program_path;
    DWORD default_dll_directories = 0;
    std::vector<load_call_t> load_calls;
    std::vector<HMODULE> thread_library_calls_disabled;

    module_table_t();
  };

  /// The one table; lock its mutex for every access.
  module_table_t &module_table();

  /// The handle a simulated module is known by once loaded.
  HMODULE simulated_module_handle(const simulated_module_t &module);

  /// Adds a reference to a simulated module, loading it first if needed.
  /// The table's mutex must be held.
  HMODULE add_simulated_reference(module_table_t &table, const std::shared_ptr<const simulated_module_t> &module);

  /// Drops a reference; returns true when it was the last and the module is
  /// gone. The table's mutex must be held.
  bool drop_reference(module_table_t &table, std::map<HMODULE, loaded_module_t>::iterator loaded);

  /// The loaded module a folded name matches, or end().
  std::map<HMODULE, loaded_module_t>::iterator find_loaded(module_table_t &table, std::string_view folded);

}  // namespace winsim::modules
