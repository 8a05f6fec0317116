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
#include "src/gamestream/httpshared.h"
#include "src/net/network.h"

namespace confighttp {
  std::map<std::string, csrf_token_t> csrf_tokens;
  std::mutex csrf_tokens_mutex;

  namespace {
    constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";
    constexpr std::size_t token_length = 32;
    constexpr std::chrono::seconds token_lifetime {3600};

    /** Equal length and bytes, in time that does not depend on where they differ. */
    bool constant_time_equal(std::string_view a, std::string_view b) {
      return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }

    /** The user name and password of decoded Basic credentials; none without a colon or with an empty password. */
    std::optional<std::pair<std::string, std::string>> split_credentials(const std::string &decoded) {
      const auto colon = decoded.find(':');
      if (colon == std::string::npos || colon + 1 == decoded.size()) {
        return std::nullopt;
      }
      return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
    }

    const std::string *find_header(const req_https_t &request, const std::string &name) {
      const auto found = request->header.find(name);
      return found == request->header.end() ? nullptr : &found->second;
    }

    /** The value starts with the allowed origin and ends there or goes on with ":" or "/". */
    bool origin_matches(std::string_view value, std::string_view allowed) {
      if (!value.starts_with(allowed)) {
        return false;
      }
      return value.size() == allowed.size() || value[allowed.size()] == ':' || value[allowed.size()] == '/';
    }

    bool is_allowed_origin(std::string_view value) {
      return std::any_of(config::general.csrf_allowed_origins.begin(), config::general.csrf_allowed_origins.end(), [value](const std::string &allowed) {
        return origin_matches(value, allowed);
      });
    }
  }  // namespace

  bool matches_stored_credentials(const std::string &username, const std::string &password) {
    const auto hash = httpshared::hash_password(password, config::general.salt);
    const bool user_matches = SimpleWeb::case_insensitive_equal(username, config::general.username);
    const bool password_matches = constant_time_equal(hash, config::general.password);
    return user_matches && password_matches;
  }

  void reply_unauthorized(resp_https_t response, req_https_t request) {
    BOOST_LOG(info) << "Web UI: [" << client_address(request) << "] -- not authorized";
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
    if (net::classify_address(address) <= httpshared::origin_web_ui_allowed) {
      return true;
    }
    BOOST_LOG(info) << "Web UI: [" << address << "] -- denied";
    response->write("403 Forbidden");
    return false;
  }

  bool check_auth(resp_https_t response, req_https_t request) {
    if (!check_origin(response, request)) {
      return false;
    }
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
    const auto credentials = split_credentials(SimpleWeb::Crypto::Base64::decode(encoded));
    if (!credentials) {
      reply_unauthorized(response, request);
      return false;
    }
    if (!matches_stored_credentials(credentials->first, credentials->second)) {
      reply_unauthorized(response, request);
      return false;
    }
    return true;
  }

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
    std::string media_type = value->substr(0, value->find(';'));
    const auto first = media_type.find_first_not_of(" \t\r\n");
    const auto last = media_type.find_last_not_of(" \t\r\n");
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
    std::erase_if(csrf_tokens, [now](const auto &entry) {
      return entry.second.expires_at < now;
    });
    csrf_tokens[client_id] = csrf_token_t {token, now + token_lifetime};
    return token;
  }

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
    const auto *origin = find_header(request, "Origin");
    const auto *referer = find_header(request, "Referer");
    if ((origin && is_allowed_origin(*origin)) || (referer && is_allowed_origin(*referer))) {
      return true;
    }
    if (!origin && !referer) {
      return true;
    }
    if (const auto *token = find_header(request, "X-CSRF-Token")) {
      return validate_csrf_token(response, request, client_id, *token);
    }
    const auto query = request->parse_query_string();
    if (const auto token = query.find("csrf_token"); token != query.end()) {
      return validate_csrf_token(response, request, client_id, token->second);
    }
    const auto &blocked = origin ? *origin : *referer;
    BOOST_LOG(error) << "Web UI: [" << client_address(request) << "] -- CSRF protection blocked request from origin: " << blocked;
    BOOST_LOG(error) << "Web UI: To allow this origin, add it to the 'csrf_allowed_origins' option in your Lumivane configuration";
    reply_bad_request(response, request, "Missing CSRF token");
    return false;
  }

  void get_csrf_token(resp_https_t response, req_https_t request) {
    if (!check_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto token = generate_csrf_token(get_client_id(request));
    reply(response, {{"csrf_token", token}});
  }
}  // namespace confighttp
