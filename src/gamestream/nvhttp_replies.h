/**
 * @file src/gamestream/nvhttp_replies.h
 * @brief The GameStream host's XML replies, the reply guard every handler
 *        uses, the request dump, the server info and the unknown-path reply,
 *        and the readers of query arguments.
 *
 * Handlers come in one form per server: `SimpleWeb::HTTP` for the plain
 * server on the base port and `LumivaneHTTPS` for the HTTPS server. They run
 * on their server's thread.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>

#include "src/core/logging.h"
#include "src/http/simple_web/server_http.h"

namespace nvhttp {
  namespace pt = boost::property_tree;

  class LumivaneHTTPS;

  /** A handler's response; one type for both servers, named by the server for the reader. */
  template<class T>
  using resp_t = std::shared_ptr<SimpleWeb::Response>;

  /** A handler's request; one type for both servers, named by the server for the reader. */
  template<class T>
  using req_t = std::shared_ptr<SimpleWeb::Request>;

  template<class T>
  inline constexpr bool is_https = std::is_same_v<T, LumivaneHTTPS>;

  /** Sets a reply's status_code and, when one is given, its status_message. */
  inline void put_status(pt::ptree &tree, int status_code, const std::string &message = {}) {
    tree.put("root.<xmlattr>.status_code", status_code);
    if (!message.empty()) {
      tree.put("root.<xmlattr>.status_message", message);
    }
  }

  /** The protocol version clients check in the server info. */
  inline constexpr const char *app_version = "7.1.431.-1";
  inline constexpr const char *gfe_version = "3.23.0.74";
  inline constexpr const char *max_luma_pixels_hevc = "1869449984";

  /**
   * @brief The tree as an XML document: declaration, then the root without
   *        indentation. Characters XML 1.0 forbids are left out of every
   *        value, and bytes that are not UTF-8 become U+FFFD.
   */
  std::string xml_text(const pt::ptree &tree);

  /**
   * @brief Sends a handler's reply tree when the handler leaves, by return
   *        or by exception: XML, "200 OK", connection closed afterwards.
   *
   * The guard refers to the handler's response variable; once it has written
   * the reply it releases that reference, so the reply is queued before
   * `after_reply` runs.
   */
  template<class T>
  class xml_reply_guard_t {
  public:
    struct options_t {
      /** Log an error when the tree is empty (the launch and resume replies). */
      bool report_empty_tree = false;
      /** Runs after the reply was written, also when the tree was empty. */
      std::function<void()> after_reply;
    };

    xml_reply_guard_t(pt::ptree &tree, resp_t<T> &response, options_t options = {}):
        tree(tree),
        response(response),
        options(std::move(options)) {}

    xml_reply_guard_t(const xml_reply_guard_t &) = delete;
    xml_reply_guard_t &operator=(const xml_reply_guard_t &) = delete;

    ~xml_reply_guard_t() {
      if (!armed) {
        return;
      }
      try {
        send();
      } catch (const std::exception &e) {
        BOOST_LOG(error) << "Couldn't send the XML reply: " << e.what();
      }
    }

    /** The handler answers by other means (a reply held back for later). */
    void disable() {
      armed = false;
    }

  private:
    void send() {
      if (options.report_empty_tree && tree.empty()) {
        BOOST_LOG(error) << "Property tree is empty. Probably, control flow got interrupted by an unexpected C++ exception. "
                            "This is a bug in Lumivane. Moonlight-qt will report Malformed XML (missing root element).";
      }
      if (response) {
        response->write("200 OK", xml_text(tree));
        response->close_connection_after_response = true;
        response.reset();
      }
      if (options.after_reply) {
        options.after_reply();
      }
    }

    pt::ptree &tree;
    resp_t<T> &response;
    options_t options;
    bool armed = true;
  };

  /** The plain reply guard over a handler's tree and response. */
  template<class T>
  xml_reply_guard_t<T> send_xml_reply(pt::ptree &tree, resp_t<T> &response) {
    return xml_reply_guard_t<T>(tree, response);
  }

  /**
   * @brief Write the request to the debug log: tunnel, method, path, headers
   *        and query arguments. Secrets (the session key, pairing salts,
   *        challenges and secrets, credentials) are logged by name only.
   */
  template<class T>
  void log_request(const req_t<T> &request);

  /** The "/serverinfo" handler. */
  template<class T>
  void serverinfo(resp_t<T> response, req_t<T> request);

  /** The reply to a GET request for a path no route names: "404 NOT FOUND" with status_code 404. */
  template<class T>
  void not_found(resp_t<T> response, req_t<T> request);

  /** The codec bits of "ServerCodecModeSupport" from the last encoder probe. */
  std::uint32_t codec_mode_flags();

  /**
   * @brief Read decimal text of at least one character as the GameStream
   *        host always has: a leading '-' negates, no character is checked
   *        (each adds its distance from '0'), and the sum wraps on 64 bits.
   */
  std::int64_t parse_decimal(const char *first, const char *end);

  /**
   * @brief The value of a query argument, or `default_value` when absent.
   * @throws std::out_of_range, with the name as its text, when absent and no default is given.
   */
  std::string query_arg(const SimpleWeb::CaseInsensitiveMultimap &args, const std::string &name, const std::optional<std::string> &default_value = std::nullopt);
}  // namespace nvhttp
