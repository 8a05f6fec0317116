/**
 * @file src/platform/windows/session/session_monitor.h
 * @brief The session monitor: a hidden window on its own thread that turns
 *        the end of the Windows session into an exit request.
 */
#pragma once

#include <future>
#include <thread>

#include <windows.h>
#include <winuser.h>

#include "src/platform/session.h"

/**
 * @brief The monitor thread and its two one-shot channels, shared with
 *        `main`. Only the thread that started the monitor may stop it.
 */
struct session_monitor_t {
  std::thread thread;
  /** Delivers the monitor window's handle once; null when no window exists. */
  std::future<HWND> window_future;
  /** Completed when the monitor thread has ended, its thread-exit clean-up included. */
  std::future<void> thread_end_future;
  bool started = false;
};

/**
 * @brief Start the monitor thread; the end of the Windows session will run
 *        `on_session_end` on it.
 */
void start_session_monitor(session_monitor_t &monitor, platf::session_end_handler_t on_session_end);

/**
 * @brief Body of the monitor thread: register the class
 *        "LumivaneSessionMonitorClass", create the hidden window, deliver its
 *        handle and run the message loop until the window is destroyed.
 *
 * A failed registration or creation is logged and delivers a null handle.
 */
void session_monitor_thread(std::promise<HWND> window_promise, std::promise<void> thread_end_promise);

/**
 * @brief The monitor window's procedure. WM_ENDSESSION, ending the session
 *        or not, runs the handler given at start (start-up's never returns).
 */
LRESULT CALLBACK session_monitor_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

/**
 * @brief Close the monitor window and end its thread, waiting at most one
 *        second for the window handle and one second for the thread's end;
 *        a thread that misses either is detached.
 */
void stop_session_monitor(session_monitor_t &monitor);
