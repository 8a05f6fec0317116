/**
 * @file tests/gamestream/nvhttp_pairing_test.cpp
 * @brief PIN pairing end to end: the test client against the real host
 *        service on loopback, the PIN given through `submit_pin` or typed on
 *        standard input.
 */
#include "src/gamestream/nvhttp_pairing.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "src/core/threads.h"
#include "src/gamestream/client_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/gamestream_client.h"
#include "tests/support/gamestream_host.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_folder.h"

namespace {
  using test_support::read_text;
  using namespace std::chrono_literals;
  using test_support::gamestream_client_t;
  using test_support::gamestream_host_t;
  using test_support::pairing_t;
  using test_support::xml_reply_t;

  // Counts the sessions in any phase, parked or past the PIN. It takes the client-store lock
  // itself, so the tests that edit the store by hand close their locked scope before calling it.
  std::size_t session_count() {
    std::lock_guard lock {nvhttp::client_store_mutex};
    return nvhttp::pair_sessions.size();
  }

  // Counts just the requests whose reply is held back for a PIN. After a PIN is accepted this
  // falls by one, while session_count stays the same until the pairing ends.
  std::size_t parked_count() {
    return test_support::parked_pairing_requests();
  }

  // The condition most tests poll before giving a PIN, since a PIN that arrives before the request
  // is parked is refused.
  bool has_parked_request() {
    return parked_count() > 0;
  }

  /** The salt of the request of `uniqueid` that waits for its PIN; empty when none waits. */
  std::string waiting_salt(const std::string &uniqueid) {
    // The lock covers the lookup and the copy of the salt, because the host's threads change the
    // same map.
    std::lock_guard lock {nvhttp::client_store_mutex};
    auto session = nvhttp::pair_sessions.find(uniqueid);
    // A pending response of monostate means that no reply is held: the session exists but is
    // already past its PIN, so it counts as not waiting.
    if (session == nvhttp::pair_sessions.end() || std::holds_alternative<std::monostate>(session->second.pending_response)) {
      return {};
    }
    return session->second.salt;
  }

  /** What every stock client sends as its uniqueid. */
  const std::string stock_uniqueid = "0123456789ABCDEF";

  /**
   * A getservercert request as a stranger sends it: its own uniqueid and
   * device name, and a made-up certificate.
   */
  std::string stranger_getservercert(const std::string &uniqueid, const std::string &device_name = "roth") {
    // Raw text, so that it can be sent over a connection the test controls and hangs up. The
    // uniqueid and device name go in unchanged, so special characters must already be
    // percent-encoded. The certificate is valid hexadecimal but no real certificate, which is
    // enough to be parked.
    return "GET /pair?uniqueid=" + uniqueid + "&devicename=" + device_name + "&updateState=1&phrase=getservercert&salt=" + std::string(32, 'a') +
           "&clientcert=" + test_support::to_hex("made-up certificate of " + uniqueid) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }

  /** A salt of 16 bytes, each `byte`, as hex text. */
  std::string salt_of(char byte) {
    // '\x02' gives "02" sixteen times, 32 characters. Tests use a different byte per request to
    // tell apart requests that share a uniqueid.
    return test_support::to_hex(std::string(16, byte));
  }

  /** Goes through phases 2 to 4 and the final challenge after an accepted getservercert; true when the client ended up paired. */
  bool finish_pairing(pairing_t &pairing, const xml_reply_t &getservercert_reply) {
    // The client needs the host's certificate from this reply for the later phases, so it is taken
    // first.
    pairing.take_getservercert_reply(getservercert_reply);
    // The && chain runs the phases in the order the host demands and stops at the first that
    // fails. host_proved_pin is read only after serverchallengeresp, whose reply carries the
    // host's proof.
    return pairing.clientchallenge().status_code() == 200 && pairing.serverchallengeresp().status_code() == 200 &&
           pairing.host_proved_pin && pairing.clientpairingsecret().element("paired") == "1" && pairing.pairchallenge().element("paired") == "1";
  }

  using test_support::eventually;

  /** What the web interface does: submit the PIN once a client waits for it. */
  std::function<void()> web_pin_entry(const std::string &pin, const std::string &name = "roth") {
    // Copies the PIN and the name, since the returned function runs after the arguments of this
    // call are gone. The ASSERT leaves only this function; the caller notices the failure through
    // its own checks.
    return [pin, name]() {
      ASSERT_TRUE(eventually(has_parked_request));
      EXPECT_TRUE(nvhttp::submit_pin(pin, name));
    };
  }

  /** The devices stored in the client state file, as its "root.named_devices" array. */
  boost::property_tree::ptree stored_devices(const std::filesystem::path &state_file) {
    // Before the first successful save there may be no file, which counts as no devices.
    if (!std::filesystem::exists(state_file)) {
      return {};
    }
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(state_file.string(), tree);
    // The empty default covers a state file that has no such array.
    return tree.get_child("root.named_devices", {});
  }

  // The host sends certificates in uppercase hexadecimal while to_hex is compared after conversion
  // here, and the log is searched for secrets in both spellings.
  std::string upper(std::string text) {
    for (auto &c : text) {
      // toupper is undefined for negative values, which a plain char can have, hence the step
      // through unsigned char.
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
  }

  /** True when `token` occurs in `text` with no letter or digit right before or after it. */
  bool contains_word(const std::string &text, const std::string &token) {
    auto is_word_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0;
    };
    // Continues one character after the last hit, so an occurrence inside a longer number does not
    // hide a later one that stands alone.
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
      auto end = at + token.size();
      // The position tests come first and keep the index inside the text. "8273" is found in
      // "[8273]" but not in "182734", where a digit stands on either side.
      if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end]))) {
        return true;
      }
    }
    return false;
  }

  /** A client whose getservercert was answered: the PIN was accepted. */
  void accept_pin(pairing_t &pairing, const std::string &pin) {
    // Starting gives a future, because the host does not answer before the PIN is in. Waiting for
    // the reply before entering the PIN would block. Afterwards the session waits for
    // clientchallenge.
    auto pending = pairing.start_getservercert();
    web_pin_entry(pin)();
    auto reply = pending.get();
    ASSERT_EQ(reply.status_code(), 200);
    pairing.take_getservercert_reply(reply);
  }

  /** Offset added to the real clock by the sessions' clock in these tests. */
  std::atomic<std::chrono::steady_clock::duration> clock_offset {};

  // A plain function, so its address can serve as the host's pairing clock. The offset is atomic
  // because the test thread changes it while the host's threads read it.
  std::chrono::steady_clock::time_point shifted_clock() {
    return std::chrono::steady_clock::now() + clock_offset.load();
  }

  /** Replaced under the client-store lock, which every reader of the clock holds. */
  void set_pairing_clock(nvhttp::pairing_clock_t clock) {
    // Must be called without holding this lock, as it takes it itself.
    std::lock_guard lock {nvhttp::client_store_mutex};
    nvhttp::pairing_clock = clock;
  }

  // Gives each test its own host, with an empty client store, and one client that is not paired
  // yet. PINs come through submit_pin, as from the web interface.
  class pairing_test: public testing::Test {
  protected:
    void TearDown() override {
      // The clock is a global that outlives the fixture. The real one is put back first, and then
      // the offset is cleared for the next test that shifts time.
      set_pairing_clock(&std::chrono::steady_clock::now);
      clock_offset = std::chrono::steady_clock::duration::zero();
    }

    gamestream_host_t host;
    gamestream_client_t client {host.address()};
  };
}  // namespace

