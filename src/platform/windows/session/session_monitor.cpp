/**
 * @file src/platform/windows/session/session_monitor.cpp
 * @brief The session monitor's thread, window procedure and stop.
 */
#include "src/platform/windows/session/session_monitor.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>

#include "src/core/logging.h"
#include "src/platform/common.h"

namespace {
  constexpr auto monitor_class_name = "LumivaneSessionMonitorClass";
  constexpr auto monitor_window_title = "Lumivane Session Monitor Window";
  constexpr std::chrono::seconds monitor_wait_limit {1};

  /** What WM_ENDSESSION runs; the window procedure has no other way to reach it. */
  std::atomic<platf::session_end_handler_t> session_end_handler {nullptr};

  // Waits without taking the value, so the caller can still call `get()` on the future afterwards.
  template <class T>
  bool arrives_in_time(const std::future<T> &future) {
    return future.wait_for(monitor_wait_limit) == std::future_status::ready;
  }
}  // namespace

void start_session_monitor(session_monitor_t &monitor, platf::session_end_handler_t on_session_end) {
  // The handler is stored before the thread exists, so the window procedure finds it from its
  // first message on. It is one slot for the process: a second start replaces it.
  session_end_handler = on_session_end;
  std::promise<HWND> window_promise;
  std::promise<void> thread_end_promise;
  // Both futures must be taken before the promises move into the thread.
  monitor.window_future = window_promise.get_future();
  monitor.thread_end_future = thread_end_promise.get_future();
  monitor.thread = std::thread {session_monitor_thread, std::move(window_promise), std::move(thread_end_promise)};
  monitor.started = true;
}

void session_monitor_thread(std::promise<HWND> window_promise, std::promise<void> thread_end_promise) {
  platf::set_thread_name("session_monitor");
  // Arranged before the first possible return, so that a failed registration or creation also
  // completes the future and the stop need not time out.
  thread_end_promise.set_value_at_thread_exit();

  WNDCLASSA window_class {};
  window_class.lpfnWndProc = session_monitor_wnd_proc;
  window_class.lpszClassName = monitor_class_name;
  if (!RegisterClassA(&window_class)) {
    window_promise.set_value(nullptr);
    BOOST_LOG(error) << "Failed to register session monitor window class";
    return;
  }

  // The window must be created on this thread, because its messages go to the creating thread's
  // queue. It has no parent and is a hidden top-level window, not a message-only one, which would
  // not receive WM_ENDSESSION.
  HWND window = CreateWindowExA(
    0, monitor_class_name, monitor_window_title, 0,
    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
    nullptr, nullptr, nullptr, nullptr
  );
  window_promise.set_value(window);
  if (!window) {
    BOOST_LOG(error) << "Failed to create session monitor window";
    return;
  }

  ShowWindow(window, SW_HIDE);
  MSG message;
  // GetMessageA gives 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
}

LRESULT CALLBACK session_monitor_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      // Destroying the window sends WM_DESTROY, which posts WM_QUIT and so ends the message loop.
      // Only the owning thread may destroy a window, hence the stop posts WM_CLOSE instead.
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_ENDSESSION:
      // Whether or not the session really ends: the host goes either way.
      std::cout << "Received WM_ENDSESSION" << std::endl;
      if (auto handler = session_end_handler.load()) {
        handler();
      }
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

// Call it once per start: `get()` uses up the window future. Every path detaches or joins the
// thread, since destroying a joinable std::thread terminates the process.
void stop_session_monitor(session_monitor_t &monitor) {
  if (!arrives_in_time(monitor.window_future)) {
    BOOST_LOG(warning) << "session_monitor_hwnd_future reached timeout";
    monitor.thread.detach();
    return;
  }
  if (HWND window = monitor.window_future.get()) {
    // Posting returns at once, whereas sending would block while the monitor thread is busy in the
    // handler. With a null handle no message is needed, as the thread returns by itself.
    PostMessageA(window, WM_CLOSE, 0, 0);
  }
  if (!arrives_in_time(monitor.thread_end_future)) {
    BOOST_LOG(warning) << "session_monitor_join_thread_future reached timeout";
    monitor.thread.detach();
    return;
  }
  monitor.thread.join();
}

namespace platf {
  namespace {
    /** Stops the session monitor when it goes. */
    class session_monitor_guard_t: public deinit_t {
    public:
      explicit session_monitor_guard_t(session_end_handler_t on_session_end) {
        start_session_monitor(monitor_, on_session_end);
      }

      ~session_monitor_guard_t() override {
        if (monitor_.started) {
          stop_session_monitor(monitor_);
        }
      }

    private:
      session_monitor_t monitor_;
    };
  }  // namespace

  // The caller must keep the returned object for as long as the session is to be watched;
  // destroying it stops the monitor.
  std::unique_ptr<deinit_t> monitor_session_end(session_end_handler_t on_session_end) {
    return std::make_unique<session_monitor_guard_t>(on_session_end);
  }
}  // namespace platf
