/**
 * @file src/webui/confighttp.h
 * @brief The web configuration service: an HTTPS server on the base port
 *        plus one with the administration pages, their files and the JSON
 *        API, behind an origin gate, Basic authentication and CSRF checks.
 *
 * Every handler runs on the server thread "confighttp::tcp", one at a time.
 * A handler that has answered (itself or through a refusing check) writes
 * nothing more; one that throws before answering gets "500 Internal Server
 * Error" from the server, which logs the failure.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/http/simple_web/request_response.h"

namespace confighttp {
  using resp_https_t = std::shared_ptr<SimpleWeb::Response>;
  using req_https_t = std::shared_ptr<SimpleWeb::Request>;

  /** The one host from which cover images may be downloaded; tests point it elsewhere. */
  extern std::string cover_image_host;

  /** Longest wait for the gamepad driver installer before it is reported as failed. */
  inline constexpr std::chrono::minutes installer_wait_limit {5};

  /** Version of the gamepad driver the shipped installer puts in place. */
  inline constexpr std::string_view packaged_vigembus_version = "1.21.442.0";

  /** Runs the service until "shutdown"; the body of the thread "confighttp". */
  void start();

  // Replies; each adds the frame headers "X-Frame-Options" and "Content-Security-Policy".
  /** 200 with the compact JSON text of `value`. */
  void reply(resp_https_t response, const nlohmann::json &value);
  /** 400 {"error":message,"status":false,"status_code":400}. */
  void reply_bad_request(resp_https_t response, req_https_t request, const std::string &message);
  /** 404 {"error":message,"status_code":404}. */
  void reply_not_found(resp_https_t response, req_https_t request, const std::string &message);
  /** 307 to `target`, logged as "not authorized" for the client. */
  void reply_redirect(resp_https_t response, req_https_t request, const std::string &target);
  /** 401 with the Basic challenge. */
  void reply_unauthorized(resp_https_t response, req_https_t request);

  /** The request at debug level, without credentials or CSRF tokens. */
  void log_request(const req_https_t &request);

  /** The client's address as text, IPv4-mapped addresses shown as IPv4. */
  std::string client_address(const req_https_t &request);

  /**
   * True when `path` lies inside `base` (both made weakly canonical); `base`
   * itself counts. False when either cannot be made canonical.
   */
  bool is_child_path(const std::filesystem::path &path, const std::filesystem::path &base);

  // Access checks, run in this order by every API handler.
  /** True when the media type (before any ";", trimmed, any case) is `content_type`; else answers 400. */
  bool require_content_type(resp_https_t response, req_https_t request, std::string_view content_type);
  /** The user name (ASCII case ignored) and the password's hash (compared in constant time) are the stored ones. */
  bool matches_stored_credentials(const std::string &username, const std::string &password);
  /** The origin gate alone: false after a bare 403 for an address class above the allowed one. */
  bool check_origin(resp_https_t response, req_https_t request);
  /** Origin gate, then Basic credentials; false when it has answered (403, 307 or 401). */
  bool check_auth(resp_https_t response, req_https_t request);
  /** The Basic user name as sent, or the client's address text. */
  std::string get_client_id(req_https_t request);
  /** Allowed origin, no origin at all, or a valid token; else answers 400. */
  bool check_csrf(resp_https_t response, req_https_t request, const std::string &client_id);

  /** One issued CSRF token. */
  struct csrf_token_t {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };

  /** Issued tokens by client id, at most one each; guarded by `csrf_tokens_mutex`, taken with no other lock. */
  extern std::map<std::string, csrf_token_t> csrf_tokens;
  extern std::mutex csrf_tokens_mutex;

  /** A fresh 32-character token for the client, replacing its earlier one; purges expired ones. */
  std::string generate_csrf_token(const std::string &client_id);
  /** True when `token` is the client's unexpired token; else answers 400. */
  bool validate_csrf_token(resp_https_t response, req_https_t request, const std::string &client_id, const std::string &token);

  /** The text written to the configuration file for these settings; empty when a name or value could add lines or settings. */
  std::optional<std::string> config_file_text(const nlohmann::json &settings);

  // Route handlers.
  void get_page(resp_https_t response, req_https_t request, const char *file_name, bool require_auth, bool redirect_if_user);
  void get_favicon(resp_https_t response, req_https_t request);
  void get_logo(resp_https_t response, req_https_t request);
  void get_asset(resp_https_t response, req_https_t request);
  void default_not_found(resp_https_t response, req_https_t request);
  void default_bad_request(resp_https_t response, req_https_t request);
  void get_csrf_token(resp_https_t response, req_https_t request);
  void get_apps(resp_https_t response, req_https_t request);
  void save_app(resp_https_t response, req_https_t request);
  void delete_app(resp_https_t response, req_https_t request);
  void close_app(resp_https_t response, req_https_t request);
  void get_cover(resp_https_t response, req_https_t request);
  void upload_cover(resp_https_t response, req_https_t request);
  void get_clients(resp_https_t response, req_https_t request);
  void update_client(resp_https_t response, req_https_t request);
  void unpair(resp_https_t response, req_https_t request);
  void unpair_all(resp_https_t response, req_https_t request);
  void save_pin(resp_https_t response, req_https_t request);
  void save_password(resp_https_t response, req_https_t request);
  void get_config(resp_https_t response, req_https_t request);
  void save_config(resp_https_t response, req_https_t request);
  void get_locale(resp_https_t response, req_https_t request);
  void get_logs(resp_https_t response, req_https_t request);
  void restart(resp_https_t response, req_https_t request);
  void reset_display_device_persistence(resp_https_t response, req_https_t request);
  void browse(resp_https_t response, req_https_t request);
  void get_vigembus_status(resp_https_t response, req_https_t request);
  void install_vigembus(resp_https_t response, req_https_t request);

  // Directory browsing helpers.
  nlohmann::json list_drives();
  nlohmann::json browse_directory(const std::filesystem::path &directory, const std::string &type);
  bool is_executable_file(const std::filesystem::path &path);
  bool browse_entry_less(const nlohmann::json &a, const nlohmann::json &b);

  using handler_t = void (*)(resp_https_t, req_https_t);

  /** Who may send a route a request whose content is read. */
  enum class access_e {
    authenticated,  ///< only a client that passes `check_auth`
    first_credentials,  ///< anyone while no user is stored, then as `authenticated`
    open,  ///< anyone: pages and files that ask for no credentials
  };

  /** Most content of a request to a route that names no other bound, and of one no route takes. */
  inline constexpr std::uint64_t small_content_limit = 64 * 1024;

  /** One route: method and full-match path expression, who may send it content and how much. */
  struct route_t {
    const char *method;
    const char *pattern;
    handler_t handler;
    access_e access = access_e::authenticated;
    std::uint64_t max_content = small_content_limit;
  };

  /** Every route of the service, in registration order. */
  const std::vector<route_t> &routes();

  /** The route that serves `method` on `path`; null when none does. */
  const route_t *find_route(std::string_view method, const std::string &path);

  /**
   * Decides on a request from its header alone, before its content is read:
   * a route that asks for credentials gets them checked now (a refusal has
   * answered, and the connection closes without the content being kept),
   * and the route bounds the content.
   */
  std::optional<SimpleWeb::Admission> admit_request(resp_https_t response, req_https_t request);
}  // namespace confighttp
