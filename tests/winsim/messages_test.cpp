/**
 * @file tests/winsim/messages_test.cpp
 * @brief The window model: classes, windows, message queues and the end of
 *        the session.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>
#include <winuser.h>
#include <winsim/core.h>
#include <winsim/messages.h>

namespace {
  using namespace std::chrono_literals;

  /** Messages one test window's procedure saw, in order. */
  struct message_log_t {
    // The procedure may run on a window_thread_t thread while the test thread reads the log, so
    // both vectors are only to be touched under this lock.
    std::mutex mutex;
    std::vector<UINT> messages;
    // Runs parallel to `messages`: index i in both vectors belongs to the same call. The
    // end-of-session test relies on this when it reads `parameters[3]` for the fourth message.
    std::vector<WPARAM> parameters;

    void add(UINT message, WPARAM wparam) {
      std::lock_guard lock {mutex};
      messages.push_back(message);
      parameters.push_back(wparam);
    }

    // Returns a copy made under the lock, so a caller can compare it at leisure while the
    // procedure goes on adding. Calling this with `mutex` already held would deadlock, as
    // std::mutex is not recursive.
    std::vector<UINT> seen() {
      std::lock_guard lock {mutex};
      return messages;
    }
  };

  // A window procedure gets no pointer to the fixture, so it finds the log through this global. It
  // must be set before the first window is created, because creation already calls the procedure.
  message_log_t *current_log = nullptr;

  // Logs first and acts afterwards, so the order in the log is the order of arrival. WM_CLOSE
  // needs no case of its own: DefWindowProcA answers it by destroying the window, which brings
  // WM_DESTROY back here.
  LRESULT CALLBACK logging_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    current_log->add(message, wparam);
    if (message == WM_DESTROY) {
      // Ends the message loop of the thread that owns the window. The 7 travels as the wParam of
      // WM_QUIT and comes out of window_thread_t::join(), which shows that the loop ended by this
      // path.
      PostQuitMessage(7);
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  // Lets WM_NCCREATE pass to the default procedure and refuses only at WM_CREATE, where -1 makes
  // CreateWindowExA return null. The window exists by then, so WM_DESTROY and WM_NCDESTROY still
  // arrive here.
  LRESULT CALLBACK refusing_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    current_log->add(message, wparam);
    if (message == WM_CREATE) {
      return -1;
    }
    return DefWindowProcA(window, message, wparam, lparam);
  }

  // Gives each test an empty window model and a log of its own. The simulated classes, windows and
  // queues are process-wide, so they are reset on both sides of a test to keep one test's
  // leftovers out of the next.
  class messages_test: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      current_log = &log;
    }

    void TearDown() override {
      // The reset comes before the pointer is cleared, so a procedure called up to that point
      // still has a log to write to.
      winsim::reset_all();
      current_log = nullptr;
    }

    // Returns the class atom, or 0 on failure with the reason in GetLastError(). Fields other than
    // the procedure and the name stay zero.
    static ATOM register_class(const char *name, WNDPROC procedure = logging_procedure) {
      WNDCLASSA window_class {};
      window_class.lpfnWndProc = procedure;
      window_class.lpszClassName = name;
      return RegisterClassA(&window_class);
    }

    // The calling thread becomes the owner of the window, which decides whose queue its messages
    // go to and who may destroy it.
    static HWND create_window(const char *class_name, DWORD style = 0) {
      return CreateWindowExA(0, class_name, "Title", style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    }

    // Only compares handle values against the current list, so it can be asked about a window that
    // has already been destroyed.
    static bool exists(HWND window) {
      for (const auto &info : winsim::messages::windows()) {
        if (info.handle == window) {
          return true;
        }
      }
      return false;
    }

    message_log_t log;
  };

  TEST_F(messages_test, class_names_are_unique_without_regard_to_case) {
    EXPECT_NE(register_class("TestClass"), 0);
    EXPECT_EQ(register_class("TESTCLASS"), 0);
    EXPECT_EQ(GetLastError(), winsim::messages::error_class_already_exists);

    // A class without a name is refused for its parameters, not as a duplicate.
    WNDCLASSA nameless {};
    nameless.lpfnWndProc = logging_procedure;
    EXPECT_EQ(RegisterClassA(&nameless), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The reset also forgets registered classes, so the name that was taken above is free again.
    winsim::reset_all();
    EXPECT_NE(register_class("TestClass"), 0);
  }

  TEST_F(messages_test, creation_runs_the_procedure_and_records_the_window) {
    const auto atom = register_class("TestClass");
    ASSERT_NE(atom, 0);
    // The class is given by its atom instead of its name; the record below must still show the
    // registered name.
    HWND window = CreateWindowExA(0, MAKEINTATOM(atom), "Title", WS_VISIBLE, 1, 2, 3, 4, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // Both messages are in the log as soon as CreateWindowExA returns. They are sent straight to
    // the procedure, so no message loop has to run.
    EXPECT_EQ(log.seen(), (std::vector<UINT> {WM_NCCREATE, WM_CREATE}));

    auto windows = winsim::messages::windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].class_name, "TestClass");
    EXPECT_EQ(windows[0].title, "Title");
    EXPECT_TRUE(windows[0].visible);
    EXPECT_EQ(windows[0].thread_id, GetCurrentThreadId());

    // ShowWindow returns whether the window was visible before the call, not whether it succeeded:
    // the first hide gives TRUE, the second FALSE.
    EXPECT_TRUE(ShowWindow(window, SW_HIDE));
    EXPECT_FALSE(ShowWindow(window, SW_HIDE));
    EXPECT_FALSE(winsim::messages::windows()[0].visible);

    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(log.seen(), (std::vector<UINT> {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(exists(window));
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), winsim::messages::error_invalid_window_handle);
  }

  TEST_F(messages_test, creation_fails_for_unknown_classes_refusals_and_injected_errors) {
    EXPECT_EQ(create_window("NoSuchClass"), nullptr);
    EXPECT_EQ(GetLastError(), winsim::messages::error_cannot_find_window_class);

    ASSERT_NE(register_class("Refusing", refusing_procedure), 0);
    EXPECT_EQ(create_window("Refusing"), nullptr);
    EXPECT_EQ(log.seen(), (std::vector<UINT> {WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));

    ASSERT_NE(register_class("TestClass"), 0);
    // The class is registered and its procedure accepts creation, so the error can only come from
    // the injected failure.
    winsim::fail_next("CreateWindowExA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(create_window("TestClass"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(winsim::messages::windows().empty());

    winsim::fail_next("RegisterClassA", ERROR_ACCESS_DENIED);
    EXPECT_EQ(register_class("Other"), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The injected failure is used up by one call: the same registration succeeds the second time.
    EXPECT_NE(register_class("Other"), 0);
  }

  TEST_F(messages_test, posted_messages_come_in_order_and_quit_comes_last) {
    ASSERT_NE(register_class("TestClass"), 0);
    HWND window = create_window("TestClass");
    ASSERT_TRUE(PostMessageA(window, WM_USER, 1, 0));
    // With a null window the message goes to the calling thread's own queue, so the loop receives
    // it although no procedure does.
    ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 1, 2, 0));
    PostQuitMessage(3);
    // Posted after the quit request yet received before it: WM_QUIT is only handed out once no
    // posted messages are left.
    ASSERT_TRUE(PostMessageA(window, WM_USER + 2, 4, 0));

    MSG message;
    std::vector<UINT> received;
    // GetMessageA returns 0 for WM_QUIT and -1 for an error, so comparing with > 0 stops on both.
    // WM_QUIT never enters `received`, but stays in `message` for the checks after the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      received.push_back(message.message);
      DispatchMessageA(&message);
    }
    EXPECT_EQ(received, (std::vector<UINT> {WM_USER, WM_USER + 1, WM_USER + 2}));
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 3u);
    // The thread message has no window to go to.
    EXPECT_EQ(log.seen(), (std::vector<UINT> {WM_NCCREATE, WM_CREATE, WM_USER, WM_USER + 2}));
    DestroyWindow(window);
  }

  TEST_F(messages_test, posting_to_a_missing_window_fails_and_getmessage_rejects_foreign_windows) {
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_CLOSE, 0, 0));
    EXPECT_EQ(GetLastError(), winsim::messages::error_invalid_window_handle);

    MSG message;
    // The failure is -1 and not 0, which a loop testing only for non-zero would take for a
    // message.
    EXPECT_EQ(GetMessageA(&message, reinterpret_cast<HWND>(0x1234), 0, 0), -1);
    EXPECT_EQ(GetLastError(), winsim::messages::error_invalid_window_handle);
  }

  /** A window on a thread of its own, with the usual message loop, closed by WM_CLOSE. */
  class window_thread_t {
  public:
    // Blocks until the new thread has tried to create its window, so `handle` is final when the
    // constructor returns, null if creation failed. The thread keeps `this`, so the object must
    // stay in place until join() has returned.
    explicit window_thread_t(const char *class_name) {
      std::promise<HWND> created;
      auto window = created.get_future();
      _thread = std::thread {[class_name, created = std::move(created), this]() mutable {
        created.set_value(create_window_here(class_name));
        MSG message;
        while (GetMessageA(&message, nullptr, 0, 0) > 0) {
          DispatchMessageA(&message);
        }
        // Written before the thread ends and read only after joining it, so it needs no lock.
        _quit_code = static_cast<int>(message.wParam);
      }};
      handle = window.get();
    }

    // Has to be called exactly once, after something has made the loop end: it waits without a
    // limit, a second call would throw, and destroying the object with the thread unjoined would
    // end the program.
    int join() {
      _thread.join();
      return _quit_code;
    }

    HWND handle;

  private:
    static HWND create_window_here(const char *class_name) {
      return CreateWindowExA(0, class_name, "Title", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }

    std::thread _thread;
    int _quit_code = -1;
  };

  TEST_F(messages_test, close_posted_from_another_thread_ends_the_windows_loop) {
    ASSERT_NE(register_class("TestClass"), 0);
    window_thread_t owner {"TestClass"};
    ASSERT_NE(owner.handle, nullptr);
    // Only the owning thread may destroy a window. That is why the test posts WM_CLOSE instead,
    // letting the owner's loop dispatch it and destroy the window there.
    EXPECT_FALSE(DestroyWindow(owner.handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    ASSERT_TRUE(PostMessageA(owner.handle, WM_CLOSE, 0, 0));
    EXPECT_EQ(owner.join(), 7);
    EXPECT_EQ(log.seen(), (std::vector<UINT> {WM_NCCREATE, WM_CREATE, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(exists(owner.handle));
  }

  TEST_F(messages_test, end_of_session_reaches_the_procedure_on_the_windows_thread) {
    ASSERT_NE(register_class("TestClass"), 0);
    window_thread_t owner {"TestClass"};
    // The result counts the windows reached, here the one of `owner`. The `false` is passed on as
    // the wParam of WM_ENDSESSION, meaning that the session does not end after all, so the window
    // stays open until WM_CLOSE.
    ASSERT_EQ(winsim::messages::end_session(false), 1u);
    ASSERT_TRUE(PostMessageA(owner.handle, WM_CLOSE, 0, 0));
    owner.join();

    EXPECT_EQ(log.seen(), (std::vector<UINT> {WM_NCCREATE, WM_CREATE, WM_QUERYENDSESSION, WM_ENDSESSION, WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
    std::lock_guard lock {log.mutex};
    EXPECT_EQ(log.parameters[3], static_cast<WPARAM>(FALSE));
  }

  TEST_F(messages_test, a_thread_that_ends_takes_its_windows_along) {
    ASSERT_NE(register_class("TestClass"), 0);
    HWND window = nullptr;
    // The thread ends without calling DestroyWindow, and join() returns only after that, so what
    // follows sees the state left behind by a finished thread.
    std::thread {[&window] {
      window = create_window("TestClass");
    }}.join();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(exists(window));
    EXPECT_EQ(winsim::messages::end_session(true), 0u);
  }
}  // namespace
