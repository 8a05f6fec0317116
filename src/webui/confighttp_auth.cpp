/**
 * @file src/webui/confighttp_auth.cpp
 * @brief The access checks of the web configuration service: origin gate,
 *        Basic authentication, content type and CSRF tokens.
 */
#include "src/webui/confighttp.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "src/config/config.h"
#include "src/core/crypto.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/gamestream/httpshared.h"
#include "src/net/network.h"
#include "src/webui/login_throttle.h"

namespace confighttp {
  // Holds one token for each client id, as get_client_id forms it. Lock csrf_tokens_mutex for
  // every access, reads included, since both functions that use the map may erase entries.
  std::map<std::string, csrf_token_t> csrf_tokens;
  std::mutex csrf_tokens_mutex;

  namespace {
    // The set includes %, & and =, which have a meaning of their own in a query string, so a
    // client that sends its token as csrf_token in the URL has to percent-encode it.
    constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";
    // With 69 characters to choose from, 32 of them give at most about 195 bits.
    constexpr std::size_t token_length = 32;
    // Counted from the moment the token is made; using a token does not extend it.
    constexpr std::chrono::seconds token_lifetime {3600};
    /** Refused logins may come without pause: their lines are written at most once in this while. */
    constexpr std::chrono::seconds refusal_log_interval {10};

    // The static is built on the first call and shared by all later ones, so the interval holds
    // across requests. Each kind of refusal has a limiter of its own, and a flood of one kind does
    // not use up the allowance of another.
    logging::rate_limited_log_t &unauthorized_log() {
      static logging::rate_limited_log_t log {info, "Web UI: ", refusal_log_interval, host_clock::now};
      return log;
    }

    logging::rate_limited_log_t &refused_origin_log() {
      static logging::rate_limited_log_t log {info, "Web UI: ", refusal_log_interval, host_clock::now};
      return log;
    }

    logging::rate_limited_log_t &lockout_log() {
      static logging::rate_limited_log_t log {warning, "Web UI: ", refusal_log_interval, host_clock::now};
      return log;
    }

    logging::rate_limited_log_t &paused_logins_log() {
      static logging::rate_limited_log_t log {warning, "Web UI: ", refusal_log_interval, host_clock::now};
      return log;
    }

    /** A wrong password, counted against the address: the lock-out it started is logged; then 401. */
    void refuse_login(const resp_https_t &response, const req_https_t &request, std::chrono::seconds lockout) {
      // Zero means that this failure started no lock-out, so only the ordinary line of
      // reply_unauthorized is written.
      if (lockout > std::chrono::seconds::zero()) {
        const auto address = client_address(request);
        lockout_log().occurred("[" + address + "] -- " + std::to_string(login_throttle.failures(address)) + " failed logins; refusing logins from this address for " + std::to_string(lockout.count()) + " seconds");
      }
      reply_unauthorized(response, request);
    }

    /** Equal length and bytes, in time that does not depend on where they differ. */
    bool constant_time_equal(std::string_view a, std::string_view b) {
      // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
      // both sides and would run past the end of the shorter one.
      return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }

    /** The user name and password of decoded Basic credentials; none without a colon or with an empty password. */
    std::optional<std::pair<std::string, std::string>> split_credentials(const std::string &decoded) {
      // The first colon divides the two, so a password may hold colons but a user name may not:
      // "ann:a:b" gives "ann" and "a:b".
      const auto colon = decoded.find(':');
      if (colon == std::string::npos || colon + 1 == decoded.size()) {
        return std::nullopt;
      }
      return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
    }

    // The pointer leads into the request's own header map; it is valid only while the request
    // lives and its headers stay unchanged.
    const std::string *find_header(const req_https_t &request, const std::string &name) {
      const auto found = request->header.find(name);
      return found == request->header.end() ? nullptr : &found->second;
    }

    /** An origin's scheme, host and port; the port is the scheme's default when none is written. */
    struct origin_t {
      // The views point into the text given to parse_origin, which must outlive this value.
      std::string_view scheme;
      std::string_view host;
      unsigned port = 0;

      bool operator==(const origin_t &) const = default;
    };

    // No port means a scheme that is not accepted, and parse_origin then refuses the whole text.
    // The match is exact, so "HTTPS" gives none.
    std::optional<unsigned> default_port(std::string_view scheme) {
      if (scheme == "https") {
        return 443;
      }
      if (scheme == "http") {
        return 80;
      }
      return std::nullopt;
    }

