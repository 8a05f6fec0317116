/**
 * @file src/webui/confighttp.cpp
 * @brief The web configuration service's server: start and stop, the route
 *        table, replies, pages, files under the assets folder and the request log.
 */
#include "src/webui/confighttp.h"

#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "src/config/config.h"
#include "src/core/file_util.h"
#include "src/core/globals.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/mime_types.h"
#include "src/core/rate_limited_log.h"
#include "src/http/simple_web/server_https.h"
#include "src/net/network.h"
#include "src/platform/common.h"

namespace fs = std::filesystem;

namespace confighttp {
  namespace {
    using https_server_t = SimpleWeb::Server<SimpleWeb::HTTPS>;

    const char *const web_folder = "assets/web/";

    /** A whole application or configuration as JSON. */
    constexpr std::uint64_t document_content_limit = 1024 * 1024;
    /** A cover image, base64 inside JSON. */
    constexpr std::uint64_t cover_content_limit = 8 * 1024 * 1024;

    SimpleWeb::CaseInsensitiveMultimap frame_headers() {
      return {
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy", "frame-ancestors 'none';"},
      };
    }

    /**
     * Compact JSON text, keys in byte order, non-ASCII text as it is. Bytes
     * that are not UTF-8 (a file's text, a path) become U+FFFD rather than
     * throwing, so that every reply can be written.
     */
    std::string json_text(const nlohmann::json &value) {
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    void reply_json(const resp_https_t &response, std::string_view status, const nlohmann::json &value) {
      auto header = frame_headers();
      header.emplace("Content-Type", "application/json");
      response->write(status, json_text(value), header);
    }

    /** The whole file as raw bytes; none when it cannot be opened. */
    std::optional<std::string> read_binary(const fs::path &path) {
      std::ifstream in {path, std::ios::binary};
      if (!in) {
        return std::nullopt;
      }
      return std::string {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void serve_file(const resp_https_t &response, const req_https_t &request, const fs::path &path, std::string_view content_type) {
      log_request(request);
      auto bytes = read_binary(path);
      if (!bytes) {
        reply_not_found(response, request, "Not Found");
        return;
      }
      auto header = frame_headers();
      header.emplace("Content-Type", std::string {content_type});
      response->write("200 OK", *bytes, header);
    }

    /** Anybody may ask for assets, as often as they like. */
    logging::rate_limited_log_t &outside_assets_log() {
      static logging::rate_limited_log_t log {warning, "Someone requested a path ", logging::repeated_failure_log_interval, host_clock::now};
      return log;
    }

    template<const char *file_name, bool require_auth, bool redirect_if_user>
    void page_handler(resp_https_t response, req_https_t request) {
      get_page(std::move(response), std::move(request), file_name, require_auth, redirect_if_user);
    }

    constexpr char index_page[] = "index.html";
    constexpr char apps_page[] = "apps.html";
    constexpr char clients_page[] = "clients.html";
    constexpr char config_page[] = "config.html";
    constexpr char featured_page[] = "featured.html";
    constexpr char logout_page[] = "logout.html";
    constexpr char password_page[] = "password.html";
    constexpr char pin_page[] = "pin.html";
    constexpr char troubleshooting_page[] = "troubleshooting.html";
    constexpr char welcome_page[] = "welcome.html";

    void server_thread(https_server_t &server, const std::string &host_text, std::uint16_t port) {
      platf::set_thread_name("confighttp::tcp");
      try {
        server.start([&host_text](unsigned short bound_port) {
          BOOST_LOG(info) << "Configuration UI available at [https://" << host_text << ':' << bound_port << ']';
        });
      } catch (const boost::system::system_error &e) {
        auto shutdown_event = mail::hub->event<bool>("shutdown");
        if (shutdown_event->ready()) {
          return;
        }
        BOOST_LOG(fatal) << "Couldn't start Configuration HTTPS server on port [" << port << "]: " << e.what();
        shutdown_event->set(true);
      }
    }
  }  // namespace

  void reply(resp_https_t response, const nlohmann::json &value) {
    reply_json(response, "200 OK", value);
  }

  void reply_bad_request(resp_https_t response, req_https_t, const std::string &message) {
    reply_json(response, "400 Bad Request", {{"error", message}, {"status", false}, {"status_code", 400}});
  }

  void reply_not_found(resp_https_t response, req_https_t, const std::string &message) {
    reply_json(response, "404 Not Found", {{"error", message}, {"status_code", 404}});
  }

  void reply_redirect(resp_https_t response, req_https_t request, const std::string &target) {
    BOOST_LOG(info) << "Web UI: [" << client_address(request) << "] -- not authorized";
    auto header = frame_headers();
    header.emplace("Location", target);
    response->write("307 Temporary Redirect", {}, header);
  }

  std::string client_address(const req_https_t &request) {
    return net::address_text(request->remote_endpoint().address());
  }

  void log_request(const req_https_t &request) {
    BOOST_LOG(debug) << "METHOD :: " << request->method;
    BOOST_LOG(debug) << "DESTINATION :: " << logging::client_text_in_brackets(request->path);
    for (const auto &[name, value] : request->header) {
      const bool secret = SimpleWeb::case_insensitive_equal(name, "Authorization") || SimpleWeb::case_insensitive_equal(name, "X-CSRF-Token");
      BOOST_LOG(debug) << logging::client_text_in_brackets(name) << " -- " << (secret ? "CREDENTIALS REDACTED" : logging::client_text_in_brackets(value));
    }
    BOOST_LOG(debug) << " [--] ";
    for (const auto &[name, value] : request->parse_query_string()) {
      const bool secret = SimpleWeb::case_insensitive_equal(name, "csrf_token");
      BOOST_LOG(debug) << logging::client_text_in_brackets(name) << " -- " << (secret ? "CREDENTIALS REDACTED" : logging::client_text_in_brackets(value));
    }
    BOOST_LOG(debug) << " [--] ";
  }

  bool is_child_path(const fs::path &path, const fs::path &base) {
    std::error_code error;
    const auto canonical_path = fs::weakly_canonical(path, error);
    if (error) {
      return false;
    }
    const auto canonical_base = fs::weakly_canonical(base, error);
    if (error) {
      return false;
    }
    const auto relative = canonical_path.lexically_relative(canonical_base);
    return relative.empty() ? false : *relative.begin() != "..";
  }

  void get_page(resp_https_t response, req_https_t request, const char *file_name, bool require_auth, bool redirect_if_user) {
    if (redirect_if_user && !config::general.username.empty()) {
      reply_redirect(response, request, "/");
      return;
    }
    if (require_auth && !check_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto content = file_util::read_file((std::string {web_folder} + file_name).c_str());
    auto header = frame_headers();
    header.emplace("Content-Type", "text/html; charset=utf-8");
    response->write("200 OK", content, header);
  }

  void get_favicon(resp_https_t response, req_https_t request) {
    serve_file(response, request, fs::path {web_folder} / "images" / "lumivane.ico", "image/x-icon");
  }

  void get_logo(resp_https_t response, req_https_t request) {
    serve_file(response, request, fs::path {web_folder} / "images" / "logo-lumivane-45.png", "image/png");
  }

  void get_asset(resp_https_t response, req_https_t request) {
    log_request(request);
    const fs::path web_path {web_folder};
    const auto assets_path = web_path / "assets";
    std::error_code error;
    const auto file_path = fs::weakly_canonical(web_path / fs::path {request->path}.relative_path(), error);
    if (error) {
      // The file system refuses the name (too long, say): there is no such file.
      reply_not_found(response, request, "Not Found");
      return;
    }
    if (!is_child_path(file_path, assets_path)) {
      outside_assets_log().occurred(logging::client_text_in_brackets(request->path) + " that is outside the assets folder");
      reply_bad_request(response, request, "Bad Request");
      return;
    }
    if (!fs::exists(file_path, error)) {
      reply_not_found(response, request, "Not Found");
      return;
    }
    const auto relative = file_path.lexically_relative(fs::weakly_canonical(web_path));
    auto extension = file_util::path_to_utf8(relative.extension());
    if (!extension.empty()) {
      extension.erase(0, 1);
    }
    const auto mime = mime_type_map.find(extension);
    if (mime == mime_type_map.end()) {
      reply_bad_request(response, request, "Bad Request");
      return;
    }
    auto bytes = read_binary(file_path);
    if (!bytes) {
      reply_not_found(response, request, "Not Found");
      return;
    }
    auto header = frame_headers();
    header.emplace("Content-Type", std::string {mime->second});
    response->write("200 OK", *bytes, header);
  }

  void default_not_found(resp_https_t response, req_https_t request) {
    reply_not_found(response, request, "Not Found");
  }

  void default_bad_request(resp_https_t response, req_https_t request) {
    reply_bad_request(response, request, "Bad Request");
  }

  const std::vector<route_t> &routes() {
    static const std::vector<route_t> table {
      {"GET", "^/$", page_handler<index_page, true, false>},
      {"GET", "^/apps/?$", page_handler<apps_page, true, false>},
      {"GET", "^/clients/?$", page_handler<clients_page, true, false>},
      {"GET", "^/config/?$", page_handler<config_page, true, false>},
      {"GET", "^/featured/?$", page_handler<featured_page, true, false>},
      {"GET", "^/logout/?$", page_handler<logout_page, false, false>, access_e::open},
      {"GET", "^/password/?$", page_handler<password_page, true, false>},
      {"GET", "^/pin/?$", page_handler<pin_page, true, false>},
      {"GET", "^/troubleshooting/?$", page_handler<troubleshooting_page, true, false>},
      {"GET", "^/welcome/?$", page_handler<welcome_page, false, true>, access_e::open},
      {"GET", "^/api/browse$", browse},
      {"GET", "^/api/apps$", get_apps},
      {"POST", "^/api/apps$", save_app, access_e::authenticated, document_content_limit},
      {"DELETE", "^/api/apps/([0-9]+)$", delete_app},
      {"POST", "^/api/apps/close$", close_app},
      {"GET", "^/api/clients/list$", get_clients},
      {"POST", "^/api/clients/unpair$", unpair},
      {"POST", "^/api/clients/unpair-all$", unpair_all},
      {"POST", "^/api/clients/update$", update_client},
      {"GET", "^/api/config$", get_config},
      {"POST", "^/api/config$", save_config, access_e::authenticated, document_content_limit},
      {"GET", "^/api/configLocale$", get_locale, access_e::open},
      {"GET", "^/api/covers/([0-9]+)$", get_cover},
      {"POST", "^/api/covers/upload$", upload_cover, access_e::authenticated, cover_content_limit},
      {"GET", "^/api/csrf-token$", get_csrf_token},
      {"POST", "^/api/password$", save_password, access_e::first_credentials},
      {"POST", "^/api/pin$", save_pin},
      {"GET", "^/api/logs$", get_logs},
      {"POST", "^/api/reset-display-device-persistence$", reset_display_device_persistence},
      {"POST", "^/api/restart$", restart},
      {"GET", "^/api/vigembus/status$", get_vigembus_status},
      {"POST", "^/api/vigembus/install$", install_vigembus},
      {"GET", "^/images/lumivane.ico$", get_favicon, access_e::open},
      {"GET", "^/images/logo-lumivane-45.png$", get_logo, access_e::open},
      {"GET", "^/assets\\/.+$", get_asset, access_e::open},
    };
    return table;
  }

  const route_t *find_route(std::string_view method, const std::string &path) {
    static const auto patterns = [] {
      std::vector<boost::regex> compiled;
      for (const auto &route : routes()) {
        compiled.emplace_back(route.pattern);
      }
      return compiled;
    }();
    const auto &table = routes();
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (method == table[i].method && boost::regex_match(path, patterns[i])) {
        return &table[i];
      }
    }
    return nullptr;
  }

  void start() {
    platf::set_thread_name("confighttp");
    auto shutdown_event = mail::hub->event<bool>("shutdown");
    const auto port = net::offset_port(1);
    const auto family = net::af_from_string(config::general.address_family);

    std::unique_ptr<https_server_t> server;
    try {
      server = std::make_unique<https_server_t>(config::nvhttp.cert, config::nvhttp.pkey);
    } catch (const std::exception &e) {
      BOOST_LOG(fatal) << "Couldn't start Configuration HTTPS server on port [" << port << "]: " << e.what();
      shutdown_event->set(true);
      return;
    }

    for (const char *method : {"DELETE", "PATCH", "POST", "PUT"}) {
      server->default_resource[method] = default_bad_request;
    }
    server->default_resource["GET"] = default_not_found;
    for (const auto &route : routes()) {
      server->resource[route.pattern][route.method] = route.handler;
    }
    server->admit = admit_request;
    server->config.max_request_content = cover_content_limit;
    server->config.reuse_address = true;
    server->config.address = net::get_bind_address(family);
    server->config.port = port;
    // Made here, so that a stop requested before the server thread starts
    // is queued and ends it rather than being lost.
    server->io_service = std::make_shared<boost::asio::io_context>();

    const std::string host_text = config::general.bind_address.empty() ? "localhost" : config::general.bind_address;
    std::thread tcp_thread {server_thread, std::ref(*server), std::cref(host_text), port};

    shutdown_event->peek();

    server->stop();
    tcp_thread.join();
  }
}  // namespace confighttp
