/**
 * @file tests/winsim/core_test.cpp
 * @brief Last error, system messages, handles and basic types of the substitute.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>
#include <windows.h>
#include <winsim/core.h>
#include <winsim/net.h>
#include <winsim/process.h>
#include <winsim/registry.h>
#include <winsim/service.h>
#include <winsock2.h>
#include <winreg.h>
#include <winsvc.h>
#include <winuser.h>
#include <shlwapi.h>

#include "winsim/src/core/failures.h"
#include "winsim/src/core/handles.h"

namespace {

  // The two variables start with values the checks don't expect: 1 must become 0 to show that a
  // new thread starts without an error, and 0 must become the code set there. The last check shows
  // that the other thread left this thread's value alone.
  TEST(winsim_last_error, is_kept_per_thread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen_at_thread_start = 1;
    DWORD seen_after_set = 0;
    std::thread other([&] {
      seen_at_thread_start = GetLastError();
      SetLastError(ERROR_INVALID_PARAMETER);
      seen_after_set = GetLastError();
    });
    other.join();
    EXPECT_EQ(0u, seen_at_thread_start);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), seen_after_set);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  }

  // The string is built from the returned length, not from the terminator, so a wrong length shows
  // up in the comparison. A failed call returns 0 and gives an empty string.
  std::string format_system_message(DWORD code, DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS) {
    char buffer[1024] = {};
    auto length = FormatMessageA(flags, nullptr, code, LANG_USER_DEFAULT, buffer, sizeof(buffer), nullptr);
    return {buffer, length};
  }

  TEST(winsim_format_message, gives_the_system_text_with_its_line_break) {
    struct case_t {
      DWORD code;
      const char *text;
    };

    // An HRESULT made from a Win32 code finds the text of that code: 0x80070005 reads like 5.
    // Because the default flags ignore inserts, "%1" stays in the last text as it is.
    const case_t cases[] = {
      {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
      {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
      {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
      {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), "Access is denied.\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.code);
      EXPECT_EQ(c.text, format_system_message(c.code));
    }
  }

  TEST(winsim_format_message, allocates_a_local_block_on_request) {
    LPSTR text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is the address of a pointer, hence
    // the cast, and the size is only a minimum. The caller owns the block and gives it back with
    // LocalFree, which returns null on success.
    auto length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr,
      ERROR_NOT_SUPPORTED,
      LANG_USER_DEFAULT,
      reinterpret_cast<LPSTR>(&text),
      0,
      nullptr
    );
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(std::string {"The request is not supported.\r\n"}, std::string(text, length));
    EXPECT_EQ(nullptr, LocalFree(text));
  }

  TEST(winsim_format_message, failures_set_the_last_error) {
    struct case_t {
      const char *name;
      DWORD code;
      DWORD flags;
      DWORD size;
      DWORD error;
    };

    constexpr DWORD system = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // "Access is denied." and its line break take 19 characters, so a size of 19 has no room for
    // the terminator. The insert case leaves out FORMAT_MESSAGE_IGNORE_INSERTS, so "%1" needs an
    // argument that the null list can't give.
    const case_t cases[] = {
      {"unknown code", 0x12345, system, 1024, ERROR_MR_MID_NOT_FOUND},
      {"buffer without room for the terminator", ERROR_ACCESS_DENIED, system, 19, ERROR_INSUFFICIENT_BUFFER},
      {"inserts without arguments", ERROR_BAD_EXE_FORMAT, FORMAT_MESSAGE_FROM_SYSTEM, 1024, ERROR_INVALID_PARAMETER},
      {"not a system message", ERROR_ACCESS_DENIED, FORMAT_MESSAGE_FROM_STRING, 1024, ERROR_INVALID_PARAMETER},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      char buffer[1024];
      // Cleared for each case, so an error left by the one before can't satisfy the check.
      SetLastError(0);
      EXPECT_EQ(0u, FormatMessageA(c.flags, nullptr, c.code, LANG_USER_DEFAULT, buffer, c.size, nullptr));
      EXPECT_EQ(c.error, GetLastError());
    }
    // Counterpart of the case with size 19: 20 characters are just enough, and the result doesn't
    // count the terminator.
    char exact[20];
    EXPECT_EQ(19u, FormatMessageA(system, nullptr, ERROR_ACCESS_DENIED, 0, exact, sizeof(exact), nullptr));
  }

  TEST(winsim_hresult, macros_follow_windows) {
    EXPECT_TRUE(SUCCEEDED(S_OK));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_FAIL));
    // Zero has to pass through unchanged. With the failure bit and facility added, success would
    // turn into an error.
    EXPECT_EQ(S_OK, HRESULT_FROM_WIN32(ERROR_SUCCESS));
    EXPECT_EQ(E_ACCESSDENIED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(E_INVALIDARG, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, HRESULT_CODE(E_INVALIDARG));
    EXPECT_EQ(FACILITY_WIN32, HRESULT_FACILITY(E_HANDLE));
    EXPECT_EQ(static_cast<HRESULT>(0x80004005), E_FAIL);
  }

  TEST(winsim_types, guids_compare_by_value) {
    const GUID first {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    GUID second = first;
    EXPECT_TRUE(first == second);
    // Only the last of the 16 bytes differs, so a comparison that stops early would still call the
    // two equal.
    second.Data4[7] = 9;
    EXPECT_FALSE(IsEqualGUID(first, second));
  }

  // An object without behaviour of its own, so that the test sees only how handles keep and
  // release objects.
  struct probe_object_t: winsim::core::kernel_object_t {};

  TEST(winsim_handles, close_ends_the_handle_once) {
    auto object = std::make_shared<probe_object_t>();
    // The shared pointer is moved into open_handle() below, so the handle holds the only lasting
    // reference. The weak pointer then tells whether closing really destroyed the object.
    std::weak_ptr<probe_object_t> watch = object;
    // The counts are compared with this value, not with zero, as other handles may be open
    // already.
    auto before = winsim::core::open_handle_count();
    HANDLE handle = winsim::core::open_handle(std::move(object));
    ASSERT_NE(nullptr, handle);
    EXPECT_NE(INVALID_HANDLE_VALUE, handle);
    EXPECT_EQ(before + 1, winsim::core::open_handle_count());
    EXPECT_NE(nullptr, winsim::core::find_handle_as<probe_object_t>(handle));

    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(before, winsim::core::open_handle_count());

    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(CloseHandle(nullptr));
  }

  TEST(winsim_handles, pseudo_handles_close_without_effect) {
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  }

  TEST(winsim_local_memory, zeroed_blocks_and_free) {
    auto block = static_cast<BYTE *>(LocalAlloc(LPTR, 68));
    ASSERT_NE(nullptr, block);
    // LPTR asks for zeroed memory, so each byte is checked, not just the pointer.
    for (int index = 0; index < 68; ++index) {
      ASSERT_EQ(0, block[index]);
    }
    EXPECT_EQ(nullptr, LocalFree(block));
    EXPECT_EQ(nullptr, LocalFree(nullptr));
  }

}  // namespace

namespace {

  TEST(winsim_fail_next, fails_the_named_function_as_often_as_asked) {
    winsim::fail_next("ExampleFunctionW", ERROR_ACCESS_DENIED, 2);
    // Asking for another name returns 0 and must not use up one of the two failures.
    EXPECT_EQ(0u, winsim::core::take_failure("OtherFunctionW"));
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_ACCESS_DENIED), winsim::core::take_failure("ExampleFunctionW"));
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_ACCESS_DENIED), winsim::core::take_failure("ExampleFunctionW"));
    EXPECT_EQ(0u, winsim::core::take_failure("ExampleFunctionW"));
  }

  TEST(winsim_fail_next, zero_error_or_count_cancels_and_a_new_call_replaces) {
    winsim::fail_next("ExampleFunctionW", ERROR_ACCESS_DENIED, 3);
    // The new call replaces the three pending failures instead of adding to them. Without a count
    // it stands for one failure, so the second take_failure() returns 0.
    winsim::fail_next("ExampleFunctionW", ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND), winsim::core::take_failure("ExampleFunctionW"));
    EXPECT_EQ(0u, winsim::core::take_failure("ExampleFunctionW"));

    winsim::fail_next("ExampleFunctionW", ERROR_ACCESS_DENIED, 3);
    winsim::fail_next("ExampleFunctionW", 0);
    EXPECT_EQ(0u, winsim::core::take_failure("ExampleFunctionW"));
    winsim::fail_next("ExampleFunctionW", ERROR_ACCESS_DENIED, 3);
    winsim::fail_next("ExampleFunctionW", ERROR_ACCESS_DENIED, 0);
    EXPECT_EQ(0u, winsim::core::take_failure("ExampleFunctionW"));
  }

  int example_model_resets = 0;

  void reset_example_model() {
    ++example_model_resets;
  }

  TEST(winsim_reset_all, cancels_pending_failures_and_resets_each_model_once) {
    winsim::core::register_reset(reset_example_model);
    // Registering the same function twice must still give a single reset, which the count of 1
    // below proves.
    winsim::core::register_reset(reset_example_model);
    winsim::fail_next("ExampleFunctionW", ERROR_ACCESS_DENIED, 5);
    // Set to zero after registration, so that only calls made by reset_all() are counted.
    example_model_resets = 0;

    winsim::reset_all();

    EXPECT_EQ(0u, winsim::core::take_failure("ExampleFunctionW"));
    EXPECT_EQ(1, example_model_resets);
  }

}  // namespace

namespace {

  // Starts and ends Winsock around the query, as GetHostNameW fails without a successful
  // WSAStartup.
  std::u16string host_name() {
    WSADATA winsock {};
    WSAStartup(MAKEWORD(2, 2), &winsock);
    WCHAR name[256] = {};
    GetHostNameW(name, 256);
    WSACleanup();
    return name;
  }

  // Passes no data buffer and asks only for the size, so success means that the value exists,
  // whatever its type.
  bool registry_value_exists() {
    DWORD size = 0;
    return RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Example", u"Level", RRF_RT_ANY, nullptr, nullptr, &size) == ERROR_SUCCESS;
  }

  bool service_exists() {
    auto manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    auto service = OpenServiceA(manager, "Example", SERVICE_QUERY_STATUS);
    if (service) {
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return service != nullptr;
  }

  // Returns 0 while a class of that name is registered. A second success after the reset therefore
  // proves that the first registration is gone.
  ATOM register_example_class() {
    WNDCLASSA window_class {};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = "ExampleClass";
    return RegisterClassA(&window_class);
  }

  TEST(winsim_reset_all, puts_each_model_back_to_its_default_scene) {
    const auto machine_name = host_name();
    winsim::net::set_host_name("studio");
    winsim::registry::set_dword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Example", "Level", 1);
    winsim::service::install("Example", {});
    winsim::process::set_association(".example", "viewer.exe %1");
    // These checks prove that the scene really changed. Without them the checks after the reset
    // could pass on a setup that did nothing.
    ASSERT_NE(0, register_example_class());
    ASSERT_EQ(u"studio", host_name());
    ASSERT_TRUE(registry_value_exists());
    ASSERT_TRUE(service_exists());

    winsim::reset_all();

    // Checked before registry_value_exists(), which reads a value itself and could raise the
    // count.
    EXPECT_EQ(0, winsim::registry::get_value_calls()) << "the call count starts again";
    EXPECT_FALSE(registry_value_exists());
    EXPECT_EQ(machine_name, host_name());
    EXPECT_FALSE(service_exists());
    WCHAR command[64];
    DWORD length = 64;
    EXPECT_TRUE(FAILED(AssocQueryStringW(0, ASSOCSTR_COMMAND, u".example", u"open", command, &length)));
    EXPECT_NE(0, register_example_class()) << "the class is forgotten";
  }

}  // namespace