    /** One to five decimal digits naming a port up to 65535. */
    std::optional<unsigned> parse_port(std::string_view text) {
      // The limit of five digits keeps the sum below at 99999 or less, so it cannot overflow;
      // 65536 to 99999 are then refused at the end.
      if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
      }
      unsigned port = 0;
      for (const char digit : text) {
        port = port * 10 + static_cast<unsigned>(digit - '0');
      }
      return port <= 65535 ? std::optional {port} : std::nullopt;
    }

    /** The host at the start of an authority: a bracketed IPv6 address, or letters, digits, dots and hyphens. */
    std::string_view host_of(std::string_view authority) {
      // The brackets stay part of the host, so "[::1]:8443" gives "[::1]" and leaves ":8443" for
      // the port. Without a closing bracket, or with other characters inside, the host is empty
      // and parse_origin refuses it.
      if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        const bool well_formed = close != std::string_view::npos && authority.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
        return well_formed ? authority.substr(0, close + 1) : std::string_view {};
      }
      constexpr std::string_view host_characters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
      return authority.substr(0, std::min(authority.find_first_not_of(host_characters), authority.size()));
    }

    /**
     * "scheme://host" with an optional ":port", read exactly: anything else in
     * the authority (user information, say) makes it no origin. With
     * `path_allowed` (a Referer) a path, query or fragment may follow.
     */
    std::optional<origin_t> parse_origin(std::string_view text, bool path_allowed) {
      // The opaque origin "null", which browsers send for some pages, has no separator and so
      // never counts as an origin.
      const auto separator = text.find("://");
      if (separator == std::string_view::npos) {
        return std::nullopt;
      }
      origin_t origin;
      origin.scheme = text.substr(0, separator);
      auto port = default_port(origin.scheme);
      auto authority = text.substr(separator + 3);
      const auto authority_end = authority.find_first_of("/?#");
      if (!port || (authority_end != std::string_view::npos && !path_allowed)) {
        return std::nullopt;
      }
      authority = authority.substr(0, authority_end);
      origin.host = host_of(authority);
      const auto after_host = authority.substr(origin.host.size());
      // Whatever follows the host must be a colon and a valid port, which replaces the default.
      // "pc.lan:" is refused, since its port text is empty.
      if (!after_host.empty()) {
        port = after_host.starts_with(':') ? parse_port(after_host.substr(1)) : std::nullopt;
      }
      if (origin.host.empty() || !port) {
        return std::nullopt;
      }
      origin.port = *port;
      return origin;
    }

    /** Scheme, host and port equal those of a configured origin. */
    bool is_allowed_origin(std::string_view value, bool path_allowed) {
      const auto origin = parse_origin(value, path_allowed);
      return origin && std::any_of(config::general.csrf_allowed_origins.begin(), config::general.csrf_allowed_origins.end(), [&origin](const std::string &allowed) {
               return parse_origin(allowed, false) == origin;
             });
    }
  }  // namespace

  bool matches_stored_credentials(const std::string &username, const std::string &password) {
    // The configuration holds the salted hash, not the password, so the given password is hashed
    // the same way. Hashing and both comparisons are done before the results are joined; a wrong
    // user name does not cut the work short. The user name is compared without regard to letter
    // case.
    const auto hash = httpshared::hash_password(password, config::general.salt);
    const bool user_matches = SimpleWeb::case_insensitive_equal(username, config::general.username);
    const bool password_matches = constant_time_equal(hash, config::general.password);
    return user_matches && password_matches;
  }

  // The WWW-Authenticate header makes a browser ask for a user name and password. Missing
  // credentials, wrong ones, a locked-out address and paused logins all get this same answer, so
  // the client cannot tell them apart; only the log does.
  void reply_unauthorized(resp_https_t response, req_https_t request) {
    unauthorized_log().occurred("[" + client_address(request) + "] -- not authorized");
    const nlohmann::json body {{"error", "Unauthorized"}, {"status", false}, {"status_code", 401}};
    const SimpleWeb::CaseInsensitiveMultimap header {
      {"Content-Type", "application/json"},
      {"WWW-Authenticate", R"(Basic realm="Lumivane Gamestream Host", charset="UTF-8")"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", "frame-ancestors 'none';"},
    };
    response->write("401 Unauthorized", body.dump(), header);
  }

  bool check_origin(resp_https_t response, req_https_t request) {
    const auto address = client_address(request);
    // Relies on the order of the address classes: any class up to the configured one is let in. On
    // refusal the 403 has already been written, so the caller must just return.
    if (net::classify_address(address) <= httpshared::origin_web_ui_allowed) {
      return true;
    }
    refused_origin_log().occurred("[" + address + "] -- denied");
    response->write("403 Forbidden");
    return false;
  }

  // False means that a response has already been written, so callers must stop without writing
  // another. The origin is checked first, so an address outside the allowed range learns nothing
  // about logins and is not counted by the throttle.
  bool check_auth(resp_https_t response, req_https_t request) {
    if (!check_origin(response, request)) {
      return false;
    }
    // Until a user name is set there is nothing to compare with, so the request is sent to the
    // welcome page whatever credentials it carries.
    if (config::general.username.empty()) {
      reply_redirect(response, request, "/welcome");
      return false;
    }
    const auto *authorization = find_header(request, "Authorization");
    if (!authorization) {
      reply_unauthorized(response, request);
      return false;
    }
    // The scheme word and its blank are not looked at.
    const auto encoded = authorization->size() > 6 ? std::string_view {*authorization}.substr(6) : std::string_view {};
    // Decoding and hashing sit in the callback, so they run only when the throttle calls it.
    // Credentials that cannot be split count as a wrong login, just like a wrong password.
    const auto outcome = login_throttle.check(client_address(request), [&encoded] {
      const auto credentials = split_credentials(SimpleWeb::Crypto::Base64::decode(encoded));
      return credentials && matches_stored_credentials(credentials->first, credentials->second);
    });
    switch (outcome.result) {
      case login_result_e::accepted:
        return true;
      case login_result_e::wrong:
        refuse_login(response, request, outcome.lockout);
        return false;
      case login_result_e::address_locked_out:
        reply_unauthorized(response, request);
        return false;
      case login_result_e::all_logins_paused:
        paused_logins_log().occurred(std::to_string(login_throttle_t::failed_logins_per_minute) + " failed logins from all addresses within a minute; refusing every login unchecked until fewer");
        reply_unauthorized(response, request);
        return false;
    }
    // Denies access should the result ever be a value that none of the cases names.
    return false;
  }

  std::optional<SimpleWeb::Admission> admit_request(resp_https_t response, req_https_t request) {
    const auto *route = find_route(request->method, request->path);
    // An unknown route needs no login here but is held to the small content limit.
    if (!route) {
      return SimpleWeb::Admission {small_content_limit, false};
    }
    // A first_credentials route is open only while no user name is configured; once one is stored,
    // it needs a login like the authenticated routes.
    const bool needs_credentials =
      route->access == access_e::authenticated || (route->access == access_e::first_credentials && !config::general.username.empty());
    if (!needs_credentials) {
      return SimpleWeb::Admission {route->max_content, false};
    }
    // check_auth has already answered, so the empty result must not lead to a second response.
    if (!check_auth(response, request)) {
      return std::nullopt;
    }
    return SimpleWeb::Admission {route->max_content, true};
  }

  // The id must come out the same when a token is issued and when it is checked, or the token is
  // not found. The credentials are only read here, not verified, so call this after check_auth.
  // The user name keeps the letter case that was sent: "Ann" and "ann" have separate tokens.
  std::string get_client_id(req_https_t request) {
    const auto *authorization = find_header(request, "Authorization");
    if (!config::general.username.empty() && authorization && authorization->size() > 5 && authorization->starts_with("Basic ")) {
      const auto credentials = split_credentials(SimpleWeb::Crypto::Base64::decode(std::string_view {*authorization}.substr(6)));
      if (credentials) {
        return credentials->first;
      }
    }
    return client_address(request);
  }

  bool require_content_type(resp_https_t response, req_https_t request, std::string_view content_type) {
    const auto *value = find_header(request, "content-type");
    if (!value) {
      reply_bad_request(response, request, "Content type not provided");
      return false;
    }
    // Parameters are dropped and blanks trimmed before comparing, so "Application/JSON ;
    // charset=utf-8" matches "application/json".
    std::string media_type = value->substr(0, value->find(';'));
    const auto first = media_type.find_first_not_of(" \t\r\n");
    const auto last = media_type.find_last_not_of(" \t\r\n");
    // A value of blanks alone has no first character, and substr would throw for npos; it becomes
    // empty text instead.
    media_type = first == std::string::npos ? std::string {} : media_type.substr(first, last - first + 1);
    if (!SimpleWeb::case_insensitive_equal(media_type, content_type)) {
      reply_bad_request(response, request, "Content type mismatch");
      return false;
    }
    return true;
  }

  std::string generate_csrf_token(const std::string &client_id) {
    auto token = crypto::random_from_alphabet(token_length, token_alphabet);
    std::lock_guard lock {csrf_tokens_mutex};
    const auto now = host_clock::now();
    // Clearing expired entries at each issue keeps the map from growing with clients that never
    // return. A token whose expiry is exactly now stays, in line with validate_csrf_token, which
    // also still accepts it.
    std::erase_if(csrf_tokens, [now](const auto &entry) {
      return entry.second.expires_at < now;
    });
    // Replaces any earlier token of this client, so only the latest one passes; a second browser
    // logged in under the same name makes the first one's token invalid.
    csrf_tokens[client_id] = csrf_token_t {token, now + token_lifetime};
    return token;
  }

  // The lock is held to the end because `entry` points into the map and another request could
  // erase it. A token that passes is not used up and serves until it expires or is replaced. On
  // false the error reply has been written.
  bool validate_csrf_token(resp_https_t response, req_https_t request, const std::string &client_id, const std::string &token) {
    std::lock_guard lock {csrf_tokens_mutex};
    const auto entry = csrf_tokens.find(client_id);
    if (entry == csrf_tokens.end()) {
      BOOST_LOG(error) << "Web UI: [" << client_address(request) << "] -- CSRF token validation failed: no token found for client";
      reply_bad_request(response, request, "Invalid CSRF token");
      return false;
    }
    if (host_clock::now() > entry->second.expires_at) {
      csrf_tokens.erase(entry);
      BOOST_LOG(error) << "Web UI: [" << client_address(request) << "] -- CSRF token validation failed: token expired";
      reply_bad_request(response, request, "CSRF token expired");
      return false;
    }
    if (!constant_time_equal(token, entry->second.token)) {
      BOOST_LOG(error) << "Web UI: [" << client_address(request) << "] -- CSRF token validation failed: token mismatch";
      reply_bad_request(response, request, "Invalid CSRF token");
      return false;
    }
    return true;
  }

  bool check_csrf(resp_https_t response, req_https_t request, const std::string &client_id) {
    // A browser that sends an Origin sends the true one; only without it does the Referer count.
    const auto *origin = find_header(request, "Origin");
    const auto *source = origin ? origin : find_header(request, "Referer");
    // A request with neither header passes without a token. The second argument is true only for a
    // Referer, which normally carries a path, while an Origin with one is refused.
    if (!source || is_allowed_origin(*source, !origin)) {
      return true;
    }
    // The header takes precedence over the query: a wrong token here fails the request even when
    // the URL holds the right one.
    if (const auto *token = find_header(request, "X-CSRF-Token")) {
      return validate_csrf_token(response, request, client_id, *token);
    }
    const auto query = request->parse_query_string();
    if (const auto token = query.find("csrf_token"); token != query.end()) {
      return validate_csrf_token(response, request, client_id, token->second);
    }
    // The origin is text the client chose, so it passes through client_text_in_brackets before it
    // reaches the log.
    BOOST_LOG(error) << "Web UI: [" << client_address(request) << "] -- CSRF protection blocked request from origin: " << logging::client_text_in_brackets(*source);
    BOOST_LOG(error) << "Web UI: To allow this origin, add it to the 'csrf_allowed_origins' option in your Lumivane configuration";
    reply_bad_request(response, request, "Missing CSRF token");
    return false;
  }

  void get_csrf_token(resp_https_t response, req_https_t request) {
    // Must come before get_client_id, which trusts the user name in the header; otherwise anyone
    // could replace the token of another user.
    if (!check_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto token = generate_csrf_token(get_client_id(request));
    reply(response, {{"csrf_token", token}});
  }
}  // namespace confighttp
