/**
 * @file tests/webui/confighttp_auth_test.cpp
 * @brief The origin gate, Basic authentication, the content-type test and
 *        CSRF tokens, on requests from synthetic remote addresses (no
 *        traffic is sent to them).
 */
#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/host_clock.h"
#include "src/webui/login_throttle.h"
#include "tests/support/log_capture.h"
#include "tests/webui/webui_fixture.h"

using namespace webui_test;
using namespace std::chrono_literals;

namespace {
  class ConfigHttpAuth: public webui_fixture_t {};

  request_t authorized_get(const std::string &path, const std::string &credentials = "admin:pw") {
    request_t request;
    request.path = path;
    request.header.emplace("Authorization", "Basic " + basic(credentials));
    return request;
  }

  request_t authorized_post(const std::string &path, const std::string &credentials = "admin:pw") {
    auto request = authorized_get(path, credentials);
    request.method = "POST";
    return request;
  }

  std::chrono::steady_clock::time_point fake_now;

  host_clock::time_point read_fake_now() {
    return fake_now;
  }

  /** A distinct private (LAN) IPv4 address for each index below 65536. */
  std::string attacker_address(std::size_t index) {
    return "10.18." + std::to_string(index / 256) + "." + std::to_string(index % 256);
  }
}  // namespace

TEST(ConfigHttpPasswordHash, MatchesTheStoredFormComputedElsewhere) {
  // SHA-256 over "pw" + salt, its bytes from the last to the first, upper-case hex (computed with Python's hashlib).
  EXPECT_EQ("523AE6E98ABA45EC0BDA1783A1AF0553F85E8787F0ACCDDBDFC407067F2570BC", httpshared::hash_password("pw", "saltsaltsaltsalt"));
}

TEST_F(ConfigHttpAuth, BasicCredentialsTable) {
  set_credentials("admin", "pw:x");
  struct case_t {
    const char *name;
    std::string authorization;
    int status;
  };
  const case_t cases[] = {
    {"right credentials", "Basic " + basic("admin:pw:x"), 200},
    {"user name in other case", "Basic " + basic("ADMIN:pw:x"), 200},
    {"any six-character scheme", "Token " + basic("admin:pw:x"), 200},
    {"password in other case", "Basic " + basic("admin:PW:X"), 401},
    {"no colon", "Basic " + basic("adminpw"), 401},
    {"empty password", "Basic " + basic("admin:"), 401},
    {"password cut at its own colon", "Basic " + basic("admin:pw"), 401},
    {"undecodable base64", "Basic !!!!", 401},
    {"nothing after the scheme", "Basic", 401},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    request_t request;
    request.path = "/api/clients/list";
    request.header.emplace("Authorization", c.authorization);
    const auto reply = run(request);
    EXPECT_EQ(c.status, reply.status);
    if (c.status == 401) {
      EXPECT_EQ(R"({"error":"Unauthorized","status":false,"status_code":401})", reply.body);
      EXPECT_EQ(R"(Basic realm="Lumivane Gamestream Host", charset="UTF-8")", reply.header("WWW-Authenticate"));
      EXPECT_EQ("DENY", reply.header("X-Frame-Options"));
    }
  }
}