// Follows one pairing through each phase, then checks that trust holds on a new connection and
// after a restart, and that it covers this client alone.
TEST_F(pairing_test, pairs_with_web_pin_and_stays_trusted_across_restart) {
  auto outcome = client.pair("4821", web_pin_entry("4821"));

  EXPECT_EQ(outcome.getservercert.element("paired"), "1");
  // The field holds the host's PEM file as uppercase hexadecimal text, hence the conversion before
  // comparing.
  EXPECT_EQ(outcome.getservercert.element("plaincert"), upper(test_support::to_hex(read_text(host.cert_file))));
  // 96 hexadecimal digits are 48 bytes, a whole number of 16-byte AES blocks.
  EXPECT_EQ(outcome.clientchallenge.element("challengeresponse").size(), 96u);
  // 16 secret bytes and a 256-byte signature, each byte written as two digits: 544 characters.
  EXPECT_EQ(outcome.serverchallengeresp.element("pairingsecret").size(), 2u * (16 + 256));
  EXPECT_TRUE(outcome.host_proved_pin);
  EXPECT_EQ(outcome.clientpairingsecret.status_code(), 200);
  EXPECT_EQ(outcome.pairchallenge.status_code(), 200);
  ASSERT_TRUE(outcome.paired());
  // A finished pairing gives its session back, so it no longer counts towards the limits.
  EXPECT_EQ(session_count(), 0u);

  // Trusted on the very next HTTPS connection.
  auto info = client.get_https("/serverinfo?uniqueid=" + client.uniqueid());
  EXPECT_EQ(info.status_code(), 200);
  EXPECT_EQ(info.element("PairStatus"), "1");

  auto devices = stored_devices(host.state_file);
  // Fatal when the count is wrong, because front() on an empty tree is undefined.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front().second.get<std::string>("cert"), client.cert_pem());
  EXPECT_EQ(devices.front().second.get<std::string>("name"), "roth");
  // The property tree keeps JSON values as text, so the boolean is compared as a word.
  EXPECT_EQ(devices.front().second.get<std::string>("enabled"), "true");

  host.restart();
  // The restarted host may listen on other ports, so the client is given the new address. From
  // here on its trust can only come from the state file.
  client.host = host.address();
  info = client.get_https("/serverinfo?uniqueid=" + client.uniqueid());
  EXPECT_EQ(info.status_code(), 200);
  EXPECT_EQ(info.element("PairStatus"), "1");

  gamestream_client_t stranger {host.address()};
  // A counter-check: after the restart a client with an unknown certificate is still turned away.
  EXPECT_EQ(stranger.get_https("/serverinfo?uniqueid=" + stranger.uniqueid()).status_code(), 401);

  // Over HTTPS, where only paired clients get through, the parked reply is answered just the same.
  auto again = std::async(std::launch::async, [this]() {
    // Runs on a thread of its own, because the request blocks until the PIN is entered, and this
    // thread is the one that enters it.
    return client.get_https(client.pair_path("phrase=getservercert&salt=" + std::string(32, '7') + "&clientcert=" + test_support::to_hex(client.cert_pem())));
  });
  web_pin_entry("1357")();
  auto reply = again.get();
  EXPECT_EQ(reply.element("paired"), "1");
  EXPECT_EQ(reply.element("plaincert"), upper(test_support::to_hex(read_text(host.cert_file))));
}

// The host cannot tell a wrong PIN when it is typed: it derives a key from "4321" while the client
// uses "1234". So the first phase succeeds, and the mismatch shows up when each side checks the
// other's proof.
TEST_F(pairing_test, wrong_pin_fails_cleanly_and_stores_nothing) {
  auto outcome = client.pair("1234", web_pin_entry("4321"));

  EXPECT_EQ(outcome.getservercert.status_code(), 200);
  EXPECT_FALSE(outcome.host_proved_pin);
  EXPECT_EQ(outcome.clientpairingsecret.status_code(), 200);
  // A failed proof is a regular answer, status 200 with paired 0, and not a protocol error.
  EXPECT_EQ(outcome.clientpairingsecret.element("paired"), "0");
  EXPECT_FALSE(outcome.paired());
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(stored_devices(host.state_file).empty());
  {
    std::lock_guard lock {nvhttp::client_store_mutex};
    // The list in memory is checked besides the file, since it is what later connections would be
    // judged by.
    EXPECT_TRUE(nvhttp::named_devices.empty());
  }
  EXPECT_EQ(client.get_https("/serverinfo?uniqueid=" + client.uniqueid()).status_code(), 401);
}

TEST_F(pairing_test, a_pairing_that_cannot_be_saved_is_reported_as_failed) {
  // A state file the host cannot read is never overwritten, so nothing can be saved.
  const std::string unreadable = "{\"root\": ";
  // JSON cut off in the middle. It is written after the host has started, so it is first met when
  // the pairing tries to save.
  test_support::write_text(host.state_file, unreadable);
  auto outcome = client.pair("2468", web_pin_entry("2468"));

  // Both sides agree on the PIN, so the paired 0 below can only come from the failed save.
  EXPECT_TRUE(outcome.host_proved_pin);
  EXPECT_EQ(outcome.clientpairingsecret.status_code(), 200);
  EXPECT_EQ(outcome.clientpairingsecret.element("paired"), "0");
  EXPECT_FALSE(outcome.paired());
  {
    std::lock_guard lock {nvhttp::client_store_mutex};
    // The client must not stay trusted in memory either, or it would work until the next restart
    // and then stop.
    EXPECT_TRUE(nvhttp::named_devices.empty());
  }
  EXPECT_EQ(client.get_https("/serverinfo?uniqueid=" + client.uniqueid()).status_code(), 401);
  EXPECT_EQ(read_text(host.state_file), unreadable);
}

