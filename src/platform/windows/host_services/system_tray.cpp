/**
 * @file src/platform/windows/host_services/system_tray.cpp
 * @brief The tray thread, the menu actions and the announcements.
 */
#include "src/platform/windows/host_services/system_tray.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <thread>

#include <windows.h>
#include <aclapi.h>
#include <shlwapi.h>
#include <wincon.h>
#include <winuser.h>

#include "src/config/config_load.h"
#include "src/core/logging.h"
#include "src/display/display_device.h"
#include "src/platform/common.h"
#include "src/platform/notify.h"
#include "src/platform/process.h"
#include "src/platform/windows/host_services/tray_window.h"
#include "src/platform/windows/system/misc.h"

namespace system_tray {
  namespace {
    constexpr const char *icon_normal = "assets/web/images/lumivane.ico";
    constexpr const char *icon_locked = "assets/web/images/lumivane-locked.ico";
    constexpr const char *icon_playing = "assets/web/images/lumivane-playing.ico";
    constexpr const char *icon_pausing = "assets/web/images/lumivane-pausing.ico";
    constexpr const char *tooltip_idle = "Vendrakel";

    /** Exit code of a quit from the tray when the host has no console (runs under its service). */
    constexpr int quit_without_console_exit_code = 1115;

    /** How often a stop on the tray thread answers waiting messages while the lock is taken. */
    constexpr std::chrono::milliseconds lock_poll_interval {10};

    void open_client_ui(tray_menu_item_t *);
    void reset_display_config(tray_menu_item_t *);
    void restart_host(tray_menu_item_t *);
    void quit_host(tray_menu_item_t *);

    tray_menu_item_t menu[] = {
      {"벤드라켈 설정 열기", 0, 0, 0, open_client_ui, nullptr, nullptr},
      {"-", 0, 0, 0, nullptr, nullptr, nullptr},
      {"화면 설정 초기화", 0, 0, 0, reset_display_config, nullptr, nullptr},
      {"벤드라켈 다시 시작", 0, 0, 0, restart_host, nullptr, nullptr},
      {"벤드라켈 종료", 0, 0, 0, quit_host, nullptr, nullptr},
      {nullptr, 0, 0, 0, nullptr, nullptr, nullptr},
    };

    const char *const icon_paths[] = {icon_normal, icon_locked, icon_playing, icon_pausing};

    tray_state_t tray {
      icon_normal,
      tooltip_idle,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      menu,
      4,
      icon_paths,
    };

    /** Balloon texts, rewritten by each announcement of their kind; the tray keeps reading them. */
    std::string started_text;
    std::string paused_text;
    std::string stopped_text;

    std::atomic<bool> tray_ready {false};

    /** From the start of the tray thread until it ends; guarded by the tray lock. */
    bool tray_thread_running = false;

    /** A thread that is left running, not ended by force, when the process exits first. */
    struct tray_thread_t: std::thread {
      using std::thread::operator=;

      ~tray_thread_t() {
        if (joinable()) {
          detach();
        }
      }
    };

    /** The tray thread, joined by a stop from another thread once it has left its loop. */
    tray_thread_t tray_thread;

    /** A stop that came while the tray thread was still setting up; guarded by the tray lock. */
    bool stop_pending = false;

    /** Signalled when the tray thread ends, so that a stop can wait for it before the host exits. */
    std::condition_variable tray_thread_ended;

    /** Bound on that wait: the thread only leaves its loop after the window is gone. */
    constexpr std::chrono::seconds tray_end_patience {5};
    std::atomic<std::thread::id> tray_thread_id {};

    /** Serialises the announcements and the stop over the record and the tray's state. */
    std::mutex tray_mutex;

    /**
     * The tray lock for the stop. On the tray thread (a menu action that
     * ends the host) an announcement may hold the lock while it waits for
     * this very thread to answer its message, so the wait answers messages.
     */
    std::unique_lock<std::mutex> lock_for_stop() {
      std::unique_lock lock {tray_mutex, std::defer_lock};
      if (std::this_thread::get_id() != tray_thread_id.load()) {
        lock.lock();
        return lock;
      }
      while (!lock.try_lock()) {
        MSG message;
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
        std::this_thread::sleep_for(lock_poll_interval);
      }
      return lock;
    }

    void open_pin_page() {
      open_web_ui_in_browser("/pin");
    }

