/**
 * @file tests/startup/startup_paths_host.cpp
 * @brief The host with one service that asks the host to end, on the
 *        substitute's virtual clock, for the start-up paths that the
 *        environment selects:
 *
 * - STARTUP_HOST_GAMESTREAM_ENABLED: the other vendor's streaming service
 *   is enabled in the registry.
 * - STARTUP_HOST_EXIT_WHILE_PROBING: an exit with code 3 is requested on
 *   the main thread when the encoder probe begins, as an interrupt that
 *   arrives during start-up would be.
 *
 * The service prints "service ran", then what start-up has told the
 * substitute about the process: "shutdown parameters: " and the level and
 * flags in hexadecimal, or "none". When start-up logged that the HTTP
 * interface failed, the program prints, after start-up returns,
 * "virtual seconds after the HTTP failure: " and the whole seconds that
 * passed on the substitute's clock since that line.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/smart_ptr/make_shared.hpp>
#include <windows.h>
#include <winsim/clock.h>
#include <winsim/process.h>
#include <winsim/registry.h>

#include "src/startup/entry_handler.h"
#include "src/startup/startup.h"

namespace {
  void print_shutdown_parameters() {
    if (const auto parameters = winsim::process::shutdown_parameters()) {
      std::printf("shutdown parameters: 0x%lX 0x%lX\n", static_cast<unsigned long>(parameters->level), static_cast<unsigned long>(parameters->flags));
    } else {
      std::puts("shutdown parameters: none");
    }
  }

  void request_exit_service() {
    std::puts("service ran");
    print_shutdown_parameters();
    std::fflush(stdout);
    run_state::request_exit(0, true);
  }

  /** Notes the substitute's time of the HTTP interface's failure line. */
  class http_failure_time_t: public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
  public:
    void consume(const boost::log::record_view &record) {
      const auto message = record["Message"].extract<std::string>();
      if (message && *message == "HTTP interface failed to initialize") {
        failed_at = winsim::clock::now().count();
      }
    }

    static inline std::atomic<long long> failed_at {-1};
  };

  /** Requests the exit in the logging thread itself, so that it is raised before the next start-up step. */
  class exit_when_probing_t: public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
  public:
    void consume(const boost::log::record_view &record) {
      const auto message = record["Message"].extract<std::string>();
      if (message && message->find("Testing for available encoders") != std::string::npos && !_requested.exchange(true)) {
        run_state::request_exit(3, true);
      }
    }

  private:
    std::atomic<bool> _requested {false};
  };
}  // namespace

int main(int argc, char *argv[]) {
  winsim::clock::use_virtual();
  boost::log::core::get()->add_sink(boost::make_shared<boost::log::sinks::unlocked_sink<http_failure_time_t>>());
  if (std::getenv("STARTUP_HOST_GAMESTREAM_ENABLED")) {
    winsim::registry::set_dword(HKEY_LOCAL_MACHINE, "SOFTWARE\\NVIDIA Corporation\\NvStream", "EnableStreaming", 1);
  }
  if (std::getenv("STARTUP_HOST_EXIT_WHILE_PROBING")) {
    boost::log::core::get()->add_sink(boost::make_shared<boost::log::sinks::unlocked_sink<exit_when_probing_t>>());
  }
  const int exit_code = startup::run(argc, argv, {request_exit_service});
  if (const auto failed_at = http_failure_time_t::failed_at.load(); failed_at >= 0) {
    const auto paused = winsim::clock::now() - std::chrono::nanoseconds {failed_at};
    std::printf("virtual seconds after the HTTP failure: %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(paused).count()));
  }
  return exit_code;
}
