/**
 * @file src/startup/startup.cpp
 * @brief The start-up and shutdown sequence.
 *
 * Every start below holds what it started in a local whose destruction
 * undoes it, so returning from any step releases what was started so far in
 * reverse order. A subsystem joins the sequence with one line at its step.
 */
#include "src/startup/startup.h"

#include <clocale>
#include <codecvt>
#include <cstdint>
#include <csignal>
#include <exception>
#include <future>
#include <locale>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <windows.h>

#include "display_library/windows/win_api_layer.h"
#include "display_library/windows/win_display_device.h"
#include "src/config/config.h"
#include "src/config/config_load.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/core/version.h"
#include "src/display/display_device.h"
#include "src/display/display_logging.h"
#include "src/fec/fec.h"
#include "src/gamestream/httpshared.h"
#include "src/gamestream/service.h"
#include "src/input/input.h"
#include "src/net/upnp.h"
#include "src/platform/common.h"
#include "src/platform/deinit.h"
#include "src/platform/notify.h"
#include "src/platform/service.h"
#include "src/platform/session.h"
#include "src/platform/signals.h"
#include "src/platform/windows/host_services/nvprefs_interface.h"
#include "src/platform/windows/host_services/system_tray.h"
#include "src/platform/windows/net/publish.h"
#include "src/process/process.h"
#include "src/startup/commands.h"
#include "src/startup/entry_handler.h"
#include "src/stream/rtsp.h"
#include "src/video/detached_teardown.h"
#include "src/video/ffmpeg_logging.h"
#include "src/video/video.h"
#include "src/webui/confighttp.h"

void log_publisher_info() {
  BOOST_LOG(info) << "Package Publisher: " << "Vendrakel";
  BOOST_LOG(info) << "Publisher Website: " << "";
  BOOST_LOG(info) << "Get support: " << "about:blank";
}

namespace startup {
  namespace {
    /** The "C" locale, with conversion between UTF-8 and wide characters for streams. */
    void use_c_locale_with_utf8_streams() {
      std::setlocale(LC_ALL, "C");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      // The standard deprecates this facet without offering a replacement.
      std::locale::global(std::locale(std::locale(), new std::codecvt_utf8<wchar_t, 0x10FFFF>));
#pragma GCC diagnostic pop
    }

    /**
     * The log guard, with FFmpeg and the display library writing to the log
     * too; empty, after an error line, when logging could not start.
     *
     * A run of a command logs to the console only: the log file belongs to
     * the host, which may be running now, and opening it would empty it.
     */
    std::unique_ptr<logging::log_guard_t> start_logging(bool runs_command) {
      logging::setup_ffmpeg_logging(config::general.min_log_level);
      logging::setup_quorvant_logging(config::general.min_log_level);
      // No file opens under an empty path, so the console gets every line alone.
      const std::string no_log_file;
      try {
        return logging::start_logging(config::general.min_log_level, runs_command ? no_log_file : config::general.log_path);
      } catch (const std::exception &) {
        BOOST_LOG(error) << "Logging failed to initialize";
        return nullptr;
      }
    }

    /**
     * Empties the signal-number table when it goes, waiting for running
     * handlers, so that no handler outlives the objects it refers to.
     */
    class signal_handlers_guard_t {
    public:
      signal_handlers_guard_t() = default;
      signal_handlers_guard_t(const signal_handlers_guard_t &) = delete;
      signal_handlers_guard_t &operator=(const signal_handlers_guard_t &) = delete;

      ~signal_handlers_guard_t() {
        clear_signal_handlers();
      }
    };

    /** SIGINT and SIGTERM to their handlers, then the console's close event. */
    void install_handlers(const shutdown_targets_t &targets) {
      add_signal_handler(SIGINT, [targets] {
        on_interrupt(targets);
      });
      platf::route_signal(SIGINT, on_signal);
      add_signal_handler(SIGTERM, [targets] {
        on_terminate(targets);
      });
      platf::route_signal(SIGTERM, on_signal);
      platf::route_console_close(on_console_close);
    }

    /** GeForce Experience's own streaming takes the default ports; other ports never look. */
    void warn_when_gamestream_enabled() {
      constexpr std::uint16_t gamestream_default_port = 47989;
      if (config::general.port != gamestream_default_port || !platf::gfe_streaming_enabled()) {
        return;
      }
      BOOST_LOG(fatal) << "GameStream is still enabled in GeForce Experience! This *will* cause streaming problems with Lumivane!";
      BOOST_LOG(fatal) << "Disable GameStream on the SHIELD tab in GeForce Experience or change the Port setting on the Advanced tab in the Lumivane Web UI.";
    }

    /**
     * A start function run on a thread of its own, whose guard is released
     * once the task has ended. Destroy it only after "shutdown" is raised and
     * the services are joined: the UPnP guard waits for its thread, which
     * ends on "shutdown". An exception of the task stays with the task.
     */
    class start_task_t {
    public:
      explicit start_task_t(std::unique_ptr<platf::deinit_t> (*start)()):
          _task {std::async(std::launch::async, [this, start] {
            _guard = start();
          })} {
      }

      start_task_t(const start_task_t &) = delete;
      start_task_t &operator=(const start_task_t &) = delete;

      ~start_task_t() {
        _task.wait();
        _guard.reset();
      }

    private:
      std::unique_ptr<platf::deinit_t> _guard;
      std::future<void> _task;
    };

    /** Applies what an earlier run left in the undo file, then the host's profile settings. */
    void tune_nvidia_profiles() {
      auto &profiles = nvprefs::host_profile_manager();
      if (!profiles.load()) {
        return;
      }
      profiles.restore_and_remove_undo_file();
      profiles.tune_application_profile();
      profiles.tune_global_profile();
      profiles.unload();
    }