TEST_F(pairing_test, salt_counts_only_its_first_32_characters) {
  pairing_t pairing(client, "5555");
  // 32 valid digits and ten more characters. The key is derived from the first 16 bytes; had the
  // host used the rest as well, its proof would not match the client's key.
  auto pending = pairing.start_getservercert(test_support::to_hex(std::string(16, '\x5a')) + "0123456789");
  web_pin_entry("5555")();
  auto reply = pending.get();
  ASSERT_EQ(reply.status_code(), 200);
  pairing.take_getservercert_reply(reply);
  EXPECT_EQ(pairing.clientchallenge().status_code(), 200);
  EXPECT_EQ(pairing.serverchallengeresp().status_code(), 200);
  EXPECT_TRUE(pairing.host_proved_pin);
  EXPECT_EQ(pairing.clientpairingsecret().element("paired"), "1");
}

// A refused PIN must not use up the request: five bad ones are tried while one client waits, and
// the good one still reaches it.
TEST_F(pairing_test, pin_entry_refuses_malformed_pins_and_the_client_keeps_waiting) {
  EXPECT_FALSE(nvhttp::submit_pin("1234", "roth"));  // nobody waits

  pairing_t pairing(client, "0042");
  auto pending = pairing.start_getservercert();
  ASSERT_TRUE(eventually(has_parked_request));
  // Empty, too short, too long, one with a letter, and four full-width digits, which look like a
  // PIN but take three UTF-8 bytes each.
  for (auto pin : {"", "123", "12345", "12a4", "１２３４"}) {
    EXPECT_FALSE(nvhttp::submit_pin(pin, "roth")) << pin;
  }
  EXPECT_TRUE(has_parked_request());
  // The leading zeros count, so the PIN has to be handled as text and not as a number.
  EXPECT_TRUE(nvhttp::submit_pin("0042", "roth"));
  EXPECT_EQ(pending.get().element("paired"), "1");
  EXPECT_EQ(session_count(), 1u);  // waits for the next phase
}

// Each case drives a pairing up to one bad step and returns the reply to it. All cases share a
// host and a uniqueid, so a session left behind by one would disturb the next.
TEST_F(pairing_test, bad_input_gets_the_error_reply_and_removes_the_session) {
  struct case_t {
    const char *name;
    std::function<xml_reply_t(pairing_t &)> run;
    int status_code;
    const char *status_message;
    const char *paired;
  };
  // Two kinds of failure are told apart. Requests the host cannot process get status 400 and a
  // message. A well-formed secret that fails its check gets status 200 with paired 0. An empty
  // paired stands for a reply without that value.
  const case_t cases[] = {
    {"no uniqueid", [&](pairing_t &) { return client.get_http("/pair?phrase=getservercert"); }, 400, "Missing uniqueid parameter", ""},
    {"phase without a session", [&](pairing_t &) { return client.get_http(client.pair_path("clientchallenge=00112233")); }, 400, "Invalid uniqueid", ""},
    {"phase before the PIN",
     [&](pairing_t &pairing) {
       // The phase arrives while the first request is still parked. The host drops the session, so
       // that request ends with a connection error instead of a reply.
       auto pending = pairing.start_getservercert();
       EXPECT_TRUE(eventually(has_parked_request));
       auto reply = pairing.send_phase("clientchallenge", std::string(16, 'c'));
       EXPECT_NE(pending.get().http.curl_code, CURLE_OK);  // the parked request is let go unanswered
       return reply;
     },
     400,
     "Out of order call to clientchallenge",
     "0"},
    {"phase skipped",
     [&](pairing_t &pairing) {
       // The session now expects clientchallenge, so going on to serverchallengeresp is out of
       // order.
       accept_pin(pairing, "1111");
       return pairing.serverchallengeresp();
     },
     400,
     "Out of order call to serverchallengeresp",
     "0"},
    {"phase repeated",
     [&](pairing_t &pairing) {
       // The first clientchallenge moves the session forward, so a second one no longer fits its
       // state.
       accept_pin(pairing, "1111");
       pairing.clientchallenge();
       return pairing.clientchallenge();
     },
     400,
     "Out of order call to clientchallenge",
     "0"},
    {"pairing secret of 16 bytes",
     [&](pairing_t &pairing) {
       accept_pin(pairing, "1111");
       pairing.clientchallenge();
       pairing.serverchallengeresp();
       // 16 bytes are the secret alone, with no signature after it. The earlier phases must
       // succeed first, or the order check would answer instead.
       return pairing.send_phase("clientpairingsecret", pairing.client_pairing_secret().substr(0, 16));
     },
     400,
     "Client pairing secret too short",
     "0"},
    {"pairing secret that is no hex",
     [&](pairing_t &pairing) {
       accept_pin(pairing, "1111");
       pairing.clientchallenge();
       pairing.serverchallengeresp();
       // Sent by hand, because the text must reach the host without being hex-encoded; %21 is an
       // exclamation mark. It is refused with the same message as a secret that is too short.
       return client.get_http(client.pair_path("clientpairingsecret=%21%21not-hex%21%21"));
     },
     400,
     "Client pairing secret too short",
     "0"},
    {"truncated signature",
     [&](pairing_t &pairing) {
       accept_pin(pairing, "1111");
       pairing.clientchallenge();
       pairing.serverchallengeresp();
       auto secret = pairing.client_pairing_secret();
       // Just one byte is cut off, so the length check passes and the signature check is what
       // fails.
       return pairing.send_phase("clientpairingsecret", secret.substr(0, secret.size() - 1));
     },
     200,
     "",
     "0"},
    {"forged signature",
     [&](pairing_t &pairing) {
       accept_pin(pairing, "1111");
       pairing.clientchallenge();
       pairing.serverchallengeresp();
       auto secret = pairing.client_pairing_secret();
       // Flips the lowest bit of the last signature byte. The length stays right and nothing but
       // the signature check can notice.
       secret.back() = static_cast<char>(secret.back() ^ 0x01);
       return pairing.send_phase("clientpairingsecret", secret);
     },
     200,
     "",
     "0"},
    {"client hash that is no hex",
     [&](pairing_t &pairing) {
       accept_pin(pairing, "1111");
       pairing.clientchallenge();
       // The host accepts a hash it cannot decode at this phase. It compares the hash only in the
       // last phase, where the pairing then fails.
       EXPECT_EQ(client.get_http(client.pair_path("serverchallengeresp=zz-not-hex")).status_code(), 200);
       return pairing.clientpairingsecret();
     },
     200,
     "",
     "0"},
    {"certificate that does not parse",
     [&](pairing_t &pairing) {
       // Text that is valid once hex-decoded is taken as a certificate here and goes through three
       // phases; parsing it fails in the last one.
       auto pending = pairing.start_getservercert(std::nullopt, "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n");
       web_pin_entry("1111")();
       pairing.take_getservercert_reply(pending.get());
       pairing.clientchallenge();
       pairing.serverchallengeresp();
       return pairing.clientpairingsecret();
     },
     400,
     "Invalid client certificate",
     "0"},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new pairing on the same client, so every case starts from the first phase with the same
    // identity.
    pairing_t pairing(client, "1111");
    auto reply = c.run(pairing);
    // Errors travel inside the XML body: the HTTP status is 200 even when status_code is 400.
    EXPECT_EQ(reply.http.http_status, 200);
    EXPECT_EQ(reply.status_code(), c.status_code);
    EXPECT_EQ(reply.status_message(), c.status_message);
    EXPECT_EQ(reply.element("paired"), c.paired);
    EXPECT_EQ(session_count(), 0u);
    EXPECT_EQ(client.get_http("/serverinfo").status_code(), 200);  // still serving
  }
  EXPECT_TRUE(stored_devices(host.state_file).empty());
  EXPECT_EQ(client.get_https("/serverinfo").status_code(), 401);
}

