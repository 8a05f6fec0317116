// Password guessing spread over 5,000 addresses against the web service's
// login check. For one minute of the steady clock, one thread sends wrong
// Basic credentials through confighttp::check_auth as fast as it can, each
// from the next of 5,000 LAN addresses in turn. Prints the guesses sent and
// the passwords checked in that minute; the latter are read back as the
// failed logins the throttle holds for those addresses (all guesses are
// wrong, and no address is forgotten within a minute).

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "src/config/config.h"
#include "src/gamestream/httpshared.h"
#include "src/http/simple_web/request_response.h"
#include "src/net/network.h"
#include "src/webui/confighttp.h"
#include "src/webui/login_throttle.h"

namespace {
  constexpr std::size_t address_count = 5000;

  std::vector<confighttp::req_https_t> wrong_guesses() {
    std::vector<confighttp::req_https_t> requests;
    for (std::size_t index = 0; index < address_count; ++index) {
      const auto address = boost::asio::ip::make_address("10.18." + std::to_string(index / 256) + "." + std::to_string(index % 256));
      // "admin:wrong" in base64.
      const SimpleWeb::CaseInsensitiveMultimap header {{"Authorization", "Basic YWRtaW46d3Jvbmc="}};
      requests.push_back(SimpleWeb::make_test_request("GET", "/api/config", "", header, "", SimpleWeb::Endpoint {address, 40000}));
    }
    return requests;
  }
}  // namespace

int main() {
  httpshared::origin_web_ui_allowed = net::addr_class_e::LAN;
  config::general.username = "admin";
  config::general.salt = "saltsaltsaltsalt";
  config::general.password = httpshared::hash_password("right", config::general.salt);
  const auto requests = wrong_guesses();

  std::size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes {1};
  while (std::chrono::steady_clock::now() < end) {
    const auto &request = requests[sent++ % requests.size()];
    confighttp::check_auth(SimpleWeb::make_test_response([](std::string) {}), request);
  }

  long checked = 0;
  for (const auto &request : requests) {
    checked += confighttp::login_throttle.failures(confighttp::client_address(request));
  }
  std::printf("guesses sent in one minute over %zu addresses: %zu\n", address_count, sent);
  std::printf("passwords checked per minute over %zu addresses: %ld\n", address_count, checked);
  return 0;
}
