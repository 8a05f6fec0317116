/**
 * @file tests/winsim/modules_test.cpp
 * @brief Module loading over dlopen and simulated modules.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>
#include <winsim/core.h>
#include <winsim/modules.h>
#include <winsock2.h>

namespace {
  using answer_t = int (*)();

  // The value 7 lets a test tell that the address it got from GetProcAddress is the installed
  // function.
  int simulated_create_instance() {
    return 7;
  }

  int simulated_query_interface() {
    return 8;
  }

  // Copies each char into one UTF-16 unit without decoding, so a multi-byte UTF-8 character would
  // come out as several wrong units.
  std::u16string widen(const std::string &text) {
    return std::u16string(text.begin(), text.end());  // ASCII paths only
  }

  std::string backslashed(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

  // Resets the process-wide module state around each test. The temporary folder is created only
  // for tests that ask for it through temp_folder().
  class winsim_modules: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
      // For a test that never used the folder the path is still empty, and removing an empty path
      // does nothing.
      std::filesystem::remove_all(temp_folder_);
    }

    // Creates the folder on the first call and returns the same path afterwards. The process id in
    // the name keeps test programs running at the same time out of each other's folder.
    std::filesystem::path temp_folder() {
      if (temp_folder_.empty()) {
        temp_folder_ = std::filesystem::temp_directory_path() / ("winsim-modules-" + std::to_string(getpid()));
        std::filesystem::create_directories(temp_folder_);
      }
      return temp_folder_;
    }

    std::filesystem::path temp_folder_;
  };

  TEST_F(winsim_modules, real_library_loads_by_either_separator) {
    const std::string plugin = WINSIM_TEST_PLUGIN;
    // The same file is loaded once with slashes and once with backslashes. Each round frees its
    // module again, so the count after the loop must be back at 0.
    for (const auto &path : {plugin, backslashed(plugin)}) {
      SCOPED_TRACE(path);
      HMODULE module = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
      ASSERT_NE(nullptr, module) << GetLastError();
      auto answer = reinterpret_cast<answer_t>(GetProcAddress(module, "winsim_test_plugin_answer"));
      ASSERT_NE(nullptr, answer);
      EXPECT_EQ(42, answer());

      // Clearing the last error first makes sure that the code checked below was set by this call
      // and is not left over from an earlier one.
      SetLastError(0);
      EXPECT_EQ(nullptr, GetProcAddress(module, "VkWinUHidOpen"));
      EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());

      WCHAR file_name[MAX_PATH];
      auto length = GetModuleFileNameW(module, file_name, MAX_PATH);
      // The name comes back exactly as it was passed to the load, separators included. The length
      // leaves out the terminator, so it can size the string directly.
      EXPECT_EQ(widen(path), std::u16string(file_name, length));
      EXPECT_TRUE(FreeLibrary(module));
    }
    EXPECT_EQ(0, winsim::modules::reference_count(plugin));
  }

  TEST_F(winsim_modules, a_loaded_plugin_shares_the_substitute_with_the_host) {
    HMODULE module = LoadLibraryExW(widen(WINSIM_TEST_PLUGIN).c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, module) << GetLastError();
    auto set_last_error = reinterpret_cast<void (*)(DWORD)>(GetProcAddress(module, "winsim_test_plugin_set_last_error"));
    auto read_host_name = reinterpret_cast<int (*)()>(GetProcAddress(module, "winsim_test_plugin_read_host_name"));
    ASSERT_NE(nullptr, set_last_error);
    ASSERT_NE(nullptr, read_host_name);

    // The plugin sets the error and the host reads it. This only works when both use one copy of
    // the substitute, not one linked into each.
    set_last_error(ERROR_ACCESS_DENIED);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError()) << "one last error";

    WSADATA winsock {};
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &winsock));
    // Armed by the host but used up by the plugin's call, so the first read fails and the next one
    // succeeds.
    winsim::fail_next("GetHostNameW", WSAENETDOWN);
    EXPECT_EQ(SOCKET_ERROR, read_host_name()) << "one table of injected failures";
    EXPECT_EQ(WSAENETDOWN, WSAGetLastError());
    EXPECT_EQ(0, read_host_name());
    // Ends the host's only start of Windows Sockets. The plugin's next read fails because it
    // depends on that same count.
    EXPECT_EQ(0, WSACleanup());
    EXPECT_EQ(SOCKET_ERROR, read_host_name()) << "one count of Windows Sockets uses";
    EXPECT_TRUE(FreeLibrary(module));
  }

  TEST_F(winsim_modules, missing_or_unloadable_files_fail_as_on_windows) {
    auto not_a_library = temp_folder() / "inputshim.dll";
    // The temporary stream is destroyed at the end of the statement, which writes and closes the
    // file before anything tries to load it.
    std::ofstream {not_a_library} << "not a library";

    struct case_t {
      const char *name;
      std::string path;
      DWORD error;
    };

    // A file that is absent and a file that is present but no library give different errors. The
    // empty name counts as a module that is not found, not as a bad parameter.
    const case_t cases[] = {
      {"missing file", (temp_folder() / "absent.dll").string(), ERROR_MOD_NOT_FOUND},
      {"missing bare name", "nvEncodeAPI64.dll", ERROR_MOD_NOT_FOUND},
      {"not a library", not_a_library.string(), ERROR_BAD_EXE_FORMAT},
      {"empty name", "", ERROR_MOD_NOT_FOUND},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SetLastError(0);
      EXPECT_EQ(nullptr, LoadLibraryExA(c.path.c_str(), nullptr, 0));
      EXPECT_EQ(c.error, GetLastError());
    }
  }

  TEST_F(winsim_modules, simulated_module_is_found_by_name_and_counted) {
    winsim::modules::install({"nvEncodeAPI64.dll", {{"NvEncodeAPICreateInstance", &simulated_create_instance}}});

    // Two loads under different spellings give one handle and a count of 2, so it takes two
    // FreeLibrary calls to unload the module.
    HMODULE first = LoadLibraryExA("nvEncodeAPI64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, first);
    // Windows compares names without case and adds ".dll" to a name without an extension.
    HMODULE second = LoadLibraryW(u"C:\\Windows\\System32\\NVENCODEAPI64");
    EXPECT_EQ(first, second);
    EXPECT_EQ(2, winsim::modules::reference_count("nvencodeapi64.dll"));

    auto create = reinterpret_cast<answer_t>(GetProcAddress(first, "NvEncodeAPICreateInstance"));
    ASSERT_NE(nullptr, create);
    EXPECT_EQ(7, create());
    SetLastError(0);
    // Unlike module names, export names are compared with case.
    EXPECT_EQ(nullptr, GetProcAddress(first, "nvencodeapicreateinstance"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());
    SetLastError(0);
    // Windows takes a name pointer with such a small value as an ordinal number, not as an
    // address. It must not be read as a string; here the lookup fails like that of an unknown
    // name.
    EXPECT_EQ(nullptr, GetProcAddress(first, reinterpret_cast<LPCSTR>(1)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), GetLastError());

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(0, winsim::modules::reference_count("nvEncodeAPI64.dll"));
    SetLastError(0);
    // Both counted uses are gone, so the handle no longer names a module. FreeLibrary reports an
    // invalid handle for it, while GetProcAddress below reports a missing module.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    SetLastError(0);
    EXPECT_EQ(nullptr, GetProcAddress(first, "NvEncodeAPICreateInstance"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

    // Only the two loads are listed, in call order; the lookups and frees in between leave no
    // entry. LoadLibraryW takes no flags, so its entry shows 0.
    auto calls = winsim::modules::load_calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("nvEncodeAPI64.dll", calls[0].file_name);
    EXPECT_EQ(static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32), calls[0].flags);
    EXPECT_EQ(0u, calls[1].flags);
  }

  TEST_F(winsim_modules, removed_module_no_longer_loads_but_loaded_handles_stay_valid) {
    winsim::modules::install({"nvapi64.dll", {{"nvapi_QueryInterface", &simulated_query_interface}}});
    HMODULE module = LoadLibraryExA("nvapi64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(nullptr, module);

    // Removal ignores case as loading does. The second call returns false because the name is
    // already gone.
    EXPECT_TRUE(winsim::modules::remove("NVAPI64.DLL"));
    EXPECT_FALSE(winsim::modules::remove("nvapi64.dll"));
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryExA("nvapi64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

    // Removal only stops new loads. The handle obtained before it keeps its exports and still has
    // to be freed.
    EXPECT_NE(nullptr, GetProcAddress(module, "nvapi_QueryInterface"));
    EXPECT_TRUE(FreeLibrary(module));
  }

  TEST_F(winsim_modules, full_path_module_loads_only_from_that_folder) {
    // Installed with a full path, the module answers to that path only, not to the same file name
    // in another folder.
    winsim::modules::install({"C:\\Apps\\Host\\inputshim.dll", {{"VkWinUHidOpen", &simulated_create_instance}}});
    constexpr DWORD load_dir_and_system = LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;

    HMODULE module = LoadLibraryExW(u"c:\\apps\\host\\InputShim.dll", nullptr, load_dir_and_system);
    ASSERT_NE(nullptr, module);
    WCHAR file_name[MAX_PATH];
    auto length = GetModuleFileNameW(module, file_name, MAX_PATH);
    // For a simulated module the name is reported as installed, not in the mixed case used for the
    // load.
    EXPECT_EQ(u"C:\\Apps\\Host\\inputshim.dll", std::u16string(file_name, length));
    EXPECT_TRUE(FreeLibrary(module));

    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryExW(u"D:\\Other\\inputshim.dll", nullptr, load_dir_and_system));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

    // The library's own folder can only be searched when its full path is given.
    SetLastError(0);
    EXPECT_EQ(nullptr, LoadLibraryExW(u"inputshim.dll", nullptr, load_dir_and_system));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    SetLastError(0);
    // The path is right and loaded before, so the refusal comes from the flag alone.
    EXPECT_EQ(nullptr, LoadLibraryExW(u"C:\\Apps\\Host\\inputshim.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  }

  TEST_F(winsim_modules, resident_module_is_found_without_loading) {
    // The final `true` makes the module resident: it counts as loaded from the start, with a count
    // of 1, so GetModuleHandle finds it without a load.
    winsim::modules::install({"user32.dll", {{"InitializeTouchInjection", &simulated_create_instance}}, true});
    HMODULE user32 = GetModuleHandleA("USER32");
    ASSERT_NE(nullptr, user32);
    EXPECT_NE(nullptr, GetProcAddress(user32, "InitializeTouchInjection"));
    EXPECT_EQ(1, winsim::modules::reference_count("user32.dll"));

    SetLastError(0);
    EXPECT_EQ(nullptr, GetModuleHandleW(u"GDI32"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());

    // For a resident module removal also ends the lookup by name.
    winsim::modules::remove("user32.dll");
    EXPECT_EQ(nullptr, GetModuleHandleA("user32.dll"));
  }

  TEST_F(winsim_modules, program_path_is_the_executable_or_the_one_set) {
    WCHAR path[MAX_PATH];
    auto length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // Without a set path the name is that of the running test program, which Linux gives as the
    // target of /proc/self/exe.
    EXPECT_EQ(widen(std::filesystem::read_symlink("/proc/self/exe").string()), std::u16string(path, length));
    // The handle of the program itself and a null handle must lead to the same name.
    EXPECT_EQ(length, GetModuleFileNameW(GetModuleHandleW(nullptr), path, MAX_PATH));

    winsim::modules::set_program_path(u"C:\\Apps\\Host\\host.exe");
    length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    EXPECT_EQ(u"C:\\Apps\\Host\\host.exe", std::u16string(path, length));

    // A short buffer gets what fits, terminated; the result is the buffer size.
    WCHAR short_buffer[8];
    SetLastError(0);
    // Eight units hold the seven characters of C:\Apps and the terminator. A result equal to the
    // buffer size is how a caller notices the cut, since a complete name returns a smaller number.
    EXPECT_EQ(8u, GetModuleFileNameW(nullptr, short_buffer, 8));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(u"C:\\Apps", std::u16string(short_buffer));

    SetLastError(0);
    // Its address is a real pointer that belongs to no module, so the lookup has to compare
    // handles, not just test for null.
    int not_a_module;
    EXPECT_EQ(0u, GetModuleFileNameW(reinterpret_cast<HMODULE>(&not_a_module), path, MAX_PATH));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), GetLastError());
  }

  TEST_F(winsim_modules, default_dll_directories_are_recorded) {
    EXPECT_EQ(0u, winsim::modules::default_dll_directories());
    EXPECT_TRUE(SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR));
    // The two flags are 0x800 and 0x200, together 0xA00.
    EXPECT_EQ(static_cast<DWORD>(0xA00), winsim::modules::default_dll_directories());

    SetLastError(0);
    EXPECT_FALSE(SetDefaultDllDirectories(LOAD_LIBRARY_AS_DATAFILE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    // A refused call leaves the earlier setting in place.
    EXPECT_EQ(static_cast<DWORD>(0xA00), winsim::modules::default_dll_directories());
  }

}  // namespace
