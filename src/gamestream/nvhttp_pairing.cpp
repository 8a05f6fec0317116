/**
 * @file src/gamestream/nvhttp_pairing.cpp
 * @brief The "/pair" exchange, the pairing sessions and the PIN entry.
 */
#include "src/gamestream/nvhttp_pairing.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "src/gamestream/client_store.h"
#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/core/threads.h"
#include "src/net/network.h"
#include "src/platform/common.h"
#include "src/platform/notify.h"
#include "src/core/util.h"

namespace nvhttp {
  std::unordered_map<std::string, pairing_state_t> pair_sessions;
  pairing_clock_t pairing_clock = &std::chrono::steady_clock::now;

  namespace {
    /** Guarded by the client-store lock; called without it. */
    console_pin_reader_t console_pin_reader = [] {
      return read_console_pin(std::cin, std::cout);
    };

    /** Guarded by the client-store lock; called without it. */
    console_line_writer_t console_line_writer = write_console_line;

    /** Whether a purge of expired sessions waits on the task pool; guarded by the client-store lock. */
    bool expiry_scheduled = false;

    /** Sessions made so far, numbering them in order; guarded by the client-store lock. */
    std::uint64_t sessions_made = 0;

    /** Whether the console prompt thread runs; guarded by the client-store lock. */
    bool console_prompt_running = false;

    /** The least time between two log lines of a getservercert that anybody on the network can repeat. */
    constexpr std::chrono::seconds repeated_request_log_interval {10};

    bool succeeded(const pt::ptree &tree) {
      return tree.get<int>("root.<xmlattr>.status_code", 0) == 200;
    }

    std::string as_text(const std::vector<std::uint8_t> &bytes) {
      return std::string(bytes.begin(), bytes.end());
    }

    /**
     * The 16 salt bytes from the first 32 characters of the salt text. With
     * fewer usable hex characters, the bytes decoded fill the end and the
     * front stays zero.
     */
    crypto::pairing_salt_t decode_salt(std::string_view salt) {
      auto bytes = util::hex_to_bytes(salt.substr(0, 32));
      crypto::pairing_salt_t decoded {};
      std::copy(bytes.begin(), bytes.end(), decoded.end() - bytes.size());
      return decoded;
    }

    /** Logs why the administrator's PIN is refused; never the PIN itself. */
    bool pin_is_well_formed(std::string_view pin) {
      if (pin.size() != 4) {
        BOOST_LOG(warning) << "Pin must be 4 digits, " << pin.size() << " provided";
        return false;
      }
      if (!std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        BOOST_LOG(warning) << "Pin must be numeric";
        return false;
      }
      return true;
    }

    /** The request of a session as the log and the console name it, its client's text made safe. */
    std::string describe_request(const pairing_state_t &session) {
      return "of client " + logging::client_text_in_brackets(session.client.uniqueid) + ", device " + logging::client_text_in_brackets(session.client.device_name) +
             ", from " + logging::client_text_in_brackets(session.client.address);
    }

    void expire_pair_sessions() {
      static logging::rate_limited_log_t timed_out_log {info, "Pairing request timed out: ", repeated_request_log_interval};
      auto now = pairing_clock();
      std::erase_if(pair_sessions, [now](const auto &entry) {
        if (entry.second.expires_at > now) {
          return false;
        }
        timed_out_log.occurred(describe_request(entry.second));
        return true;
      });
    }

    void schedule_expiry();

    /** Task-pool task: drop expired sessions, then wait for the next deadline. */
    void run_scheduled_expiry() {
      std::lock_guard lock {client_store_mutex};
      expiry_scheduled = false;
      expire_pair_sessions();
      schedule_expiry();
    }