    /** Puts the base profile back when this run changed it. */
    void revert_nvidia_base_profile() {
      auto &profiles = nvprefs::host_profile_manager();
      if (profiles.holds_undo_file() && profiles.load()) {
        profiles.revert_global_profile();
        profiles.unload();
      }
    }

    /** What the display configuration switches: the displays, through the Windows display APIs. */
    std::shared_ptr<display_device::WinDisplayDeviceInterface> make_display_backend() {
      return std::make_shared<display_device::WinDisplayDevice>(std::make_shared<display_device::WinApiLayer>());
    }

    void join_all(std::vector<std::thread> &threads) {
      for (auto &thread : threads) {
        thread.join();
      }
    }
  }  // namespace

  void on_app_ended(const std::string &app_name) {
    platf::notify_stream_stopped(app_name);
    // The revert runs later, after whatever the ending thread does next: a
    // launch that found the application ended configures the display for
    // its own session first, and that configuration stands.
    const auto configures_so_far = display_device::configure_count();
    proc::app_end_pool.push([configures_so_far] {
      display_device::revert_configuration_unless_configured_since(configures_so_far);
    });
  }

  std::vector<service_main_t> host_services() {
    return {nvhttp::start, confighttp::start, rtsp_stream::start};
  }

  int run(int argc, char *argv[], const std::vector<service_main_t> &services) {
    // First of all, so that every thread started later leaves the signals to it.
    auto signal_delivery = platf::start_signal_delivery();

    platf::restrict_dll_search();
    use_c_locale_with_utf8_streams();
    mail::hub = std::make_shared<safe::mail_raw_t>();

    // Usage printed, shortcut handled or configuration unusable: the
    // program's documented exit code for all three is 0.
    if (config::load(argc, argv) != 0) {
      return 0;
    }

    const bool runs_command = !config::general.command.name.empty();
    auto log_guard = start_logging(runs_command);
    BOOST_LOG(info) << version::product_name << " version: " << version::version_text << " commit: " << version::commit_text;
    log_publisher_info();
    config::log_vars(config::file_vars, false);
    config::file_vars.clear();

    if (runs_command) {
      return cmd::run(argv[0], config::general.command);
    }

    tune_nvidia_profiles();
    // Released by a signal handler or, last before the log, by this function.
    auto display_device_guard = display_device::init(platf::config_dir() / "display_device.state", config::video, make_display_backend());
    if (!display_device_guard) {
      BOOST_LOG(error) << "Display device session failed to initialize";
    }
    auto display_guard = std::make_shared<display_guard_holder_t>(std::move(display_device_guard));
    platf::set_shutdown_order();

    // Declared after every object the handlers refer to, so that they are
    // disarmed before any of those goes.
    signal_handlers_guard_t signal_handlers_guard;
    auto session_monitor = platf::monitor_session_end(on_session_end);
    task_pool.start(1, platf::set_thread_name);
    auto shutdown_event = mail::hub->event<bool>("shutdown");
    install_handlers(shutdown_targets_t {shutdown_event, display_guard});
    platf::set_exit_request(run_state::request_exit);

    proc::launcher.set_app_ended_hook(on_app_ended);
    proc::refresh(config::stream.file_apps);
    auto platform_guard = platf::init();
    if (!platform_guard) {
      BOOST_LOG(error) << "Platform failed to initialize";
    }
    auto proc_guard = proc::init();
    if (!proc_guard) {
      BOOST_LOG(error) << "Proc failed to initialize";
    }
    fec_select_impl();
    auto input_guard = input::init();
    if (input::check_gamepads()) {
      BOOST_LOG(warning) << "No gamepad input is available";
    }
    if (video::select_encoder() != 0) {
      BOOST_LOG(error) << "Video failed to find working encoder";
    }
    if (httpshared::init() != 0) {
      BOOST_LOG(fatal) << "HTTP interface failed to initialize";
      BOOST_LOG(fatal) << "To relaunch Lumivane successfully, use the shortcut in the Start Menu. Do not run Lumivane.exe manually.";
      Sleep(10'000);  // not cut short by a signal
      return -1;
    }

    // Released in reverse: UPnP's mappings go first, then the mDNS service.
    start_task_t mdns_task {platf::publish::start};
    start_task_t upnp_task {upnp::start};

    // An exit requested during start-up: nothing more to start.
    if (shutdown_event->ready()) {
      return run_state::exit_code;
    }

    std::vector<std::thread> service_threads;
    for (auto service : services) {
      service_threads.emplace_back(service);
    }
    warn_when_gamestream_enabled();
    if (config::general.system_tray) {
      BOOST_LOG(info) << "Starting system tray";
      system_tray::start_tray_thread();
      // An exit requested meanwhile stopped no tray yet: this stop ends it.
      if (shutdown_event->ready()) {
        system_tray::stop_tray();
      }
    }

    wait_for_shutdown_on_main_thread(shutdown_event);
    // A quit from the tray stopped it on its own thread: the tray thread is
    // gone before the host's exit tears anything down.
    if (config::general.system_tray) {
      system_tray::stop_tray();
    }

    join_all(service_threads);
    // A forced stop still pending is dropped with the pool's tasks.
    task_pool.stop();
    task_pool.join();
    revert_nvidia_base_profile();
    // Encoders torn down on detached threads finish before the process ends.
    video::wait_for_detached_teardowns(std::chrono::seconds(10));
    return run_state::exit_code;
  }
}  // namespace startup
