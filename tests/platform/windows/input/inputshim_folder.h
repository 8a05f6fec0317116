/**
 * @file tests/platform/windows/input/inputshim_folder.h
 * @brief A program folder holding an inputshim.dll (the tests' own or the
 *        real one), and access to what it received.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <windows.h>

#include <winsim/modules.h>
#include <winsim/winuhid.h>

#include "tests/support/temp_folder.h"

namespace test_support {
  using report_t = std::vector<std::uint8_t>;

  /** Where the reports a plug-in received are read: its own test controls, or the substitute's WinUHid devices. */
  enum class report_source_e {
    test_plugin,
    winuhid_model,
  };

  class inputshim_folder_t {
  public:
    /** Copies `plugin` into a fresh folder as "inputshim.dll" and makes that the program's folder. */
    explicit inputshim_folder_t(const std::filesystem::path &plugin, report_source_e source = report_source_e::test_plugin):
        report_source {source} {
      plugin_path = folder.path() / "inputshim.dll";
      std::filesystem::copy_file(plugin, plugin_path);
      winsim::modules::set_program_path(std::u16string {(folder.path() / "lumivane.exe").u16string()});
    }

    /** The plug-in's own test controls; null until the backend has loaded it. */
    template <class Function>
    Function *control(const char *name) const {
      void *library = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (!library) {
        return nullptr;
      }
      auto *function = reinterpret_cast<Function *>(dlsym(library, name));
      dlclose(library);
      return function;
    }

    /** The reports the plug-in received since the last take. */
    std::vector<report_t> take_reports() const {
      if (report_source == report_source_e::winuhid_model) {
        return winsim::winuhid::take_reports();
      }
      auto *take = control<std::size_t(std::uint8_t *, std::size_t)>("test_inputshim_take_reports");
      if (!take) {
        return {};
      }
      std::vector<std::uint8_t> buffer(1 << 20);
      const auto used = take(buffer.data(), buffer.size());
      std::vector<report_t> reports;
      for (std::size_t offset = 0; offset < used;) {
        const auto length = buffer[offset++];
        reports.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
      }
      return reports;
    }

    report_source_e report_source;
    temp_folder_t folder;
    std::filesystem::path plugin_path;
  };
}  // namespace test_support