TEST_F(pairing_test, salt_too_short_fails_at_the_pin) {
  pairing_t pairing(client, "2222");
  // One digit short of 32. The request is parked all the same, because the length matters only
  // when the key is derived from salt and PIN. The PIN is then refused, the session removed and
  // the waiting connection closed.
  auto pending = pairing.start_getservercert(std::string(31, 'a'));
  ASSERT_TRUE(eventually(has_parked_request));
  EXPECT_FALSE(nvhttp::submit_pin("2222", "roth"));
  EXPECT_NE(pending.get().http.curl_code, CURLE_OK);
  EXPECT_EQ(session_count(), 0u);
}

// Bad arguments are refused on arrival, before any PIN is asked for, so these requests need no PIN
// entry to return.
TEST_F(pairing_test, getservercert_with_bad_arguments_is_refused_and_leaves_no_session) {
  const std::string salt = "salt=" + std::string(32, 'a');
  const std::string cert_hex = test_support::to_hex(client.cert_pem());
  struct case_t {
    const char *name;
    std::string arguments;
    const char *status_message;
  };
  // Each row breaks one thing only. Replacing the first two digits by "zz" keeps the length even,
  // so it fails on the characters; dropping one digit keeps the characters valid and makes the
  // length odd.
  const case_t cases[] = {
    {"no salt", "clientcert=" + cert_hex, "Missing salt parameter"},
    {"no clientcert", salt, "Missing clientcert parameter"},
    {"empty clientcert", salt + "&clientcert=", "Invalid clientcert parameter"},
    {"clientcert that is no hex", salt + "&clientcert=zz" + cert_hex.substr(2), "Invalid clientcert parameter"},
    {"clientcert of odd length", salt + "&clientcert=" + cert_hex.substr(1), "Invalid clientcert parameter"},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, because the one before ends up paired.
    gamestream_client_t fresh {host.address()};
    auto reply = fresh.get_http(fresh.pair_path("phrase=getservercert&" + c.arguments));
    EXPECT_EQ(reply.http.http_status, 200);
    EXPECT_EQ(reply.status_code(), 400);
    EXPECT_EQ(reply.status_message(), c.status_message);
    EXPECT_EQ(reply.element("paired"), "0");
    EXPECT_EQ(session_count(), 0u);

    // The same client then pairs as if nothing had happened.
    EXPECT_TRUE(fresh.pair("6060", web_pin_entry("6060")).paired());
    EXPECT_EQ(session_count(), 0u);
  }
}

// PINs are handed out by age. Three clients wait, each with a PIN of its own, so a PIN that went
// to the wrong one would spoil that client's proof.
TEST_F(pairing_test, the_pin_goes_to_the_oldest_waiting_request) {
  // A client past the PIN, waiting for its next phase with no parked reply, never takes a PIN.
  pairing_t ahead(client, "1000");
  accept_pin(ahead, "1000");

  // Every request comes from this test's one address, which holds only so many.
  const std::vector<std::string> pins {"2001", "2002", "2003"};
  // The client that is ahead already holds one session, so three more fill the address exactly.
  // Should the limit change, this stops the test with a clear message.
  ASSERT_EQ(pins.size() + 1, nvhttp::max_pair_sessions_per_address);
  // Held by pointer, so clients and pairings keep their addresses while the vectors grow.
  std::vector<std::unique_ptr<gamestream_client_t>> clients;
  std::vector<std::unique_ptr<pairing_t>> pairings;
  std::vector<std::future<xml_reply_t>> pending;
  for (std::size_t i = 0; i < pins.size(); ++i) {
    clients.push_back(std::make_unique<gamestream_client_t>(host.address()));
    pairings.push_back(std::make_unique<pairing_t>(*clients.back(), pins[i]));
    pending.push_back(pairings.back()->start_getservercert());
    // Waiting for each request to be parked before sending the next fixes their order of age.
    ASSERT_TRUE(eventually([i] { return parked_count() == i + 1; }));
  }

  for (const auto &pin : pins) {
    EXPECT_TRUE(nvhttp::submit_pin(pin, "device " + pin));
  }
  for (std::size_t i = 0; i < pins.size(); ++i) {
    SCOPED_TRACE(pins[i]);
    auto reply = pending[i].get();
    ASSERT_EQ(reply.element("paired"), "1");
    pairings[i]->take_getservercert_reply(reply);
    EXPECT_EQ(pairings[i]->clientchallenge().status_code(), 200);
    EXPECT_EQ(pairings[i]->serverchallengeresp().status_code(), 200);
    // Holds only when the host derived its key from this client's own PIN.
    EXPECT_TRUE(pairings[i]->host_proved_pin);
  }

  // The session that was past its PIN went through untouched by the three PINs given after it.
  EXPECT_EQ(ahead.clientchallenge().status_code(), 200);
  EXPECT_EQ(ahead.serverchallengeresp().status_code(), 200);
  EXPECT_TRUE(ahead.host_proved_pin);
}

// The session's signing key is swapped between two phases, which makes the host fail at signing
// its own secret. The pairing then has to end with an error, not with a reply that lacks a
// signature.
TEST_F(pairing_test, a_server_secret_the_host_cannot_sign_fails_the_pairing) {
  pairing_t pairing(client, "7070");
  accept_pin(pairing, "7070");
  ASSERT_EQ(pairing.clientchallenge().status_code(), 200);
  {
    // The host's public key alone: signing with it fails.
    std::lock_guard lock {nvhttp::client_store_mutex};
    auto host_cert = crypto::x509_from_pem(nvhttp::server_cert_pem);
    // X509_get_pubkey returns a reference of its own, which the session's pointer takes over, so
    // the key stays valid after the certificate is freed. at() is used because the session must
    // already exist.
    nvhttp::pair_sessions.at(client.uniqueid()).signing_key.reset(X509_get_pubkey(host_cert.get()));
  }

  auto reply = pairing.serverchallengeresp();
  EXPECT_EQ(reply.element("paired"), "0");
  EXPECT_EQ(reply.status_code(), 400);
  EXPECT_FALSE(reply.has_element("pairingsecret"));
  EXPECT_EQ(session_count(), 0u);
  // The session is gone, so the next phase finds no entry for this uniqueid.
  EXPECT_EQ(pairing.clientpairingsecret().status_message(), "Invalid uniqueid");
  EXPECT_TRUE(stored_devices(host.state_file).empty());
}

