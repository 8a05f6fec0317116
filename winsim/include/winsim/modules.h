/**
 * @file winsim/include/winsim/modules.h
 * @brief Test control of module loading: simulated modules, the program's
 *        path and what the loader was asked.
 *
 * A simulated module stands for a Windows library that has no Linux
 * counterpart (a driver's runtime, a system DLL): LoadLibraryEx* finds it by
 * name and GetProcAddress returns the functions installed with it. All
 * functions here are safe to call from any thread.
 *
 * `winsim::reset_all` uninstalls every simulated module and forgets their
 * loaded references, the recorded calls (loads, DisableThreadLibraryCalls),
 * the default directories and the program path (GetModuleFileNameW reports
 * the running executable again).
 * Real libraries stay loaded.
 */
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>

namespace winsim::modules {

  /// One named export of a simulated module.
  struct export_t {
    template <class Function>
    export_t(std::string export_name, Function *function):
        name {std::move(export_name)},
        address {reinterpret_cast<FARPROC>(function)} {
    }

    std::string name;
    FARPROC address;
  };

  struct module_t {
    /// UTF-8 file name: a bare name ("nvEncodeAPI64.dll") is found in any
    /// folder, a full path ("C:\\Apps\\inputshim.dll") only by that path.
    /// Matched without regard to ASCII case; ".dll" is added when the name
    /// has no extension.
    std::string file_name;
    std::vector<export_t> exports;
    /// Already loaded in the process, as user32.dll is: GetModuleHandle finds
    /// it without a LoadLibrary, and the process holds one reference.
    bool resident = false;
  };

  /// Installs a module; it replaces an installed one of the same name for
  /// later loads (handles already given out keep the old one).
  void install(module_t module);

  /// Removes an installed module from later loads; loaded references stay
  /// valid, as a loaded library outlives its deleted file. Returns false when
  /// no such module was installed.
  bool remove(std::string_view file_name);

  /// References held on the loaded module of that name (simulated or real,
  /// matched as LoadLibrary matches), 0 when it is not loaded.
  int reference_count(std::string_view file_name);

  /// Sets the path GetModuleFileNameW reports for the program (NULL module),
  /// for example L"C:\\Apps\\Host\\host.exe" or a folder of the test's own.
  void set_program_path(std::u16string path);

  /// Flags of the last successful SetDefaultDllDirectories; 0 before any.
  DWORD default_dll_directories();

  /// One LoadLibrary* call as the loader received it.
  struct load_call_t {
    std::string file_name;  ///< UTF-8, as passed
    DWORD flags;
  };

  /// Every LoadLibrary* call since the last `winsim::reset_all`, successful
  /// or not.
  std::vector<load_call_t> load_calls();

  /// The module handles given to DisableThreadLibraryCalls since the last
  /// `winsim::reset_all`, in order.
  std::vector<HMODULE> thread_library_calls_disabled();

}  // namespace winsim::modules
