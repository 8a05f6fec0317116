/**
 * @file tests/e2e/e2e_host.h
 * @brief The real `lumivane` program on a temporary configuration folder and
 *        a free base port, with a paired test client: what every end-to-end
 *        test starts from.
 */
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/free_port.h"
#include "tests/support/host_process.h"
#include "tests/support/raw_http.h"
#include "tests/support/stream_client.h"

namespace test_support {
  using namespace std::chrono_literals;

  /** The log line the host writes once every service started. */
  inline const std::string host_running_line = "No main thread features enabled, skipping event loop";

  /** Whether the host and the tests run under AddressSanitizer or ThreadSanitizer. */
  constexpr bool built_with_sanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
  }

  /**
   * Whether this build streams at full speed: optimised and without a
   * sanitizer. Only such a build asserts frame rates; the others check that
   * the frames arrive without a gap.
   */
  constexpr bool measures_frame_rate() {
#if defined(__OPTIMIZE__)
    return !built_with_sanitizer();
#else
    return false;
#endif
  }

  class e2e_host_t {
  public:
    /**
     * Starts the host with `settings` added to its configuration file and
     * `environment` to its environment; `started` tells whether it came up.
     */
    e2e_host_t(const std::string &name, std::map<std::string, std::string> settings, std::map<std::string, std::string> environment = {}):
        base_port {free_base_port()} {
      settings.emplace("port", std::to_string(base_port));
      settings.emplace("address_family", "ipv4");
      settings.emplace("system_tray", "disabled");
      settings.emplace("upnp", "disabled");
      process = std::make_unique<host_process_t>(LUMIVANE_PROGRAM, name, settings);
      input_file = process->root() / "observed_input.txt";
      // "-0": the pairing PIN is read from standard input.
      environment.emplace("WINSIM_INPUT_RECORD_FILE", input_file.string());
      started = process->start({"-0"}, environment) && process->wait_for_log(host_running_line, 60s);
    }

    /** How a client comes to be paired. */
    enum class pairing_e {
      at_once,
      /// With the uniqueid of every stock client, after giving up a first
      /// attempt at the prompt: the PIN typed then is not spent on the
      /// attempt given up, and the PIN is typed again for the retry.
      after_giving_up_once,
    };

    /** A new client of this host, paired with the PIN typed on the host's standard input. */
    std::unique_ptr<gamestream_client_t> paired_client(pairing_e pairing = pairing_e::at_once) {
      host_address_t address;
      address.http_port = base_port;
      address.https_port = static_cast<std::uint16_t>(base_port - 5);
      const bool retry = pairing == pairing_e::after_giving_up_once;
      auto client = std::make_unique<gamestream_client_t>(address, retry ? "0123456789ABCDEF" : "");
      // The first launch probes the encoders before it answers, which takes
      // a sanitizer build many seconds; clients wait that long too.
      client->request_timeout = 60s;
      const std::string pin = "4096";
      if (retry && !give_up_at_the_prompt(*client, pin)) {
        return nullptr;
      }
      const auto outcome = client->pair(pin, [&] {
        process->type_line(pin);
      });
      if (!outcome.paired()) {
        ADD_FAILURE() << "pairing failed: " << outcome.getservercert.http.body << "\n" << process->log();
        return nullptr;
      }
      return client;
    }

    /**
     * A getservercert of `client` waits at the host's prompt and hangs up;
     * the PIN typed afterwards finds no request waiting. False, with the
     * failure added, when the host does not behave so.
     */
    bool give_up_at_the_prompt(const gamestream_client_t &client, const std::string &pin) {
      const std::string getservercert = client.pair_path("devicename=roth&updateState=1&phrase=getservercert&salt=" + std::string(32, '0') + "&clientcert=" + to_hex(client.cert_pem()));
      held_request_t given_up {base_port, "GET " + getservercert + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
      if (!process->wait_for_output("Please insert pin: ", 60s)) {
        ADD_FAILURE() << "the host never asked for the PIN\n" << process->output();
        return false;
      }
      given_up.hang_up();
      if (!process->wait_for_log("Pairing request dropped, its client hung up: ", 60s)) {
        ADD_FAILURE() << "the request given up was not dropped\n" << process->log();
        return false;
      }
      process->type_line(pin);
      if (!process->wait_for_output("the PIN was not used", 60s)) {
        ADD_FAILURE() << "the PIN was not refused for the request given up\n" << process->output();
        return false;
      }
      return true;
    }

    /** What the substitute's input devices recorded so far, one report a line. */
    std::string observed_input() const {
      std::ifstream file {input_file};
      std::ostringstream content;
      content << file.rdbuf();
      return content.str();
    }

    std::uint16_t base_port;
    std::unique_ptr<host_process_t> process;
    std::filesystem::path input_file;
    bool started = false;
  };
}  // namespace test_support
