/**
 * @file winsim/src/modules/loader.cpp
 * @brief LoadLibrary*, GetProcAddress, FreeLibrary, GetModuleHandle* and
 *        GetModuleFileNameW over simulated modules and dlopen.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dlfcn.h>
#include <unistd.h>

#include "modules/module_names.h"
#include "modules/module_table.h"
#include "strings/utf.h"

#include <errhandlingapi.h>
#include <libloaderapi.h>
#include <winerror.h>

namespace winsim::modules {
  namespace {
    // Modes that map a file without running it; the substitute does not model them.
    constexpr DWORD unmodelled_load_flags =
      DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;
    // The flags that SetDefaultDllDirectories accepts; any other bit makes it fail.
    constexpr DWORD search_flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                   LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

    // The program's own module handle: any distinct address serves.
    const char program_module_marker = 0;

    // This handle is not entered in the table of loaded modules, so functions that take a module
    // handle compare against it before they search there.
    HMODULE program_module() {
      return reinterpret_cast<HMODULE>(const_cast<char *>(&program_module_marker));
    }

    // Lets a failing path set the last error and return in one statement. The second argument
    // fixes the return type.
    template <class Result>
    Result fail(DWORD error, Result result) {
      SetLastError(error);
      return result;
    }

    // Win32 lets callers pass an export's number in place of the name pointer, with a value up to
    // 0xFFFF. Such a value must not be read as a string.
    bool is_ordinal(LPCSTR procedure_name) {
      return reinterpret_cast<std::uintptr_t>(procedure_name) <= 0xFFFF;
    }

    // The error_code overload does not throw; a link that cannot be read gives an empty path.
    std::u16string running_executable_path() {
      std::error_code error;
      auto path = std::filesystem::read_symlink("/proc/self/exe", error);
      return error ? std::u16string {} : strings::to_utf16(path.string());
    }

    // Loads a real library. The loader's lock is not held: dlopen runs the
    // library's initialisers, which may call back into the substitute.
    HMODULE load_real_library(std::string_view utf8_name) {
      auto path = linux_library_path(utf8_name);
      void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!library) {
        // dlopen gives no error code, so the cause is worked out afterwards. Only a name with a
        // slash can be tested, because a bare name is looked up along dlopen's search path. A file
        // that exists but does not load is reported as a bad image.
        auto present = path.find('/') != std::string::npos && access(path.c_str(), F_OK) == 0;
        return fail(present ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND, HMODULE {});
      }
      auto handle = reinterpret_cast<HMODULE>(library);
      auto &table = module_table();
      std::lock_guard lock {table.mutex};
      // dlopen returns the same handle for a library that is already open. A repeated load
      // therefore finds the existing entry, which keeps the names of the first load.
      auto [loaded, inserted] = table.loaded.try_emplace(handle);
      if (inserted) {
        loaded->second.folded_name = fold_module_name(utf8_name);
        loaded->second.file_name = strings::to_utf16(utf8_name);
        loaded->second.library = library;
      }
      // One reference stands for one successful dlopen, and FreeLibrary gives both back together.
      ++loaded->second.references;
      return handle;
    }

    // Records the call, checks its arguments and loads a simulated module
    // when one matches. Returns false when the load must go on as a real one.
    bool load_simulated_module(std::string_view utf8_name, HANDLE file, DWORD flags, HMODULE &result) {
      auto &table = module_table();
      std::lock_guard lock {table.mutex};
      // Recorded before the checks below, so refused loads are in the list too.
      table.load_calls.push_back({std::string {utf8_name}, flags});
      result = nullptr;
      // This flag refers to the folder the library lies in, which only a full path can tell.
      auto needs_full_path = (flags & LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR) && !is_full_path(utf8_name);
      if (file || (flags & unmodelled_load_flags) || needs_full_path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // True means that the call is settled, here with a null result and the error set, so
        // load_library does not go on to dlopen.
        return true;
      }
      if (utf8_name.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return true;
      }
      auto folded = fold_module_name(utf8_name);
      // The first match in the table's order wins when several installed modules fit the name.
      auto installed = std::find_if(table.installed.begin(), table.installed.end(), [&](const auto &module) {
        return module_name_matches(module->folded_name, folded);
      });
      if (installed == table.installed.end()) {
        // No error is set here, since the real loader still has to decide.
        return false;
      }
      result = add_simulated_reference(table, *installed);
      return true;
    }

    HMODULE load_library(LPCSTR utf8_name, HANDLE file, DWORD flags) {
      if (!utf8_name) {
        return fail(ERROR_INVALID_PARAMETER, HMODULE {});
      }
      HMODULE result;
      // Simulated modules come first, so one can take the place of a real library of the same
      // name. The table's lock is released on return, before dlopen runs. result is set before it
      // is read, because a null name has been refused above.
      if (load_simulated_module(utf8_name, file, flags, result)) {
        return result;
      }
      return load_real_library(utf8_name);
    }

    HMODULE find_module_handle(LPCSTR utf8_name) {
      if (!utf8_name) {
        return program_module();
      }
      auto &table = module_table();
      std::lock_guard lock {table.mutex};
      // Only loaded modules count; one that is merely installed is not found. No reference is
      // added, so the handle is good only while an earlier load still holds the module.
      auto loaded = find_loaded(table, fold_module_name(utf8_name));
      return loaded == table.loaded.end() ? fail(ERROR_MOD_NOT_FOUND, HMODULE {}) : loaded->first;
    }

    std::optional<std::u16string> module_file_name(HMODULE module) {
      auto &table = module_table();
      std::lock_guard lock {table.mutex};
      if (!module || module == program_module()) {
        // A path set in the table takes precedence over that of the running executable.
        return table.program_path ? *table.program_path : running_executable_path();
      }
      auto loaded = table.loaded.find(module);
      if (loaded == table.loaded.end()) {
        // An unknown handle gives no value at all, which GetModuleFileNameW tells apart from an
        // empty path.
        return std::nullopt;
      }
      return loaded->second.file_name;
    }

    // Names must match exactly, case included, as with dlsym.
    FARPROC find_simulated_export(const simulated_module_t &module, LPCSTR procedure_name) {
      for (const auto &exported : module.module.exports) {
        if (exported.name == procedure_name) {
          return exported.address;
        }
      }
      return nullptr;
    }
  }  // namespace
}  // namespace winsim::modules

using namespace winsim::modules;

extern "C" HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  // The substitute's ANSI code page is UTF-8.
  return load_library(lpLibFileName, hFile, dwFlags);
}

extern "C" HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  // Tested before the conversion to UTF-8, which needs text to read.
  if (!lpLibFileName) {
    return fail(ERROR_INVALID_PARAMETER, HMODULE {});
  }
  // The temporary string lives until the end of the statement, so the pointer stays valid for the
  // whole load.
  return load_library(winsim::strings::to_utf8(lpLibFileName).c_str(), hFile, dwFlags);
}

extern "C" HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName) {
  return LoadLibraryExA(lpLibFileName, nullptr, 0);
}

extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  return LoadLibraryExW(lpLibFileName, nullptr, 0);
}

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName) {
  return find_module_handle(lpModuleName);
}

extern "C" HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  // Null asks for the program itself and is passed on without conversion.
  if (!lpModuleName) {
    return find_module_handle(nullptr);
  }
  return find_module_handle(winsim::strings::to_utf8(lpModuleName).c_str());
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  // Simulated modules and Linux libraries export by name only.
  if (!hModule || hModule == program_module() || !lpProcName || is_ordinal(lpProcName)) {
    return fail(ERROR_PROC_NOT_FOUND, FARPROC {});
  }
  auto &table = module_table();
  // Held until the address is found, so that a FreeLibrary on another thread cannot remove the
  // entry in the meantime.
  std::lock_guard lock {table.mutex};
  auto loaded = table.loaded.find(hModule);
  if (loaded == table.loaded.end()) {
    return fail(ERROR_MOD_NOT_FOUND, FARPROC {});
  }
  FARPROC address = loaded->second.simulated ? find_simulated_export(*loaded->second.simulated, lpProcName) :
                                               reinterpret_cast<FARPROC>(dlsym(loaded->second.library, lpProcName));
  return address ? address : fail(ERROR_PROC_NOT_FOUND, FARPROC {});
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  // The program's own module is not counted and cannot be unloaded, so this succeeds without any
  // change.
  if (hLibModule == program_module()) {
    return TRUE;
  }
  void *library;
  {
    auto &table = module_table();
    std::lock_guard lock {table.mutex};
    auto loaded = table.loaded.find(hLibModule);
    if (loaded == table.loaded.end()) {
      return fail(ERROR_INVALID_HANDLE, FALSE);
    }
    // Read before the reference is dropped, because the entry may be gone afterwards. The pointer
    // is still needed for dlclose outside the lock.
    library = loaded->second.library;
    drop_reference(table, loaded);
  }
  // Every load of a real library opened it once; its finalisers run unlocked.
  if (library) {
    dlclose(library);
  }
  return TRUE;
}

extern "C" DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  auto file_name = module_file_name(hModule);
  if (!file_name) {
    return fail(ERROR_MOD_NOT_FOUND, DWORD {0});
  }
  if (nSize == 0 || !lpFilename) {
    return fail(ERROR_INSUFFICIENT_BUFFER, DWORD {0});
  }
  // Strictly less, to leave room for the terminator: a path of 10 characters needs an nSize of 11
  // and returns 10.
  if (file_name->size() < nSize) {
    std::copy(file_name->begin(), file_name->end(), lpFilename);
    lpFilename[file_name->size()] = u'\0';
    return static_cast<DWORD>(file_name->size());
  }
  // Too small: Windows writes what fits, terminated, and returns the buffer size.
  std::copy_n(file_name->begin(), nSize - 1, lpFilename);
  // With an nSize of 4, "C:\app" is cut to "C:\" and the terminator, and 4 is returned.
  lpFilename[nSize - 1] = u'\0';
  return fail(ERROR_INSUFFICIENT_BUFFER, nSize);
}

extern "C" BOOL WINAPI SetDefaultDllDirectories(DWORD DirectoryFlags) {
  // At least one flag is required, and a single unknown bit refuses the whole call, leaving the
  // stored value as it was.
  if (DirectoryFlags == 0 || (DirectoryFlags & ~search_flags)) {
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  }
  auto &table = module_table();
  std::lock_guard lock {table.mutex};
  // Replaces the earlier value and does not add to it.
  table.default_dll_directories = DirectoryFlags;
  return TRUE;
}

extern "C" BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
  auto &table = module_table();
  std::lock_guard lock {table.mutex};
  // The handle is recorded without a check that it is loaded, and repeated calls add repeated
  // entries.
  table.thread_library_calls_disabled.push_back(hLibModule);
  return TRUE;
}