TEST_F(pairing_test, a_retry_of_a_waiting_client_takes_its_place_and_another_certificate_is_refused) {
  // Two clients with one uniqueid and different certificates. The certificate is what separates a
  // retry of the same client from a request of another one.
  gamestream_client_t stock {host.address(), stock_uniqueid};
  gamestream_client_t other_stock {host.address(), stock_uniqueid};

  pairing_t impatient(stock, "2000");
  auto impatient_reply = impatient.start_getservercert(salt_of('\x02'));
  // The salt shows which request holds the slot; the uniqueid is the same for all of them and
  // would not tell.
  ASSERT_TRUE(eventually([] { return waiting_salt(stock_uniqueid) == salt_of('\x02'); }));

  // Another client with the stock uniqueid cannot take the waiting request over.
  pairing_t intruder(other_stock, "3000");
  // Waiting for this reply at once is fine, because a refusal does not need a PIN.
  auto refused = intruder.start_getservercert(salt_of('\x03')).get();
  EXPECT_EQ(refused.status_code(), 503);
  EXPECT_EQ(refused.status_message(), "A pairing request of this client is already waiting for its PIN");
  EXPECT_EQ(refused.element("paired"), "0");
  EXPECT_EQ(waiting_salt(stock_uniqueid), salt_of('\x02'));

  // A retry while the earlier request is still open answers that one paired 0.
  pairing_t retry(stock, "4000");
  // Same uniqueid and same certificate as the waiting request, so this counts as a retry and takes
  // its place.
  auto retry_reply = retry.start_getservercert(salt_of('\x04'));
  auto replaced = impatient_reply.get();
  EXPECT_EQ(replaced.element("paired"), "0");
  EXPECT_EQ(replaced.status_code(), 400);
  EXPECT_EQ(replaced.status_message(), "Replaced by a newer pairing request of this client");
  // The PIN is given only once the retry is the one waiting, so that it is used with the retry's
  // salt.
  ASSERT_TRUE(eventually([] { return waiting_salt(stock_uniqueid) == salt_of('\x04'); }));
  EXPECT_EQ(session_count(), 1u);

  EXPECT_TRUE(nvhttp::submit_pin("4000", "roth"));
  auto accepted = retry_reply.get();
  ASSERT_EQ(accepted.element("paired"), "1");
  EXPECT_TRUE(finish_pairing(retry, accepted));
  EXPECT_EQ(session_count(), 0u);
  auto devices = stored_devices(host.state_file);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front().second.get<std::string>("cert"), stock.cert_pem());
  EXPECT_EQ(stock.get_https("/serverinfo?uniqueid=" + stock_uniqueid).element("PairStatus"), "1");
  // The other client shares the paired uniqueid but not the certificate, and is still turned away.
  EXPECT_EQ(other_stock.get_https("/serverinfo").status_code(), 401);
}

TEST_F(pairing_test, a_request_that_hangs_up_frees_the_slot_for_a_stock_client_at_once) {
  // A stranger asks with the uniqueid every stock client sends and a made-up certificate, then hangs up.
  test_support::held_request_t stranger {host.address().http_port, stranger_getservercert(stock_uniqueid)};
  ASSERT_TRUE(eventually(has_parked_request));
  stranger.hang_up();

  // Nobody can receive its answer any more: it is dropped without a PIN or a time-out.
  EXPECT_TRUE(eventually([] { return session_count() == 0; }));
  // Its uniqueid is the stranger's but its certificate is not. If the stranger's request still
  // held the slot, this client would be refused with 503.
  gamestream_client_t stock {host.address(), stock_uniqueid};
  auto outcome = stock.pair("1234", web_pin_entry("1234"));
  EXPECT_EQ(outcome.getservercert.status_code(), 200);
  EXPECT_TRUE(outcome.paired());
}