    void open_client_ui(tray_menu_item_t *) {
      BOOST_LOG(info) << "Opening UI from system tray";
      const auto env = platf::host_environment();
      const auto *program_files = env.find("ProgramFiles");
      // Elevated, a program found by a relative path could be any program
      // in the host's current folder.
      if (!program_files || PathIsRelativeW(platf::utf8_to_wide(*program_files).c_str())) {
        BOOST_LOG(error) << "Could not open Vendrakel client: %ProgramFiles% is missing or not an absolute path";
        return;
      }
      const auto folder = std::filesystem::u8path(*program_files) / "Vendrakel" / "ClientUI";
      const auto program = (folder / "Vendrakel-Client.exe").u8string();
      const std::string command = "\"" + std::string(program.begin(), program.end()) + "\"";
      std::error_code launch_error;
      auto child = platf::run_command(true, false, command, folder, env, nullptr, launch_error, nullptr);
      if (launch_error) {
        BOOST_LOG(error) << "Could not open Vendrakel client: " << launch_error.message();
        return;
      }
      child.detach();
    }

    void reset_display_config(tray_menu_item_t *) {
      BOOST_LOG(info) << "Resetting display device config from system tray";
      if (!display_device::reset_persistence()) {
        BOOST_LOG(error) << "Could not reset the display device persistence";
      }
    }

    void restart_host(tray_menu_item_t *) {
      BOOST_LOG(info) << "Restarting from system tray";
      platf::restart();
    }

    void quit_host(tray_menu_item_t *) {
      BOOST_LOG(info) << "Quitting from system tray";
      platf::request_exit(GetConsoleWindow() ? 0 : quit_without_console_exit_code, true);
    }

