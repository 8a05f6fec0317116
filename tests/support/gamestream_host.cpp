/**
 * @file tests/support/gamestream_host.cpp
 * @brief Runs the GameStream host service in the test process.
 */
#include "tests/support/gamestream_host.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <variant>

#include <boost/asio.hpp>
#include <unistd.h>

#include "src/gamestream/client_store.h"
#include "src/core/globals.h"
#include "src/gamestream/httpshared.h"
#include "src/gamestream/nvhttp.h"
#include "src/gamestream/nvhttp_pairing.h"
#include "src/stream/rtsp.h"
#include "tests/support/free_port.h"

namespace test_support {
  namespace {
    namespace asio = boost::asio;
    using namespace std::chrono_literals;

    const auto loopback = asio::ip::make_address("127.0.0.1");

    /** @param wait_for_close Wait for the server to close the probe (the RTSP server closes at once without a launch). */
    bool accepts_connections(std::uint16_t port, bool wait_for_close = false) {
      // The probe is a plain blocking connect. Unless `wait_for_close` is set, a successful
      // connect is the whole answer and the socket closes on return.
      asio::io_context io;
      asio::ip::tcp::socket socket {io};
      boost::system::error_code ec;
      socket.connect({loopback, port}, ec);
      if (ec || !wait_for_close) {
        return !ec;
      }
      // So that no accept of the probe is left behind to meet a later launch.
      char byte;
      // Bytes that arrive are thrown away; the loop ends only when a read fails, which is how the
      // server's close shows up. There is no timeout here.
      while (!ec) {
        socket.read_some(asio::buffer(&byte, 1), ec);
      }
      return true;
    }
  }  // namespace

  // The initialisers copy both configuration records before the body overwrites them, so the
  // destructor can put them back.
  gamestream_host_t::gamestream_host_t(std::uint32_t flags, bool with_rtsp):
      saved_general(config::general),
      saved_nvhttp(config::nvhttp),
      with_rtsp(with_rtsp) {
    char folder_template[] = "/tmp/lumivane_gamestream_XXXXXX";
    // `mkdtemp` writes the final name over the X's, hence a writable array and not a string
    // literal.
    if (!mkdtemp(folder_template)) {
      throw std::runtime_error("test host: mkdtemp failed");
    }
    folder = folder_template;
    state_file = folder / "lumivane_state.json";
    cert_file = folder / "cacert.pem";
    config::general.flags = flags;
    config::general.bind_address = "127.0.0.1";
    config::general.address_family = "ipv4";
    config::nvhttp.file_state = state_file.string();
    config::nvhttp.cert = cert_file.string();
    config::nvhttp.pkey = (folder / "cakey.pem").string();
    // Done here and not in `start()`, so a `restart()` keeps the same certificate and key files.
    if (httpshared::create_server_cert(config::nvhttp.pkey, config::nvhttp.cert) != 0) {
      throw std::runtime_error("test host: no server certificate");
    }
    forget_in_memory_state();
    start();
  }

  gamestream_host_t::~gamestream_host_t() {
    // The threads are joined first, so they no longer run when the state, the configuration and
    // the folder go.
    stop();
    forget_in_memory_state();
    config::general = saved_general;
    config::nvhttp = saved_nvhttp;
    std::filesystem::remove_all(folder);
  }

  void gamestream_host_t::restart() {
    stop();
    forget_in_memory_state();
    start();
  }

  std::uint16_t gamestream_host_t::rtsp_port() const {
    return static_cast<std::uint16_t>(config::general.port + 21);
  }

  host_address_t gamestream_host_t::address() const {
    // Worked out from the current base port: 50000 gives HTTP 50000, HTTPS 49995 and RTSP 50021.
    // `restart()` picks a port anew, so ask again after it.
    return {"127.0.0.1", config::general.port, static_cast<std::uint16_t>(config::general.port - 5)};
  }

  void gamestream_host_t::start() {
    // A port taken between the check and the bind ends that run; try again elsewhere.
    for (int attempt = 0; attempt < 5; ++attempt) {
      config::general.port = free_base_port();
      // Each attempt gets a new hub and event before its threads start, so a shutdown raised by a
      // failed attempt does not end the next one.
      mail::hub = std::make_shared<safe::mail_raw_t>();
      shutdown_event = mail::hub->event<bool>("shutdown");
      service = std::thread(nvhttp::start);
      if (with_rtsp) {
        rtsp_service = std::thread(rtsp_stream::start);
      }

      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!shutdown_event->ready() && std::chrono::steady_clock::now() < deadline) {
        // RTSP is probed last, only once both HTTP ports accept.
        if (accepts_connections(address().http_port) && accepts_connections(address().https_port) && (!with_rtsp || accepts_connections(rtsp_port(), true))) {
          return;
        }
        std::this_thread::sleep_for(10ms);
      }
      // Joining here matters: assigning a new thread to a `service` that is still joinable would
      // terminate the process.
      stop();
    }
    throw std::runtime_error("test host: the GameStream service did not start");
  }

  void gamestream_host_t::stop() {
    if (!service.joinable()) {
      return;
    }
    // One event ends both threads; it must be set before the joins, which would otherwise wait on
    // running services.
    shutdown_event->set(true);
    service.join();
    if (rtsp_service.joinable()) {
      rtsp_service.join();
    }
    shutdown_event.reset();
  }

  void gamestream_host_t::forget_in_memory_state() {
    std::lock_guard lock {nvhttp::client_store_mutex};
    nvhttp::named_devices.clear();
    nvhttp::client_cert_store.clear();
    nvhttp::pair_sessions.clear();
    httpshared::unique_id.clear();
  }

  std::size_t parked_pairing_requests() {
    std::lock_guard lock {nvhttp::client_store_mutex};
    // A session holding `std::monostate` has no reply parked and is not counted: three sessions,
    // one of them so, give 2.
    return static_cast<std::size_t>(std::count_if(nvhttp::pair_sessions.begin(), nvhttp::pair_sessions.end(), [](const auto &entry) {
      return !std::holds_alternative<std::monostate>(entry.second.pending_response);
    }));
  }
}  // namespace test_support