// The limit counts sessions by source address. One address is filled up, and a client from another
// address must still get in.
TEST_F(pairing_test, one_address_cannot_fill_the_pairing_slots) {
  const auto port = host.address().http_port;
  const std::string stranger_address = "127.0.0.2";
  std::vector<std::unique_ptr<test_support::held_request_t>> strangers;
  for (std::size_t i = 0; i < nvhttp::max_pair_sessions_per_address; ++i) {
    // Each request has a uniqueid of its own, so the limit cannot be reached through repeated ids.
    strangers.push_back(std::make_unique<test_support::held_request_t>(port, stranger_getservercert("stranger-" + std::to_string(i)), stranger_address));
    ASSERT_TRUE(eventually([i] { return parked_count() == i + 1; }));
  }

  // One more from that address is refused, whatever uniqueid it takes.
  test_support::held_request_t one_too_many {port, stranger_getservercert("stranger-more"), stranger_address};
  auto refused = one_too_many.reply();
  // The reply is raw HTTP text, so the status is searched for as it appears in the XML.
  EXPECT_NE(refused.find("status_code=\"503\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("Too many pending pairing requests"), std::string::npos) << refused;
  EXPECT_EQ(parked_count(), nvhttp::max_pair_sessions_per_address);

  // A client of another address still gets its request parked, and pairs once the strangers are gone.
  pairing_t pairing(client, "4711");
  auto pending = pairing.start_getservercert();
  // Looks for this client's own request. The strangers are parked too, so a plain count would say
  // less.
  ASSERT_TRUE(eventually([this] { return !waiting_salt(client.uniqueid()).empty(); }));
  for (auto &stranger : strangers) {
    stranger->hang_up();
  }
  // PINs go to the oldest request, and the strangers are older. The PIN is held back until the
  // host has noticed every hang-up and one session remains.
  ASSERT_TRUE(eventually([] { return session_count() == 1; }));
  EXPECT_TRUE(nvhttp::submit_pin("4711", "tv"));
  EXPECT_TRUE(finish_pairing(pairing, pending.get()));
}

TEST_F(pairing_test, the_pin_answer_names_the_request_it_went_to) {
  test_support::log_capture_t log;
  // A stranger's request, older than the client's, takes the first PIN: the answer shows whose it was.
  test_support::held_request_t stranger {host.address().http_port, stranger_getservercert("stranger", "not%20your%0Atv%1B%5B2J"), "127.0.0.2"};
  // The stranger must be parked before the client asks, because age decides who gets the first
  // PIN.
  ASSERT_TRUE(eventually(has_parked_request));
  pairing_t pairing(client, "2580");
  auto pending = pairing.start_getservercert();
  ASSERT_TRUE(eventually([] { return parked_count() == 2; }));

  auto taken_by_stranger = nvhttp::submit_pin("2580", "tv");
  // The result is empty when no request took the PIN, so it is checked before its fields are read.
  ASSERT_TRUE(taken_by_stranger);
  // The name arrives percent-decoded: %0A is a newline, %1B the escape character and %5B the
  // bracket. The answer keeps these bytes as they are; escaping happens for the log.
  EXPECT_EQ(taken_by_stranger->device_name, "not your\ntv\x1b[2J");
  EXPECT_EQ(taken_by_stranger->address, "127.0.0.2");
  // The same PIN once more: the stranger no longer waits, so it reaches the client.
  auto taken_by_client = nvhttp::submit_pin("2580", "tv");
  ASSERT_TRUE(taken_by_client);
  EXPECT_EQ(taken_by_client->device_name, "roth");
  EXPECT_EQ(taken_by_client->address, "127.0.0.1");
  EXPECT_TRUE(finish_pairing(pairing, pending.get()));

  // The log names both, the stranger's text escaped.
  auto text = log.text();
  // In the log the newline and the escape character appear as visible text, so a device name
  // cannot start a new log line or control a terminal.
  EXPECT_NE(text.find("The PIN went to the pairing request of client [stranger], device [not your\\ntv\\x1b[2J], from [127.0.0.2]"), std::string::npos) << text;
  EXPECT_NE(text.find("The PIN went to the pairing request of client [" + client.uniqueid() + "], device [roth], from [127.0.0.1]"), std::string::npos) << text;
}

TEST_F(pairing_test, pairchallenge_needs_no_session) {
  // Nobody has paired under this uniqueid, yet the answer is 1: this phase does not look for a
  // session.
  auto reply = client.get_http("/pair?uniqueid=nobody&phrase=pairchallenge");
  EXPECT_EQ(reply.status_code(), 200);
  EXPECT_EQ(reply.element("paired"), "1");
}

TEST_F(pairing_test, sessions_are_bounded_in_number) {
  {
    std::lock_guard lock {nvhttp::client_store_mutex};
    // The map is filled directly, since real requests from the test's address would hit the limit
    // per address first. Each entry expires an hour from now, so none is cleared away when the
    // real request arrives.
    for (std::size_t i = 0; i < nvhttp::max_pair_sessions; ++i) {
      auto &session = nvhttp::pair_sessions["waiting-" + std::to_string(i)];
      session.client.uniqueid = "waiting-" + std::to_string(i);
      session.expires_at = std::chrono::steady_clock::now() + 1h;
    }
  }
  pairing_t pairing(client, "3333");
  // No PIN is entered: a refusal comes back at once, while a parked request would block here.
  auto reply = pairing.start_getservercert().get();
  EXPECT_EQ(reply.status_code(), 503);
  EXPECT_EQ(reply.element("paired"), "0");
  EXPECT_EQ(session_count(), nvhttp::max_pair_sessions);
}

// Time is moved by changing the offset of the sessions' clock, so the time-out is tested without
// waiting for it.
TEST_F(pairing_test, waiting_sessions_time_out) {
  set_pairing_clock(&shifted_clock);

  // A PIN that comes within the time-out is taken.
  pairing_t in_time(client, "4444");
  auto pending = in_time.start_getservercert();
  ASSERT_TRUE(eventually(has_parked_request));
  // With a time-out of T this puts the clock at 0.9 T, still inside the limit.
  clock_offset = std::chrono::steady_clock::duration(nvhttp::pair_session_timeout) * 9 / 10;
  EXPECT_TRUE(nvhttp::submit_pin("4444", "roth"));
  EXPECT_EQ(pending.get().status_code(), 200);
  // The PIN gave the session a new time-out; the client then took too long.
  clock_offset = clock_offset.load() + nvhttp::pair_session_timeout;
  EXPECT_EQ(in_time.clientchallenge().status_message(), "Invalid uniqueid");

  // A session nobody gives a PIN is dropped, and its client let go.
  pairing_t forgotten(client, "4444");
  pending = forgotten.start_getservercert();
  ASSERT_TRUE(eventually(has_parked_request));
  clock_offset = clock_offset.load() + nvhttp::pair_session_timeout;
  // Submitting a PIN checks the age of what is waiting: the expired request is dropped instead of
  // getting the PIN.
  EXPECT_FALSE(nvhttp::submit_pin("4444", "roth"));
  // The client's connection is closed without a reply, so it does not hang.
  EXPECT_NE(pending.get().http.curl_code, CURLE_OK);
  EXPECT_EQ(session_count(), 0u);
}

// A complete pairing is logged, then the text is searched for the PIN, the salt, the derived key
// and the two replies that carry secret material.
TEST_F(pairing_test, no_secret_reaches_the_log) {
  test_support::log_capture_t log;
  // Exactly 16 characters, so the salt has its full 32 digits and the pairing can succeed.
  const std::string salt = test_support::to_hex("sixteen salt byt");
  pairing_t pairing(client, "8273");
  auto pending = pairing.start_getservercert(salt);
  web_pin_entry("8273")();
  auto first = pending.get();
  pairing.take_getservercert_reply(first);
  auto second = pairing.clientchallenge();
  auto third = pairing.serverchallengeresp();
  ASSERT_EQ(pairing.clientpairingsecret().element("paired"), "1");

  auto text = log.text();
  // Searched as a separate word, since four digits can occur by chance inside a longer number.
  EXPECT_FALSE(contains_word(text, "8273"));
  for (const auto &secret : {salt, test_support::to_hex(pairing.key), second.element("challengeresponse"), third.element("pairingsecret")}) {
    // An empty text is found at position 0 of any string, so the search below would report a leak
    // that is none.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(text.find(upper(secret)), std::string::npos) << secret;
  }
}

namespace {
  /**
   * The console the host reads typed PINs from: each read waits until the
   * test types a line or closes the console. Reads after closing give
   * nullopt at once, so a prompt left waiting ends with the test.
   */
  class console_feed_t {
  public:
    // The state sits behind a shared pointer, so the reader and writer given to the host can
    // outlive this object.
    console_feed_t():
        state(std::make_shared<state_t>()) {}

    // Returns a function that keeps its own reference to the state. The host may still hold and
    // call it when the feed is already destroyed.
    nvhttp::console_pin_reader_t reader() const {
      return [state = state]() -> std::optional<std::string> {
        std::unique_lock lock {state->mutex};
        // Counted before the wait, so a test can see that a prompt is open while no line has been
        // typed yet.
        ++state->prompts;
        state->changed.notify_all();
        // The wait gives up the mutex, so type, close and the writer can go on. The condition is
        // checked before sleeping too, so a line typed earlier is taken at once.
        state->changed.wait(lock, [&state] { return state->closed || !state->lines.empty(); });
        // Lines still queued are handed out even after closing; nullopt is given once the feed is
        // both closed and empty.
        if (state->lines.empty()) {
          return std::nullopt;
        }
        auto line = state->lines.front();
        state->lines.pop_front();
        return line;
      };
    }

    // Receives what the host prints about each typed line and keeps it in order for
    // wait_for_answers.
    nvhttp::console_line_writer_t writer() const {
      return [state = state](const std::string &line) {
        std::lock_guard lock {state->mutex};
        state->answers.push_back(line);
        state->changed.notify_all();
      };
    }

    /** Waits, for at most 10 seconds, until the host has answered `count` lines in all; those answers. */
    std::vector<std::string> wait_for_answers(std::size_t count) {
      std::unique_lock lock {state->mutex};
      // The result of the wait is not used: after a time-out the list is simply shorter than asked
      // for, so callers check its size.
      state->changed.wait_for(lock, 10s, [this, count] { return state->answers.size() >= count; });
      return state->answers;
    }

    // Lines queue up, so a test may type several ahead; each read takes the oldest one.
    void type(const std::string &line) {
      std::lock_guard lock {state->mutex};
      state->lines.push_back(line);
      state->changed.notify_all();
    }

    // Cannot be undone: from now on a read that finds no line returns at once.
    void close() {
      std::lock_guard lock {state->mutex};
      state->closed = true;
      state->changed.notify_all();
    }

    /** The lines the host has asked for so far. */
    int prompt_count() const {
      std::lock_guard lock {state->mutex};
      return state->prompts;
    }

    /** Waits, for at most 10 seconds, until the host has asked for `count` lines in all. */
    bool wait_for_prompts(int count) {
      std::unique_lock lock {state->mutex};
      // Counts prompts since the feed was made, so the second prompt of a test is awaited with 2.
      // False means the time ran out.
      return state->changed.wait_for(lock, 10s, [this, count] { return state->prompts >= count; });
    }

  private:
    // The fields below the mutex are read and changed only while it is held. One condition
    // variable serves the host's reads and the test's waits, so each change wakes all waiters, and
    // each checks its own condition.
    struct state_t {
      std::mutex mutex;
      std::condition_variable changed;
      std::deque<std::string> lines;
      std::vector<std::string> answers;
      int prompts = 0;
      bool closed = false;
    };

    std::shared_ptr<state_t> state;
  };

  // Like pairing_test, but the host takes PINs from the console feed instead of submit_pin.
  class console_pairing_test: public testing::Test {
  protected:
    console_pairing_test() {
      // The members, the host among them, are built before this body runs. The feed is installed
      // here, before any test sends a request that could open a prompt.
      nvhttp::set_console_pin_reader(console.reader(), console.writer());
    }

    // Runs before the members are destroyed, so a prompt that still waits is released before the
    // host shuts down. The clock is put back for the tests that shifted it.
    void TearDown() override {
      // Lets a prompt still waiting end; the closed feed stays the reader.
      console.close();
      set_pairing_clock(&std::chrono::steady_clock::now);
      clock_offset = std::chrono::steady_clock::duration::zero();
    }

    console_feed_t console;
    // The flag makes the host ask on the console for each request that needs a PIN.
    gamestream_host_t host {config::flag::pin_stdin};
    gamestream_client_t client {host.address()};
  };
}  // namespace

TEST(console_pin_reader, prompts_and_reads_one_line_as_typed) {
  std::istringstream typed {" 12a4 \nsecond\n"};
  std::ostringstream printed;
  // Only the line end is removed. Spaces and the letter come back as typed, so the reader does not
  // judge whether the text is a valid PIN.
  EXPECT_EQ(nvhttp::read_console_pin(typed, printed), " 12a4 ");
  EXPECT_EQ(printed.str(), "Please insert pin: ");

  std::istringstream closed;
  // The end of the input gives nullopt, which differs from an empty line.
  EXPECT_EQ(nvhttp::read_console_pin(closed, printed), std::nullopt);
}

TEST_F(console_pairing_test, pairs_with_pin_typed_on_the_console) {
  auto outcome = client.pair("9630", [this]() {
    ASSERT_TRUE(console.wait_for_prompts(1));
    // The prompt waits without the client-store lock: the HTTPS client check still answers.
    gamestream_client_t other {host.address()};
    // 401 is the right answer for an unpaired client; what matters is that an answer comes while
    // the prompt is open.
    EXPECT_EQ(other.get_https("/serverinfo").status_code(), 401);
    console.type("9630");
  });

  EXPECT_TRUE(outcome.host_proved_pin);
  ASSERT_TRUE(outcome.paired());
  // The uniqueid is a different one than at pairing, and the client is still recognised, by its
  // certificate.
  EXPECT_EQ(client.get_https("/serverinfo?uniqueid=x").element("PairStatus"), "1");
  auto devices = stored_devices(host.state_file);
  ASSERT_EQ(devices.size(), 1u);
  // The console asks for a PIN and not for a name, so the device is stored without one.
  EXPECT_EQ(devices.front().second.get<std::string>("name"), "");
  EXPECT_EQ(devices.front().second.get<std::string>("cert"), client.cert_pem());
}

TEST_F(console_pairing_test, a_waiting_prompt_does_not_stop_the_http_server) {
  // A client asks for a PIN; the prompt for it waits.
  test_support::held_request_t first {host.address().http_port, stranger_getservercert("first")};
  // The stranger's request is known to be first in line before the second client asks.
  ASSERT_TRUE(console.wait_for_prompts(1));

  gamestream_client_t other {host.address()};
  EXPECT_EQ(other.get_http("/serverinfo").status_code(), 200);

  // Another client's request is parked behind it and gets the next line typed.
  pairing_t pairing(client, "5182");
  auto pending = pairing.start_getservercert();
  EXPECT_TRUE(eventually([] { return parked_count() == 2; }));
  EXPECT_EQ(other.get_http("/serverinfo").status_code(), 200);
  // Typed in the order the requests arrived: "0000" is spent on the stranger, "5182" goes to the
  // client. The proof at the end holds only if the lines were not swapped.
  console.type("0000");
  console.type("5182");

  auto reply = pending.get();
  ASSERT_EQ(reply.element("paired"), "1");
  pairing.take_getservercert_reply(reply);
  EXPECT_EQ(pairing.clientchallenge().status_code(), 200);
  EXPECT_EQ(pairing.serverchallengeresp().status_code(), 200);
  EXPECT_TRUE(pairing.host_proved_pin);
}

// The prompt belongs to whichever request waits when the line is typed, not to the one that opened
// it.
TEST_F(console_pairing_test, a_pin_typed_after_a_retry_goes_to_the_retry) {
  gamestream_client_t stock {host.address(), stock_uniqueid};
  pairing_t impatient(stock, "1000");
  auto replaced = impatient.start_getservercert(salt_of('\x01'));
  ASSERT_TRUE(console.wait_for_prompts(1));

  // The prompt shown for the replaced request takes the PIN of the retry.
  pairing_t retry(stock, "6174");
  auto pending = retry.start_getservercert(salt_of('\x02'));
  EXPECT_EQ(replaced.get().element("paired"), "0");
  // Typing before the retry is parked could hand the PIN to nobody, so the test waits until the
  // retry's salt is in place.
  ASSERT_TRUE(eventually([] { return waiting_salt(stock_uniqueid) == salt_of('\x02'); }));
  console.type("6174");

  auto reply = pending.get();
  ASSERT_EQ(reply.element("paired"), "1");
  EXPECT_TRUE(finish_pairing(retry, reply));
  // The retry did not open a second prompt; the one already on screen served it.
  EXPECT_EQ(console.prompt_count(), 1);
  EXPECT_EQ(stock.get_https("/serverinfo?uniqueid=" + stock_uniqueid).element("PairStatus"), "1");
}

TEST_F(console_pairing_test, a_pin_typed_after_its_request_expired_goes_to_the_request_that_waits_now) {
  set_pairing_clock(&shifted_clock);
  // Uses a client of its own, so the later request is a new session and not a retry that would
  // replace this one.
  gamestream_client_t earlier_client {host.address()};
  pairing_t earlier(earlier_client, "1000");
  auto expired = earlier.start_getservercert();
  ASSERT_TRUE(console.wait_for_prompts(1));

  // The earlier request times out; the next one's arrival drops it.
  clock_offset = std::chrono::steady_clock::duration(nvhttp::pair_session_timeout);
  pairing_t current(client, "6174");
  auto pending = current.start_getservercert();
  // Both parts are needed: the new request is parked, and the expired one no longer counts as a
  // session.
  ASSERT_TRUE(eventually([this] { return !waiting_salt(client.uniqueid()).empty() && session_count() == 1; }));
  EXPECT_NE(expired.get().http.curl_code, CURLE_OK);

  // The PIN typed at the prompt shown for the expired request goes to the current one.
  console.type("6174");
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);  // safety bound: the reply never comes when the PIN is lost
  auto reply = pending.get();
  ASSERT_EQ(reply.element("paired"), "1");
  EXPECT_TRUE(finish_pairing(current, reply));
  EXPECT_EQ(console.prompt_count(), 1);
  auto answers = console.wait_for_answers(1);
  ASSERT_EQ(answers.size(), 1u);
  // The answer names the request that took the PIN, which here is not the one the prompt was
  // opened for.
  EXPECT_EQ(answers[0], "The PIN went to the pairing request of client [" + client.uniqueid() + "], device [roth], from [127.0.0.1]");
}

TEST_F(console_pairing_test, a_pin_typed_after_its_request_hung_up_is_not_spent_on_it) {
  test_support::held_request_t gone {host.address().http_port, stranger_getservercert("gone")};
  ASSERT_TRUE(console.wait_for_prompts(1));
  gone.hang_up();
  // The line is typed only after the host has dropped the request, so there is certainly nobody
  // left to take it.
  ASSERT_TRUE(eventually([] { return session_count() == 0; }));
  console.type("1111");
  auto answers = console.wait_for_answers(1);
  ASSERT_EQ(answers.size(), 1u);
  // The person at the console is told that the PIN was not used, so it is not mistaken for a
  // pairing that went through.
  EXPECT_EQ(answers[0], "No pairing request waits for a PIN any more; the PIN was not used. The prompt comes back when a client asks to pair.");

  // The next request is prompted for anew and takes the next PIN typed.
  pairing_t pairing(client, "5182");
  auto pending = pairing.start_getservercert();
  // The count includes the first prompt, so 2 means that a new one was opened for this request.
  ASSERT_TRUE(console.wait_for_prompts(2));
  console.type("5182");
  auto reply = pending.get();
  ASSERT_EQ(reply.element("paired"), "1");
  EXPECT_TRUE(finish_pairing(pairing, reply));
  EXPECT_EQ(console.wait_for_answers(2).back(), "The PIN went to the pairing request of client [" + client.uniqueid() + "], device [roth], from [127.0.0.1]");
}

TEST_F(console_pairing_test, closed_console_refuses_the_pairing) {
  // Closed before the request is sent, so the prompt gets nullopt at once and get() below returns
  // without a PIN being typed.
  console.close();
  pairing_t pairing(client, "");
  auto reply = pairing.start_getservercert().get();
  EXPECT_EQ(reply.status_code(), 400);
  EXPECT_EQ(reply.element("paired"), "0");
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(stored_devices(host.state_file).empty());
}

TEST_F(console_pairing_test, a_prompt_thread_that_cannot_be_made_refuses_the_request) {
  test_support::log_capture_t log;
  // Refuses only the thread with this name; the host's other threads can still be started.
  threads::set_refusal([](std::string_view name) {
    return name == "nvhttp::pin";
  });
  pairing_t refused(client, "");
  auto pending = refused.start_getservercert();
  // A bound only against a hang: the reply comes at once.
  const bool answered = pending.wait_for(std::chrono::seconds {10}) == std::future_status::ready;
  // The refusal is process-wide, so it is lifted before any ASSERT can leave the test.
  threads::set_refusal({});
  if (!answered) {
    // If the request is still waiting after all, a line lets it finish before the test fails.
    console.type("0000");
  }
  ASSERT_TRUE(answered) << "the request waits for a prompt that never comes";
  auto reply = pending.get();
  // 503, where a closed console gives 400: here the host could not even open a prompt.
  EXPECT_EQ(reply.status_code(), 503);
  EXPECT_EQ(reply.element("paired"), "0");
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(log.contains("Couldn't start thread [nvhttp::pin]: ")) << log.text();

  // The next request starts the prompt and pairs.
  auto outcome = client.pair("9630", [this]() {
    ASSERT_TRUE(console.wait_for_prompts(1));
    console.type("9630");
  });
  // The refusal left nothing behind that would keep a later request from starting its prompt.
  EXPECT_TRUE(outcome.paired());
}