    /**
     * Makes sure one purge is queued on the task pool for the earliest
     * deadline, so that a waiting client is let go in time even when nothing
     * else touches the sessions. One purge at a time keeps the queue small
     * however many requests arrive.
     */
    void schedule_expiry() {
      if (expiry_scheduled || pair_sessions.empty()) {
        return;
      }
      auto earliest = std::min_element(pair_sessions.begin(), pair_sessions.end(), [](const auto &a, const auto &b) {
                        return a.second.expires_at < b.second.expires_at;
                      })->second.expires_at;
      auto delay = std::max<std::chrono::steady_clock::duration>(earliest - pairing_clock(), std::chrono::seconds(1));
      expiry_scheduled = true;
      task_pool.pushDelayed(&run_scheduled_expiry, delay);
    }

    /** Gives the session a full time-out from now. */
    void keep_alive(pairing_state_t &session) {
      session.expires_at = pairing_clock() + pair_session_timeout;
      schedule_expiry();
    }

    /** A session waits for its PIN while its getservercert reply is parked. */
    bool waits_for_pin(const pairing_state_t &session) {
      return !std::holds_alternative<std::monostate>(session.pending_response);
    }

    /** Whether `response` is the reply parked in `session`. */
    bool parks(const pairing_state_t &session, const std::shared_ptr<SimpleWeb::Response> &response) {
      const auto *parked = std::get_if<std::shared_ptr<SimpleWeb::Response>>(&session.pending_response);
      return parked && *parked == response;
    }

    /** Sessions, waiting or further on, whose last getservercert came from `address`. */
    std::size_t sessions_from(const std::string &address) {
      return static_cast<std::size_t>(std::count_if(pair_sessions.begin(), pair_sessions.end(), [&address](const auto &entry) {
        return entry.second.client.address == address;
      }));
    }

    /** The oldest session that waits for its PIN; nullptr when none does. */
    pairing_state_t *oldest_waiting_session() {
      pairing_state_t *oldest = nullptr;
      for (auto &entry : pair_sessions) {
        auto &session = entry.second;
        if (waits_for_pin(session) && (!oldest || session.sequence < oldest->sequence)) {
          oldest = &session;
        }
      }
      return oldest;
    }

