/**
 * @file src/gamestream/nvhttp.cpp
 * @brief The GameStream host's servers, their routes and the HTTPS client check.
 */
#include "src/gamestream/nvhttp.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <openssl/x509.h>

#include "src/gamestream/client_store.h"
#include "src/config/config.h"
#include "src/core/file_util.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/core/rate_limited_log.h"
#include "src/net/network.h"
#include "src/gamestream/nvhttp_apps.h"
#include "src/gamestream/nvhttp_pairing.h"
#include "src/platform/common.h"

namespace nvhttp {
  std::string server_key_pem;
  std::string server_cert_pem;

  namespace {
    constexpr std::uint64_t max_request_content = 64 * 1024;

    struct ports_t {
      std::uint16_t https;
      std::uint16_t http;
    };

    /** OpenSSL's one-line form of the certificate's subject, at most 255 characters. */
    std::string subject_name(X509 *certificate) {
      char name[256] {};
      X509_NAME_oneline(X509_get_subject_name(certificate), name, sizeof(name));
      return name;
    }

    /** The file's text; empty when it is missing (logged by the reader) or unreadable. */
    std::string read_pem(const std::string &path) {
      try {
        return file_util::read_file(path.c_str());
      } catch (const std::filesystem::filesystem_error &e) {
        BOOST_LOG(error) << "Couldn't read [" << path << "]: " << e.what();
        return {};
      }
    }

    template<class server_t>
    void configure(server_t &server, std::uint16_t port, const std::string &address) {
      server.config.port = port;
      server.config.address = address;
      server.config.reuse_address = true;
      server.config.timeout_request = std::chrono::seconds(5);
      // GameStream requests carry no content: a trickling one is cut off as soon as a slow header would be.
      server.config.timeout_content = std::chrono::seconds(5);
      server.config.timeout_reply = std::chrono::seconds(300);
      // A GameStream handler fails on what the client sent: the client hears 400.
      server.config.handler_exception_status = "400 Bad Request";
      // GameStream requests carry no body; a large one only costs memory,
      // and the ports are open to unpaired clients.
      server.config.max_request_content = max_request_content;
      // Made before the server thread runs, so that a stop that comes first still ends it.
      server.io_service = std::make_shared<boost::asio::io_context>();
    }

    /** @param host_audio The host-audio choice of launch and resume; outlives the server. */
    void add_routes(https_server_t &server, const std::shared_ptr<cert_queue_t> &paired_cert_queue, bool &host_audio) {
      server.default_resource["GET"] = not_found<LumivaneHTTPS>;
      server.resource["^/applist$"]["GET"] = applist;
      server.resource["^/appasset$"]["GET"] = appasset;
      server.resource["^/launch$"]["GET"] = [&host_audio](resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
        launch(host_audio, std::move(response), std::move(request));
      };
      server.resource["^/resume$"]["GET"] = [&host_audio](resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
        resume(host_audio, std::move(response), std::move(request));
      };
      server.resource["^/cancel$"]["GET"] = cancel;
      server.resource["^/serverinfo$"]["GET"] = serverinfo<LumivaneHTTPS>;
      server.resource["^/pair$"]["GET"] = [paired_cert_queue](resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
        pair<LumivaneHTTPS>(*paired_cert_queue, std::move(response), std::move(request));
      };
    }

    void add_routes(http_server_t &server, const std::shared_ptr<cert_queue_t> &paired_cert_queue) {
      server.default_resource["GET"] = not_found<SimpleWeb::HTTP>;
      server.resource["^/serverinfo$"]["GET"] = serverinfo<SimpleWeb::HTTP>;
      server.resource["^/pair$"]["GET"] = [paired_cert_queue](resp_t<SimpleWeb::HTTP> response, req_t<SimpleWeb::HTTP> request) {
        pair<SimpleWeb::HTTP>(*paired_cert_queue, std::move(response), std::move(request));
      };
    }