TEST_F(ConfigHttpAuth, NoAuthorizationHeaderIsUnauthorizedAndNoUserRedirectsToWelcome) {
  set_credentials("admin", "pw");
  request_t request;
  request.path = "/api/apps";
  EXPECT_EQ(401, run(request).status);

  config::general.username.clear();
  const auto reply = run(authorized_get("/api/config"));
  EXPECT_EQ(307, reply.status);
  EXPECT_EQ("/welcome", reply.header("Location"));
  EXPECT_EQ("frame-ancestors 'none';", reply.header("Content-Security-Policy"));
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(ConfigHttpAuth, OriginGateTable) {
  set_credentials("admin", "pw");
  struct case_t {
    const char *name;
    const char *allowed;
    const char *remote;
    const char *path;
    bool admitted;
  };
  const case_t cases[] = {
    {"WAN under lan", "lan", "8.8.8.8", "/api/clients/list", false},
    {"WAN under lan, a page", "lan", "8.8.8.8", "/", false},
    {"LAN under lan", "lan", "192.168.1.5", "/api/clients/list", true},
    {"LAN under pc", "pc", "192.168.1.5", "/api/clients/list", false},
    {"loopback under pc", "pc", "127.0.0.1", "/api/clients/list", true},
    {"mapped LAN address is IPv4 LAN", "lan", "::ffff:192.168.1.5", "/api/clients/list", true},
    {"mapped WAN address is IPv4 WAN", "lan", "::ffff:8.8.8.8", "/api/clients/list", false},
    {"WAN under wan", "wan", "8.8.8.8", "/api/clients/list", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    httpshared::origin_web_ui_allowed = net::addr_class_from_string(c.allowed);
    auto request = authorized_get(c.path);
    request.remote = c.remote;
    const auto reply = run(request);
    if (c.admitted) {
      EXPECT_EQ(200, reply.status);
      continue;
    }
    EXPECT_EQ("HTTP/1.1 403 Forbidden", reply.status_line);
    ASSERT_EQ(1u, reply.headers.size());
    EXPECT_EQ("0", reply.header("Content-Length"));
    EXPECT_TRUE(reply.body.empty());
  }
}

TEST_F(ConfigHttpAuth, RefusedOriginsShareALineWithinTheLogInterval) {
  set_credentials("admin", "pw");
  httpshared::origin_web_ui_allowed = net::addr_class_from_string("lan");
  fake_now = std::chrono::steady_clock::now() + 48h;
  host_clock::set_source(read_fake_now);
  test_support::log_capture_t log;

  for (int i = 0; i < 50; ++i) {
    auto request = authorized_get("/api/clients/list");
    request.remote = "8.8.8." + std::to_string(i);
    EXPECT_EQ("HTTP/1.1 403 Forbidden", run(request).status_line);
  }
  const std::string line {"] -- denied"};
  auto text = log.text();
  EXPECT_NE(std::string::npos, text.find("Web UI: [8.8.8.0] -- denied"));
  EXPECT_EQ(text.find(line), text.rfind(line)) << "one line per refused request: " << text.size() << " bytes";

  fake_now += std::chrono::hours {1};
  auto later = authorized_get("/api/clients/list");
  later.remote = "8.8.4.4";
  run(later);
  EXPECT_TRUE(log.contains("Web UI: [8.8.4.4] -- denied (and 49 more")) << log.text();
  host_clock::set_source(nullptr);
}

TEST_F(ConfigHttpAuth, ContentTypeTable) {
  set_credentials("admin", "pw");
  struct case_t {
    const char *name;
    const char *content_type;
    const char *error;
  };
  const case_t cases[] = {
    {"exact", "application/json", nullptr},
    {"other case, blanks and a charset", "  Application/JSON ; charset=utf-8", nullptr},
    {"other type", "text/plain", "Content type mismatch"},
    {"absent", nullptr, "Content type not provided"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto request = authorized_post("/api/clients/update");
    if (c.content_type) {
      request.header.emplace("Content-Type", c.content_type);
    }
    request.content = R"({"uuid":"none"})";
    const auto reply = run(request);
    if (!c.error) {
      EXPECT_EQ(R"({"status":false})", reply.body);
      continue;
    }
    EXPECT_EQ(400, reply.status);
    EXPECT_EQ(c.error, reply.json()["error"]);
  }
}

TEST_F(ConfigHttpAuth, AllowedOriginsTable) {
  set_credentials("admin", "pw");
  // An entry without a port stands for its scheme's default port.
  config::general.csrf_allowed_origins = {"https://localhost", "https://127.0.0.1:47990", "https://[::1]:47990"};
  struct case_t {
    const char *name;
    std::vector<std::pair<const char *, const char *>> headers;
    bool passes;
  };
  const case_t cases[] = {
    {"origin exactly", {{"Origin", "https://localhost"}}, true},
    {"origin with the default port written out", {{"Origin", "https://localhost:443"}}, true},
    {"origin with the allowed port", {{"Origin", "https://127.0.0.1:47990"}}, true},
    {"bracketed IPv6 origin with the allowed port", {{"Origin", "https://[::1]:47990"}}, true},
    {"referer with a path", {{"Referer", "https://localhost/pin"}}, true},
    {"referer with a port and a path", {{"Referer", "https://127.0.0.1:47990/config?x=1"}}, true},
    {"neither origin nor referer", {}, true},
    {"origin with another port", {{"Origin", "https://localhost:4444"}}, false},
    {"allowed origin without its port", {{"Origin", "https://127.0.0.1"}}, false},
    {"user information naming an allowed host", {{"Origin", "https://localhost:1@evil.example"}}, false},
    {"user information before the allowed host", {{"Origin", "https://evil.example@localhost"}}, false},
    {"allowed host as a prefix of a foreign one", {{"Origin", "https://localhost.evil.example"}}, false},
    {"origin with a letter suffix", {{"Origin", "https://localhostx"}}, false},
    {"origin in other case", {{"Origin", "HTTPS://localhost"}}, false},
    {"other scheme", {{"Origin", "http://localhost"}}, false},
    {"origin with a path", {{"Origin", "https://localhost/x"}}, false},
    {"port out of range", {{"Origin", "https://localhost:65979"}}, false},
    {"opaque origin", {{"Origin", "null"}}, false},
    {"allowed referer does not rescue a foreign origin", {{"Origin", "https://evil.example"}, {"Referer", "https://localhost/pin"}}, false},
    {"foreign referer with user information", {{"Referer", "https://localhost:443@evil.example/pin"}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto request = authorized_post("/api/apps/close");
    for (const auto &[name, value] : c.headers) {
      request.header.emplace(name, value);
    }
    const auto reply = run(request);
    if (c.passes) {
      EXPECT_EQ(R"({"status":true})", reply.body);
    } else {
      EXPECT_EQ(R"({"error":"Missing CSRF token","status":false,"status_code":400})", reply.body);
    }
  }
}

TEST_F(ConfigHttpAuth, TokensInHeaderOrQueryForTheirOwnClient) {
  set_credentials("admin", "pw");
  const auto token = run(authorized_get("/api/csrf-token")).json()["csrf_token"].get<std::string>();
  ASSERT_EQ(32u, token.size());

  const auto close_with = [](const std::string &credentials, const char *header_token, const std::string &query) {
    auto request = authorized_post("/api/apps/close", credentials);
    request.header.emplace("Origin", "https://elsewhere.test");
    if (header_token) {
      request.header.emplace("X-CSRF-Token", header_token);
    }
    request.query = query;
    return run(request).body;
  };
  const std::string ok = R"({"status":true})";
  const std::string invalid = R"({"error":"Invalid CSRF token","status":false,"status_code":400})";
  EXPECT_EQ(ok, close_with("admin:pw", token.c_str(), ""));
  EXPECT_EQ(ok, close_with("admin:pw", token.c_str(), ""));
  EXPECT_EQ(ok, close_with("admin:pw", nullptr, "csrf_token=" + SimpleWeb::Percent::encode(token)));
  EXPECT_EQ(invalid, close_with("admin:pw", "wrong", "csrf_token=" + SimpleWeb::Percent::encode(token)));
  // The same user in other letter case is another client.
  EXPECT_EQ(invalid, close_with("ADMIN:pw", token.c_str(), ""));

  run(authorized_get("/api/csrf-token"));
  EXPECT_EQ(invalid, close_with("admin:pw", token.c_str(), ""));
}

TEST_F(ConfigHttpAuth, TokensExpireAfterAnHour) {
  set_credentials("admin", "pw");
  fake_now = std::chrono::steady_clock::time_point {} + std::chrono::hours {100};
  host_clock::set_source(read_fake_now);
  const auto token = run(authorized_get("/api/csrf-token")).json()["csrf_token"].get<std::string>();
  const auto close_with_token = [&token] {
    auto request = authorized_post("/api/apps/close");
    request.header.emplace("Origin", "https://elsewhere.test");
    request.header.emplace("X-CSRF-Token", token);
    return run(request).json();
  };

  fake_now += std::chrono::seconds {3600};
  EXPECT_EQ(true, close_with_token()["status"]);
  fake_now += std::chrono::seconds {1};
  EXPECT_EQ("CSRF token expired", close_with_token()["error"]);
  EXPECT_EQ("Invalid CSRF token", close_with_token()["error"]);

  // An expired entry already purged by another client's issue reads as no token.
  fake_now = std::chrono::steady_clock::time_point {} + std::chrono::hours {200};
  const auto second = run(authorized_get("/api/csrf-token")).json()["csrf_token"].get<std::string>();
  fake_now += std::chrono::hours {2};
  confighttp::generate_csrf_token("someone else");
  auto request = authorized_post("/api/apps/close");
  request.header.emplace("Origin", "https://elsewhere.test");
  request.header.emplace("X-CSRF-Token", second);
  EXPECT_EQ("Invalid CSRF token", run(request).json()["error"]);
}

TEST_F(ConfigHttpAuth, RequestLogRedactsCredentialsAndTokens) {
  set_credentials("admin", "pw");
  test_support::log_capture_t log;
  auto request = authorized_post("/api/apps/close");
  request.header.clear();
  request.header.emplace("authorization", "Basic " + basic("admin:pw"));
  request.header.emplace("X-CSRF-Token", "header-token-value");
  request.query = "csrf_token=query-token-value&other=kept";
  run(request);
  const auto text = log.text();
  EXPECT_NE(std::string::npos, text.find("DESTINATION :: [/api/apps/close]"));
  EXPECT_NE(std::string::npos, text.find("[other] -- [kept]"));
  EXPECT_EQ(std::string::npos, text.find(basic("admin:pw")));
  EXPECT_EQ(std::string::npos, text.find("header-token-value"));
  EXPECT_EQ(std::string::npos, text.find("query-token-value"));
}

TEST(ConfigHttpLoginThrottle, LockOutGrowsWithEachFailureBeyondTheFreeOnes) {
  fake_now = std::chrono::steady_clock::time_point {} + 24h;
  host_clock::set_source(read_fake_now);
  confighttp::login_throttle_t throttle;
  struct case_t {
    int failure;
    std::chrono::seconds lockout;
  };
  const case_t cases[] = {{1, 0s}, {5, 0s}, {6, 1s}, {7, 2s}, {8, 4s}, {11, 32s}, {12, 60s}, {30, 60s}};
  int failures = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.failure);
    std::chrono::seconds lockout {};
    while (failures < c.failure) {
      const auto outcome = throttle.check("198.51.100.7", [] {
        return false;
      });
      ASSERT_EQ(confighttp::login_result_e::wrong, outcome.result);
      lockout = outcome.lockout;
      // The next guess comes as soon as the lock-out lets it.
      fake_now += lockout;
      ++failures;
    }
    EXPECT_EQ(c.lockout, lockout);
  }
  host_clock::set_source(nullptr);
}

TEST_F(ConfigHttpAuth, RepeatedWrongPasswordsLockTheAddressOutUntilTheLockExpires) {
  set_credentials("admin", "pw");
  fake_now = std::chrono::steady_clock::now() + 24h;
  host_clock::set_source(read_fake_now);
  test_support::log_capture_t log;

  for (int i = 0; i < confighttp::login_throttle_t::free_failures + 1; ++i) {
    EXPECT_EQ(401, run(authorized_get("/api/csrf-token", "admin:wrong")).status);
  }
  // Locked out: even the right password is refused, without being checked.
  EXPECT_EQ(401, run(authorized_get("/api/csrf-token")).status);
  auto elsewhere = authorized_get("/api/csrf-token");
  elsewhere.remote = "127.0.0.2";
  EXPECT_EQ(200, run(elsewhere).status);

  fake_now += confighttp::login_throttle_t::first_lockout;
  EXPECT_EQ(200, run(authorized_get("/api/csrf-token")).status);
  // The success cleared the record: the free failures are there again.
  for (int i = 0; i < confighttp::login_throttle_t::free_failures; ++i) {
    EXPECT_EQ(401, run(authorized_get("/api/csrf-token", "admin:wrong")).status);
  }
  EXPECT_EQ(200, run(authorized_get("/api/csrf-token")).status);

  // Within one log interval the refusals share a line.
  const std::string line {"] -- not authorized"};
  const auto text = log.text();
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_TRUE(log.contains("Web UI: [127.0.0.1] -- 6 failed logins; refusing logins from this address for 1 seconds"));
}

namespace {
  struct spread_attack_t {
    std::size_t most_checks_in_a_minute = 0;
    bool victim_forgotten_while_locked_out = false;
    int victim_failures = 0;
  };

  /**
   * Wrong guesses a hundred times a second for 70 minutes on the fake clock;
   * each guess that gets checked moves the attack on to the next of
   * `address_count` addresses, so with enough of them more addresses fail
   * than the table holds. Meanwhile a victim address guesses whenever it is
   * not locked out, and is watched while it is.
   */
  spread_attack_t run_spread_attack(std::size_t address_count) {
    constexpr auto guess_interval = 10ms;
    constexpr auto attack_length = 70min;
    const std::string victim {"192.0.2.1"};
    confighttp::login_throttle_t throttle;
    std::vector<std::string> attackers;
    for (std::size_t index = 0; index < address_count; ++index) {
      attackers.push_back(attacker_address(index));
    }
    spread_attack_t result;
    std::deque<host_clock::time_point> checks_in_last_minute;
    const auto wrong_password = [&checks_in_last_minute, &result] {
      checks_in_last_minute.push_back(fake_now);
      while (checks_in_last_minute.front() <= fake_now - 1min) {
        checks_in_last_minute.pop_front();
      }
      result.most_checks_in_a_minute = std::max(result.most_checks_in_a_minute, checks_in_last_minute.size());
      return false;
    };
    host_clock::time_point victim_locked_until;
    std::size_t attacker = 0;
    for (const auto end = fake_now + attack_length; fake_now < end; fake_now += guess_interval) {
      if (throttle.check(attackers[attacker % attackers.size()], wrong_password).result == confighttp::login_result_e::wrong) {
        ++attacker;
      }
      if (fake_now < victim_locked_until) {
        result.victim_forgotten_while_locked_out |= !throttle.locked_out(victim);
        continue;
      }
      const auto outcome = throttle.check(victim, wrong_password);
      if (outcome.result == confighttp::login_result_e::wrong) {
        victim_locked_until = fake_now + outcome.lockout;
      }
    }
    result.victim_failures = throttle.failures(victim);
    return result;
  }
}  // namespace

TEST(ConfigHttpLoginThrottle, PasswordsCheckedPerMinuteStayBoundedHoweverManyAddressesGuess) {
  using throttle_t = confighttp::login_throttle_t;
  fake_now = std::chrono::steady_clock::time_point {} + 24h;
  host_clock::set_source(read_fake_now);
  const std::size_t address_counts[] = {1, throttle_t::max_addresses - 1, throttle_t::max_addresses, throttle_t::max_addresses + 1, 5000};
  for (const auto address_count : address_counts) {
    SCOPED_TRACE(address_count);
    const auto attack = run_spread_attack(address_count);
    EXPECT_LE(attack.most_checks_in_a_minute, static_cast<std::size_t>(throttle_t::failed_logins_per_minute));
    EXPECT_FALSE(attack.victim_forgotten_while_locked_out);
    // The victim was still checked now and then: the attack did not stop every login for good.
    EXPECT_GT(attack.victim_failures, throttle_t::free_failures + 1);
  }
  host_clock::set_source(nullptr);
}

TEST_F(ConfigHttpAuth, GuessesSpreadOverManyAddressesSpendTheBudgetThatEvenTheRightPasswordWaitsFor) {
  set_credentials("admin", "pw");
  fake_now = std::chrono::steady_clock::now() + 24h;
  host_clock::set_source(read_fake_now);
  test_support::log_capture_t log;

  // One wrong guess from each address: no address comes near its own lock-out.
  for (int index = 0; index < confighttp::login_throttle_t::failed_logins_per_minute; ++index) {
    auto guess = authorized_get("/api/csrf-token", "admin:wrong");
    guess.remote = attacker_address(index);
    EXPECT_EQ(401, run(guess).status);
  }
  // The right password, from an address that never failed, is not even checked now.
  auto right = authorized_get("/api/csrf-token");
  right.remote = "192.168.1.20";
  EXPECT_EQ(401, run(right).status);
  EXPECT_TRUE(log.contains("failed logins from all addresses within a minute; refusing every login"));

  fake_now += 59s;
  EXPECT_EQ(401, run(right).status);
  fake_now += 1s;
  EXPECT_EQ(200, run(right).status);
}