    /**
     * Writes `tree` as a "200 OK" XML reply into a parked getservercert
     * response, whichever server it came from; releasing the response sends it.
     */
    void write_parked_reply(const pending_response_t &parked, const pt::ptree &tree) {
      auto xml = xml_text(tree);
      std::visit(
        [&xml](const auto &response) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(response)>, std::monostate>) {
            response->write("200 OK", xml);
          }
        },
        parked);
    }

    /** The refusal of a getservercert request. */
    void refuse_getservercert(pt::ptree &tree, int status_code, const std::string &message) {
      tree.put("root.paired", 0);
      put_status(tree, status_code, message);
    }

    bool is_hex_text(std::string_view text) {
      return !text.empty() && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
    }

    /** Why the arguments of a getservercert request cannot start a pairing; empty when they can. */
    std::string getservercert_argument_error(const SimpleWeb::CaseInsensitiveMultimap &args) {
      auto client_cert = args.find("clientcert");
      if (client_cert == args.end()) {
        return "Missing clientcert parameter";
      }
      if (!is_hex_text(client_cert->second)) {
        return "Invalid clientcert parameter";
      }
      if (args.find("salt") == args.end()) {
        return "Missing salt parameter";
      }
      return {};
    }

    /**
     * Answers the parked getservercert reply of `session` with paired 0 and
     * drops it: a newer request of the same client waits in its place.
     */
    void let_go_of_replaced_request(pairing_state_t &session) {
      static logging::rate_limited_log_t replaced_log {info, "Pairing request replaced by a retry of the same client: ", repeated_request_log_interval};
      replaced_log.occurred(describe_request(session));
      pt::ptree tree;
      refuse_getservercert(tree, 400, "Replaced by a newer pairing request of this client");
      write_parked_reply(std::exchange(session.pending_response, pending_response_t {}), tree);
    }

    /**
     * Finds or creates the session of a getservercert request. A session
     * that exists keeps its certificate, name, key and phase. While the
     * session waits for its PIN, a request with the same client certificate
     * is the client trying again (stock clients all send one uniqueid, so
     * the certificate tells clients apart): the earlier request is let go.
     * @return nullptr, with the refusal in `tree`, while a request with
     *         another certificate waits for its PIN (it keeps its salt and
     *         parked reply), or when a new session would pass
     *         `max_pair_sessions` or `max_pair_sessions_per_address`.
     */
    pairing_state_t *session_for_getservercert(const std::string &uniqueid, const std::string &client_cert_hex, const std::string &address, pt::ptree &tree) {
      auto existing = pair_sessions.find(uniqueid);
      if (existing != pair_sessions.end() && waits_for_pin(existing->second)) {
        if (util::hex_to_bytes(client_cert_hex) != existing->second.client.cert) {
          static logging::rate_limited_log_t refused_log {warning, "Pairing request refused, another one of its uniqueid waits for its PIN: ", repeated_request_log_interval};
          refused_log.occurred(logging::client_text_in_brackets(uniqueid) + " from " + logging::client_text_in_brackets(address));
          refuse_getservercert(tree, 503, "A pairing request of this client is already waiting for its PIN");
          return nullptr;
        }
        let_go_of_replaced_request(existing->second);
        return &existing->second;
      }
      if (existing != pair_sessions.end()) {
        return &existing->second;
      }
      if (pair_sessions.size() >= max_pair_sessions) {
        static logging::rate_limited_log_t too_many_log {warning, "Too many pending pairing requests; refused the one of client ", repeated_request_log_interval};
        too_many_log.occurred(logging::client_text_in_brackets(uniqueid) + " from " + logging::client_text_in_brackets(address));
        refuse_getservercert(tree, 503, "Too many pending pairing requests");
        return nullptr;
      }
      if (sessions_from(address) >= max_pair_sessions_per_address) {
        static logging::rate_limited_log_t address_share_log {warning, "Too many pending pairing requests from one address; refused the one of client ", repeated_request_log_interval};
        address_share_log.occurred(logging::client_text_in_brackets(uniqueid) + " from " + logging::client_text_in_brackets(address));
        refuse_getservercert(tree, 503, "Too many pending pairing requests");
        return nullptr;
      }
      auto client_cert = util::hex_to_bytes(client_cert_hex);
      BOOST_LOG(debug) << "Client certificate of pairing request: " << logging::client_text_in_brackets(client_cert);
      auto &session = pair_sessions[uniqueid];
      session.client.uniqueid = uniqueid;
      session.client.cert = std::move(client_cert);
      session.signing_key = crypto::pkey_from_pem(server_key_pem);
      session.sequence = ++sessions_made;
      return &session;
    }

    /**
     * Applies a line typed at the console to the request that waits now,
     * never to the one that waited when the prompt was shown: that one may
     * have hung up, timed out or been replaced meanwhile. Answers the
     * request's parked reply with phase 1's reply or, when the console has no
     * more input, with the failure.
     * @return what to tell the console; empty when nothing is to be told.
     */
    std::string apply_console_pin(const std::optional<std::string> &pin) {
      auto *session = oldest_waiting_session();
      if (!session) {
        BOOST_LOG(info) << "No pairing request waits for the PIN typed on the console; it was not used";
        return "No pairing request waits for a PIN any more; the PIN was not used. The prompt comes back when a client asks to pair.";
      }
      auto parked = std::exchange(session->pending_response, pending_response_t {});
      pt::ptree tree;
      std::string answer;
      if (!pin) {
        BOOST_LOG(error) << "Couldn't read the pairing PIN: standard input is closed";
        pair_fail(*session, tree, "Pin not entered");
      } else {
        answer = "The PIN went to the pairing request " + describe_request(*session);
        BOOST_LOG(info) << "The PIN typed on the console went to the pairing request " << describe_request(*session);
        getservercert(*session, tree, *pin);
        if (succeeded(tree)) {
          keep_alive(*session);
        }
      }
      write_parked_reply(parked, tree);
      return answer;
    }

    /**
     * The console prompt thread: asks for one line while a session waits,
     * gives it to the session that waits when it is typed, and ends when
     * none waits. It reads and writes without the client-store lock, so the
     * servers and the other users of the lock go on meanwhile.
     */
    void prompt_for_console_pins() {
      platf::set_thread_name("nvhttp::pin");
      std::unique_lock lock {client_store_mutex};
      while (oldest_waiting_session()) {
        auto reader = console_pin_reader;
        lock.unlock();
        auto pin = reader();
        lock.lock();
        auto answer = apply_console_pin(pin);
        if (answer.empty()) {
          continue;
        }
        auto writer = console_line_writer;
        lock.unlock();
        writer(answer);
        lock.lock();
      }
      console_prompt_running = false;
    }

    /**
     * Drops the session of `uniqueid` when `parked` is still its parked
     * request: its client hung up, so nobody could receive the reply to a
     * PIN. Runs on the server's I/O thread; the request may have been
     * answered or replaced meanwhile, and then nothing happens.
     */
    void drop_hung_up_request(const std::string &uniqueid, const std::weak_ptr<SimpleWeb::Response> &parked) {
      static logging::rate_limited_log_t hung_up_log {info, "Pairing request dropped, its client hung up: ", repeated_request_log_interval};
      std::lock_guard lock {client_store_mutex};
      auto response = parked.lock();
      auto session = pair_sessions.find(uniqueid);
      if (!response || session == pair_sessions.end() || !parks(session->second, response)) {
        return;
      }
      hung_up_log.occurred(describe_request(session->second));
      pair_sessions.erase(session);
    }

    /**
     * Starts the console prompt thread unless it runs. The thread is detached:
     * a read from the console cannot be interrupted, so nothing could join it
     * while nobody types.
     * @return false when no thread could be made (logged).
     */
    bool start_console_prompt() {
      if (console_prompt_running) {
        return true;
      }
      auto prompt = threads::start("nvhttp::pin", prompt_for_console_pins);
      if (!prompt.joinable()) {
        return false;
      }
      prompt.detach();
      console_prompt_running = true;
      return true;
    }

    /**
     * The getservercert request: make or find the session and park the reply
     * until the PIN comes, from `submit_pin` or, in console mode, from the
     * console prompt thread; or until the client hangs up.
     * @return true when the reply was parked and the guard must stay off.
     */
    bool handle_getservercert(const SimpleWeb::CaseInsensitiveMultimap &args, const std::string &uniqueid, const std::string &address, pt::ptree &tree, const std::shared_ptr<SimpleWeb::Response> &response) {
      // Checked before any session is touched, so that a refused request leaves nothing behind.
      if (auto error = getservercert_argument_error(args); !error.empty()) {
        static logging::rate_limited_log_t refused_log {warning, "Pairing request of client ", repeated_request_log_interval};
        refused_log.occurred(logging::client_text_in_brackets(uniqueid) + " from " + logging::client_text_in_brackets(address) + " refused: " + error);
        refuse_getservercert(tree, 400, error);
        return false;
      }
      auto *session = session_for_getservercert(uniqueid, query_arg(args, "clientcert"), address, tree);
      if (!session) {
        return false;
      }
      if ((config::general.flags & config::flag::pin_stdin) && !start_console_prompt()) {
        // Nobody would ask for the PIN: the request ends instead of waiting.
        refuse_getservercert(tree, 503, "The PIN cannot be asked for now");
        remove_pair_session(uniqueid);
        return false;
      }
      keep_alive(*session);
      session->salt = query_arg(args, "salt");
      session->client.address = address;
      auto device_name = args.find("devicename");
      session->client.device_name = device_name == args.end() ? std::string {} : device_name->second;
      session->pending_response = response;
      response->watch_peer_close([uniqueid, parked = std::weak_ptr(response)]() {
        drop_hung_up_request(uniqueid, parked);
      });

      if (!(config::general.flags & config::flag::pin_stdin)) {
        platf::notify_pairing_request();
      }
      return true;
    }

    /** Runs the phase named by the first phase argument present. */
    void run_phase(pairing_state_t &session, cert_queue_t &paired_cert_queue, const SimpleWeb::CaseInsensitiveMultimap &args, pt::ptree &tree) {
      auto challenge = args.find("clientchallenge");
      auto response = args.find("serverchallengeresp");
      auto secret = args.find("clientpairingsecret");
      if (challenge != args.end()) {
        clientchallenge(session, tree, util::hex_to_bytes(challenge->second));
      } else if (response != args.end()) {
        serverchallengeresp(session, tree, util::hex_to_bytes(response->second));
      } else if (secret != args.end()) {
        clientpairingsecret(session, paired_cert_queue, tree, util::hex_to_bytes(secret->second));
      } else {
        put_status(tree, 404, "Invalid pairing request");
      }
    }

    /**
     * Answers one "/pair" request of the client `uniqueid`.
     * @return true when the reply was parked and the guard must stay off.
     */
    bool answer_pair_request(cert_queue_t &paired_cert_queue, const SimpleWeb::CaseInsensitiveMultimap &args, const std::string &uniqueid, const std::string &address, pt::ptree &tree, const std::shared_ptr<SimpleWeb::Response> &response) {
      if (auto phrase = args.find("phrase"); phrase != args.end()) {
        if (phrase->second == "getservercert") {
          return handle_getservercert(args, uniqueid, address, tree, response);
        }
        if (phrase->second == "pairchallenge") {
          tree.put("root.paired", 1);
          put_status(tree, 200);
          return false;
        }
      }

      auto session = pair_sessions.find(uniqueid);
      if (session == pair_sessions.end()) {
        put_status(tree, 400, "Invalid uniqueid");
        return false;
      }
      keep_alive(session->second);
      run_phase(session->second, paired_cert_queue, args, tree);
      return false;
    }
  }  // namespace

  template<class T>
  void pair(cert_queue_t &paired_cert_queue, resp_t<T> response, req_t<T> request) {
    log_request<T>(request);
    pt::ptree tree;
    std::lock_guard lock {client_store_mutex};
    auto reply_guard = send_xml_reply<T>(tree, response);

    auto args = request->parse_query_string();
    auto uniqueid_arg = args.find("uniqueid");
    if (uniqueid_arg == args.end()) {
      put_status(tree, 400, "Missing uniqueid parameter");
      return;
    }
    const std::string uniqueid = uniqueid_arg->second;
    const auto address = net::address_text(request->remote_endpoint().address());
    expire_pair_sessions();

    try {
      if (answer_pair_request(paired_cert_queue, args, uniqueid, address, tree, response)) {
        reply_guard.disable();
      }
    } catch (const std::exception &e) {
      // A pairing that failed halfway cannot go on: the client starts again.
      static logging::rate_limited_log_t failed_log {warning, "Pairing request of client ", repeated_request_log_interval};
      failed_log.occurred(logging::client_text_in_brackets(uniqueid) + " from " + logging::client_text_in_brackets(address) + " failed: " + e.what());
      remove_pair_session(uniqueid);
      tree.clear();
      tree.put("root.paired", 0);
      put_status(tree, 400, "Pairing request failed");
    }
  }

  template void pair<SimpleWeb::HTTP>(cert_queue_t &, resp_t<SimpleWeb::HTTP>, req_t<SimpleWeb::HTTP>);
  template void pair<LumivaneHTTPS>(cert_queue_t &, resp_t<LumivaneHTTPS>, req_t<LumivaneHTTPS>);

  void getservercert(pairing_state_t &session, pt::ptree &tree, std::string_view pin) {
    if (session.last_phase != pairing_phase_e::none) {
      pair_fail(session, tree, "Out of order call to getservercert");
      return;
    }
    session.last_phase = pairing_phase_e::getservercert;
    if (session.salt.size() < 32) {
      pair_fail(session, tree, "Salt too short");
      return;
    }
    session.cipher_key = crypto::aes_key_from_pin(decode_salt(session.salt), pin);

    tree.put("root.paired", 1);
    tree.put("root.plaincert", util::bytes_to_hex(server_cert_pem));
    put_status(tree, 200);
  }

  void clientchallenge(pairing_state_t &session, pt::ptree &tree, std::string_view challenge) {
    if (session.last_phase != pairing_phase_e::getservercert) {
      pair_fail(session, tree, "Out of order call to clientchallenge");
      return;
    }
    session.last_phase = pairing_phase_e::clientchallenge;
    if (!session.cipher_key) {
      pair_fail(session, tree, "Cipher key not set");
      return;
    }

    auto server_secret = crypto::random_bytes(16);
    auto server_challenge = crypto::random_bytes(16);
    if (server_secret.size() != 16 || server_challenge.size() != 16) {
      BOOST_LOG(error) << "Couldn't generate the random values of a pairing";
      pair_fail(session, tree, "Couldn't generate random values");
      return;
    }

    // A challenge that is not whole blocks decrypts to nothing; the client then fails the host's proof.
    crypto::aes_ecb_t cipher(*session.cipher_key, false);
    std::vector<std::uint8_t> decrypted;
    cipher.decrypt(challenge, decrypted);

    auto host_cert = crypto::x509_from_pem(server_cert_pem);
    auto hash = crypto::sha256(as_text(decrypted) + std::string(crypto::x509_signature(host_cert.get())) + server_secret);

    std::vector<std::uint8_t> answer;
    cipher.encrypt(std::string(hash.begin(), hash.end()) + server_challenge, answer);

    session.server_secret = std::move(server_secret);
    session.server_challenge = std::move(server_challenge);
    tree.put("root.paired", 1);
    tree.put("root.challengeresponse", util::bytes_to_hex(answer.data(), answer.data() + answer.size()));
    put_status(tree, 200);
  }

  void serverchallengeresp(pairing_state_t &session, pt::ptree &tree, std::string_view encrypted_response) {
    if (session.last_phase != pairing_phase_e::clientchallenge) {
      pair_fail(session, tree, "Out of order call to serverchallengeresp");
      return;
    }
    session.last_phase = pairing_phase_e::serverchallengeresp;
    if (!session.cipher_key || session.server_secret.empty()) {
      pair_fail(session, tree, "Cipher key or serversecret not set");
      return;
    }

    crypto::aes_ecb_t cipher(*session.cipher_key, false);
    cipher.decrypt(encrypted_response, session.client_hash);

    auto signature = crypto::sign_sha256(session.signing_key.get(), session.server_secret);
    if (signature.empty()) {
      // Without the host's signature the client cannot trust the host: no pairing.
      BOOST_LOG(error) << "Couldn't sign the pairing secret with the host key";
      pair_fail(session, tree, "Couldn't sign the pairing secret");
      return;
    }

    tree.put("root.pairingsecret", util::bytes_to_hex(session.server_secret + as_text(signature)));
    tree.put("root.paired", 1);
    put_status(tree, 200);
  }

  void clientpairingsecret(pairing_state_t &session, cert_queue_t &paired_cert_queue, pt::ptree &tree, std::string_view pairing_secret) {
    if (session.last_phase != pairing_phase_e::serverchallengeresp) {
      pair_fail(session, tree, "Out of order call to clientpairingsecret");
      return;
    }
    session.last_phase = pairing_phase_e::clientpairingsecret;
    if (pairing_secret.size() <= 16) {
      pair_fail(session, tree, "Client pairing secret too short");
      return;
    }
    auto client_secret = pairing_secret.substr(0, 16);
    auto client_signature = pairing_secret.substr(16);

    auto client_cert = crypto::x509_from_pem(session.client.cert);
    if (!client_cert) {
      pair_fail(session, tree, "Invalid client certificate");
      return;
    }

    auto expected_hash = crypto::sha256(session.server_challenge + std::string(crypto::x509_signature(client_cert.get())) + std::string(client_secret));
    bool hash_matches = session.client_hash.size() == expected_hash.size() &&
                        CRYPTO_memcmp(session.client_hash.data(), expected_hash.data(), expected_hash.size()) == 0;
    bool signature_matches = crypto::verify_sha256(client_cert.get(), client_secret, client_signature);

    if (hash_matches && signature_matches && !add_paired_client(session.client.name, session.client.cert)) {
      // A pairing the host cannot keep would be lost at its next start.
      tree.put("root.paired", 0);
      BOOST_LOG(error) << "Pairing of client " << logging::client_text_in_brackets(session.client.uniqueid) << " failed: it could not be saved";
    } else if (hash_matches && signature_matches) {
      tree.put("root.paired", 1);
      paired_cert_queue.push(crypto::x509_from_pem(session.client.cert));
      BOOST_LOG(info) << "Paired client " << logging::client_text_in_brackets(session.client.uniqueid);
    } else {
      tree.put("root.paired", 0);
      BOOST_LOG(warning) << "Pairing of client " << logging::client_text_in_brackets(session.client.uniqueid) << " refused: its hash or signature did not check out";
    }

    auto uniqueid = session.client.uniqueid;
    remove_pair_session(uniqueid);
    put_status(tree, 200);
  }

  void pair_fail(pairing_state_t &session, pt::ptree &tree, const std::string &reason) {
    // Anybody can make a session and fail it at once, as often as they like.
    static logging::rate_limited_log_t failed_log {warning, "Pairing of client ", repeated_request_log_interval};
    failed_log.occurred(logging::client_text_in_brackets(session.client.uniqueid) + " failed: " + reason);
    tree.put("root.paired", 0);
    put_status(tree, 400, reason);
    auto uniqueid = session.client.uniqueid;
    remove_pair_session(uniqueid);
  }

  std::optional<std::string> read_console_pin(std::istream &in, std::ostream &out) {
    out << "Please insert pin: " << std::flush;
    std::string pin;
    if (!std::getline(in, pin)) {
      return std::nullopt;
    }
    return pin;
  }

  void write_console_line(const std::string &line) {
    std::cout << line << std::endl;
  }

  void set_console_pin_reader(console_pin_reader_t reader, console_line_writer_t writer) {
    std::lock_guard lock {client_store_mutex};
    console_pin_reader = std::move(reader);
    console_line_writer = std::move(writer);
  }

  void remove_pair_session(const std::string &uniqueid) {
    pair_sessions.erase(uniqueid);
  }

  std::optional<pin_recipient_t> submit_pin(const std::string &pin, const std::string &name) {
    std::lock_guard lock {client_store_mutex};
    expire_pair_sessions();
    auto *session = oldest_waiting_session();
    if (!session) {
      BOOST_LOG(warning) << "No pairing request is waiting for a PIN";
      return std::nullopt;
    }
    if (!pin_is_well_formed(pin)) {
      return std::nullopt;
    }

    pt::ptree tree;
    getservercert(*session, tree, pin);
    if (!succeeded(tree)) {
      return std::nullopt;
    }
    session->client.name = name;
    keep_alive(*session);
    write_parked_reply(std::exchange(session->pending_response, pending_response_t {}), tree);
    BOOST_LOG(info) << "The PIN went to the pairing request " << describe_request(*session);
    return pin_recipient_t {session->client.device_name, session->client.address};
  }
}  // namespace nvhttp