    /**
     * Runs one server until it is stopped. A server that cannot start ends
     * the host, unless the host is already ending (then the stop came first).
     */
    template<class server_t>
    void server_thread(server_t *server, ports_t ports) {
      platf::set_thread_name("nvhttp::" + std::to_string(server->config.port));
      try {
        server->start();
      } catch (const std::exception &e) {
        auto shutdown_event = mail::hub->event<bool>("shutdown");
        if (shutdown_event->ready()) {
          return;
        }
        BOOST_LOG(fatal) << "Couldn't start http server on ports [" << ports.https << ", " << ports.http << "]: " << e.what();
        shutdown_event->set(true);
      }
    }
  }  // namespace

  int verify_client(https_server_t &server, cert_queue_t &paired_cert_queue, SSL *ssl) {
    std::lock_guard lock {client_store_mutex};

    crypto::x509_ptr peer {SSL_get1_peer_certificate(ssl)};
    if (!peer) {
      BOOST_LOG(info) << "unknown -- denied";
      return 0;
    }

    while (paired_cert_queue.ready()) {
      auto paired = paired_cert_queue.pop();
      if (!paired) {
        break;
      }
      BOOST_LOG(debug) << "Added cert " << logging::client_text_in_brackets(subject_name(paired.get()));
      client_cert_store.add(std::move(paired));
    }

    // The subject is the client's own text.
    auto subject = logging::client_text_in_brackets(subject_name(peer.get()));
    if (auto verification_error = client_cert_store.verify(peer.get())) {
      server.report_unverified_client(verification_error);
      BOOST_LOG(debug) << subject << " -- denied";
      return 0;
    }
    if (!client_cert_enabled(crypto::x509_to_pem(peer.get()))) {
      // A disabled client may knock without end.
      static logging::rate_limited_log_t disabled_log {info, "Client is disabled -- denied", logging::repeated_failure_log_interval};
      disabled_log.occurred("");
      BOOST_LOG(debug) << subject << " -- denied";
      return 0;
    }
    BOOST_LOG(debug) << subject << " -- verified";
    return 1;
  }

  void reply_unauthorized(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request) {
    pt::ptree tree;
    auto reply = send_xml_reply<LumivaneHTTPS>(tree, response);
    tree.put("root.<xmlattr>.status_code", 401);
    tree.put("root.<xmlattr>.query", request->path);
    tree.put("root.<xmlattr>.status_message", "The client is not authorized. Certificate verification failed.");
  }

  void start() {
    platf::set_thread_name("nvhttp");
    auto shutdown_event = mail::hub->event<bool>("shutdown");
    const ports_t ports {net::offset_port(net::https_port_offset), net::offset_port(net::http_port_offset)};
    const auto address = net::get_bind_address(net::af_from_string(config::general.address_family));

    if (!fresh_state()) {
      std::lock_guard lock {client_store_mutex};
      load_client_state();
    }
    server_key_pem = read_pem(config::nvhttp.pkey);
    server_cert_pem = read_pem(config::nvhttp.cert);

    auto paired_cert_queue = std::make_shared<cert_queue_t>(paired_cert_queue_capacity);

    std::unique_ptr<https_server_t> https_server;
    try {
      https_server = std::make_unique<https_server_t>(config::nvhttp.cert, config::nvhttp.pkey);
    } catch (const std::exception &e) {
      BOOST_LOG(fatal) << "Couldn't load the certificate [" << config::nvhttp.cert << "] and key [" << config::nvhttp.pkey << "] of the HTTPS server: " << e.what();
      shutdown_event->set(true);
      return;
    }
    https_server->verify = [server = https_server.get(), paired_cert_queue](SSL *ssl) {
      return verify_client(*server, *paired_cert_queue, ssl);
    };
    https_server->on_verify_failed = reply_unauthorized;
    bool host_audio = false;
    add_routes(*https_server, paired_cert_queue, host_audio);
    configure(*https_server, ports.https, address);

    http_server_t http_server;
    add_routes(http_server, paired_cert_queue);
    configure(http_server, ports.http, address);

    std::thread https_thread {server_thread<https_server_t>, https_server.get(), ports};
    std::thread http_thread {server_thread<http_server_t>, &http_server, ports};

    shutdown_event->peek();

    https_server->stop();
    http_server.stop();
    https_thread.join();
    http_thread.join();

    // Replies parked by pairing belong to the servers just stopped.
    std::lock_guard lock {client_store_mutex};
    pair_sessions.clear();
  }
}  // namespace nvhttp