    /** Lets every account wait on the tray thread; false after a warning line. */
    bool allow_everyone_to_wait_on_thread() {
      PACL current_list = nullptr;
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (auto code = GetSecurityInfo(GetCurrentThread(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current_list, nullptr, &descriptor); code != ERROR_SUCCESS) {
        BOOST_LOG(warning) << "GetSecurityInfo() failed: " << code;
        return false;
      }
      SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
      PSID everyone = nullptr;
      if (!AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
        const auto code = GetLastError();
        BOOST_LOG(warning) << "AllocateAndInitializeSid() failed: " << code;
        LocalFree(descriptor);
        return false;
      }
      EXPLICIT_ACCESS_A entry {};
      entry.grfAccessPermissions = SYNCHRONIZE;
      entry.grfAccessMode = GRANT_ACCESS;
      entry.grfInheritance = NO_INHERITANCE;
      entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
      entry.Trustee.ptstrName = static_cast<LPSTR>(everyone);
      PACL new_list = nullptr;
      bool allowed = false;
      if (auto code = SetEntriesInAclA(1, &entry, current_list, &new_list); code != ERROR_SUCCESS) {
        BOOST_LOG(warning) << "SetEntriesInAcl() failed: " << code;
      }
      else if (code = SetSecurityInfo(GetCurrentThread(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, new_list, nullptr); code != ERROR_SUCCESS) {
        BOOST_LOG(warning) << "SetSecurityInfo() failed: " << code;
      }
      else {
        allowed = true;
      }
      FreeSid(everyone);
      LocalFree(new_list);
      LocalFree(descriptor);
      return allowed;
    }

    /** What `create_tray` gives when the host began to end meanwhile. */
    constexpr int stopped_while_starting = 2;

    int create_tray() {
      if (!allow_everyone_to_wait_on_thread()) {
        return 1;
      }
      // The host may start before the user's desktop shell.
      while (!GetShellWindow()) {
        Sleep(1000);
      }
      if (tray_create(&tray) < 0) {
        BOOST_LOG(warning) << "Failed to create system tray";
        return 1;
      }
      std::lock_guard lock {tray_mutex};
      // The host began to end while the tray was being made: it does not stay.
      if (std::exchange(stop_pending, false)) {
        tray_destroy();
        return stopped_while_starting;
      }
      BOOST_LOG(info) << "System tray created";
      tray_ready = true;
      return 0;
    }

    int process_tray_events() {
      if (!tray_ready) {
        BOOST_LOG(error) << "System tray is not initialized";
        return 1;
      }
      return tray_pump(true);
    }

    void tray_thread_main() {
      platf::set_thread_name("system_tray");
      tray_thread_id = std::this_thread::get_id();
      BOOST_LOG(info) << "System tray thread started";
      const int created = create_tray();
      if (created == 0) {
        while (process_tray_events() == 0) {
        }
      }
      if (created == 0 || created == stopped_while_starting) {
        BOOST_LOG(info) << "System tray thread ended";
      }
      else {
        BOOST_LOG(error) << "Failed to initialize tray in thread";
      }
      std::lock_guard lock {tray_mutex};
      tray_thread_running = false;
      stop_pending = false;
      tray_thread_ended.notify_all();
    }

    /** The empty balloon that every announcement shows first, with the icon of what follows. */
    void clear_balloon(const char *icon) {
      tray.icon = icon;
      tray.notification_icon = nullptr;
      tray.notification_text = nullptr;
      tray.notification_title = nullptr;
      tray.notification_cb = nullptr;
      tray_refresh(&tray);
    }

    struct balloon_t {
      const char *icon;
      const char *balloon_icon;
      const char *title;
      const char *text;
      const char *tooltip;
      void (*click)();
    };

    /** The two refreshes of one announcement, under the tray lock; nothing while the tray is not running. */
    void announce(const balloon_t &balloon, std::string *text_storage = nullptr, const std::string &text = {}) {
      std::lock_guard lock {tray_mutex};
      if (!tray_ready) {
        return;
      }
      clear_balloon(balloon.icon);
      if (text_storage) {
        *text_storage = text;
      }
      tray.icon = balloon.icon;
      tray.notification_icon = balloon.balloon_icon;
      tray.notification_title = balloon.title;
      tray.notification_text = text_storage ? text_storage->c_str() : balloon.text;
      tray.tooltip = balloon.tooltip ? balloon.tooltip : tray.notification_text;
      tray.notification_cb = balloon.click;
      tray_refresh(&tray);
    }
  }  // namespace

  int start_tray_thread() {
    std::lock_guard lock {tray_mutex};
    if (tray_thread.joinable() && !tray_thread_running) {
      tray_thread.join();
    }
    try {
      tray_thread = std::thread {tray_thread_main};
      tray_thread_running = true;
    } catch (const std::system_error &e) {
      BOOST_LOG(error) << "Failed to create tray thread: " << e.what();
      return 1;
    }
    BOOST_LOG(info) << "System tray thread initialized successfully";
    return 0;
  }

  int stop_tray() {
    auto lock = lock_for_stop();
    if (tray_ready.exchange(false)) {
      // The close that tray_destroy sends is handled on the tray thread,
      // which may be waiting for this lock to end: it is not held meanwhile.
      lock.unlock();
      tray_destroy();
      lock.lock();
    }
    else if (tray_thread_running) {
      stop_pending = true;
    }
    // From any other thread, wait until the tray thread is gone, so that the
    // host's exit never tears down what it still uses. A thread that does
    // not end in time (no desktop shell yet) is left to the process's end.
    if (std::this_thread::get_id() != tray_thread_id.load() && tray_thread.joinable()) {
      const bool ended = tray_thread_ended.wait_for(lock, tray_end_patience, [] {
        return !tray_thread_running;
      });
      // Another stop may have waited alongside and taken the thread already.
      if (ended && tray_thread.joinable()) {
        tray_thread.join();
      }
      else if (tray_thread.joinable()) {
        tray_thread.detach();
      }
    }
    return 0;
  }
}  // namespace system_tray

namespace platf {
  void notify_pairing_request() {
    system_tray::announce({system_tray::icon_normal, system_tray::icon_locked, "벤드라켈 · 새 연결 요청", "새 기기를 연결하려면 여기를 누르세요.", system_tray::tooltip_idle, system_tray::open_pin_page});
  }

  void notify_stream_started(const std::string &app_name) {
    system_tray::announce({system_tray::icon_playing, system_tray::icon_playing, "벤드라켈 · 화면 공유 시작", nullptr, nullptr, nullptr}, &system_tray::started_text, app_name + " 화면을 공유하고 있습니다.");
  }

  void notify_stream_paused(const std::string &app_name) {
    system_tray::announce({system_tray::icon_pausing, system_tray::icon_pausing, "벤드라켈 · 화면 공유 일시정지", nullptr, nullptr, nullptr}, &system_tray::paused_text, app_name + " 화면 공유가 일시정지되었습니다.");
  }

  void notify_stream_stopped(const std::string &app_name) {
    system_tray::announce({system_tray::icon_normal, system_tray::icon_normal, "벤드라켈 · 화면 공유 종료", nullptr, system_tray::tooltip_idle, nullptr}, &system_tray::stopped_text, app_name + " 화면 공유가 종료되었습니다.");
  }
}  // namespace platf
