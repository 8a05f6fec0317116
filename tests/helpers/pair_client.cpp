/**
 * @file tests/helpers/pair_client.cpp
 * @brief A GameStream client that pairs with a host on loopback by PIN, for
 *        the browser tests, which type that PIN into the web interface.
 *
 * Usage: lv_pair_client <http port> <https port> <pin> [seconds to wait for the PIN]
 * Prints "waiting for PIN" once the pairing request is on its way, then
 * "paired <uniqueid>" and exits 0 when the host paired it, or
 * "not paired: <reason>" and exits 1.
 */
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include "tests/support/gamestream_client.h"

namespace {
  constexpr int default_pin_wait_seconds = 120;

  bool parse_port(const char *text, std::uint16_t &port) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 65535) {
      return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
  }

  /** Which phase failed, for the report line. */
  std::string failure_of(const test_support::pair_outcome_t &outcome) {
    const std::pair<const char *, const test_support::xml_reply_t *> phases[] {
      {"getservercert", &outcome.getservercert},
      {"clientchallenge", &outcome.clientchallenge},
      {"serverchallengeresp", &outcome.serverchallengeresp},
      {"clientpairingsecret", &outcome.clientpairingsecret},
      {"pairchallenge", &outcome.pairchallenge},
    };
    for (const auto &[name, reply] : phases) {
      if (reply->status_code() != 200 || reply->element("paired") == "0") {
        return std::string(name) + " status " + std::to_string(reply->status_code()) + " http " + std::to_string(reply->http.http_status);
      }
    }
    return "the host did not prove the PIN";
  }
}  // namespace

int main(int argc, char **argv) {
  test_support::host_address_t host;
  if (argc < 4 || !parse_port(argv[1], host.http_port) || !parse_port(argv[2], host.https_port)) {
    std::cerr << "usage: lv_pair_client <http port> <https port> <pin> [seconds to wait for the PIN]\n";
    return 2;
  }
  const int pin_wait_seconds = argc > 4 ? std::atoi(argv[4]) : default_pin_wait_seconds;

  test_support::gamestream_client_t client {host};
  client.pin_timeout = std::chrono::seconds {pin_wait_seconds > 0 ? pin_wait_seconds : default_pin_wait_seconds};
  const auto outcome = client.pair(argv[3], [] {
    std::cout << "waiting for PIN" << std::endl;
  });
  if (!outcome.paired() || !outcome.host_proved_pin) {
    std::cout << "not paired: " << failure_of(outcome) << std::endl;
    return 1;
  }
  std::cout << "paired " << client.uniqueid() << std::endl;
  return 0;
}
