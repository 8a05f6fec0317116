/**
 * @file tests/webui/webui_test_support.h
 * @brief Running the web service's handlers on synthetic requests: the
 *        request goes through the route table as the server would route it,
 *        from a remote address the test chooses, and the bytes written are
 *        read back as a reply.
 */
#pragma once

#include <map>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/regex.hpp>

#include "src/config/config.h"
#include "src/gamestream/httpshared.h"
#include "src/webui/confighttp.h"

namespace webui_test {
  // Runs a web handler without a network: `run` builds a request from a `request_t`, picks the
  // handler from the route table, and turns the bytes written into a `reply_t` through
  // `parse_reply`. Tests then look at status, headers and body as a client would. `basic` and
  // `set_credentials` supply the two sides of a login, the header value and the stored hash. The
  // stored side is global configuration, so whoever calls it has to restore that afterwards.
  struct reply_t {
    int status = 0;  ///< 0 when nothing was written
    std::string status_line;
    std::multimap<std::string, std::string> headers;  ///< names as sent
    std::string body;

    // The name has to match in case as well. A header that is absent and one with an empty value
    // both give an empty string; look in `headers` to tell them apart or to see repeated names.
    std::string header(const std::string &name) const {
      const auto found = headers.find(name);
      return found == headers.end() ? std::string {} : found->second;
    }

    // Throws when the body is not valid JSON, which fails the test that asked for it.
    nlohmann::json json() const {
      return nlohmann::json::parse(body);
    }
  };

  // Expects either nothing or a complete header closed by a blank line; the body is whatever
  // follows that line, unchanged.
  inline reply_t parse_reply(const std::string &bytes) {
    reply_t reply;
    if (bytes.empty()) {
      return reply;
    }
    const auto header_end = bytes.find("\r\n\r\n");
    const auto head = bytes.substr(0, header_end);
    reply.body = bytes.substr(header_end + 4);
    std::size_t line_start = 0;
    bool first = true;
    // The last header line has no line end left in `head`. For "HTTP/1.1 200 OK" alone, `line_end`
    // becomes 15 and `line_start` 17, which is past the size and ends the loop.
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) {
        line_end = head.size();
      }
      const auto line = head.substr(line_start, line_end - line_start);
      if (first) {
        reply.status_line = line;
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
        reply.status = std::stoi(line.substr(9, 3));
        first = false;
      } else {
        const auto colon = line.find(": ");
        reply.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
      }
      line_start = line_end + 2;
    }
    return reply;
  }

  struct request_t {
    std::string method = "GET";
    std::string path = "/";
    std::string query;
    SimpleWeb::CaseInsensitiveMultimap header;
    std::string content;
    std::string remote = "127.0.0.1";
  };

  /** Route and run one request as the server would; the reply it wrote. */
  inline reply_t run(const request_t &spec) {
    auto request = SimpleWeb::make_test_request(spec.method, spec.path, spec.query, spec.header, spec.content, SimpleWeb::Endpoint {boost::asio::ip::make_address(spec.remote), 40000});
    std::string bytes;
    {
      // The inner block drops this reference to the response before `bytes` is read, so a reply
      // that is delivered only on release is still seen.
      auto response = SimpleWeb::make_test_response([&bytes](std::string sent) {
        bytes = std::move(sent);
      });
      confighttp::handler_t handler = nullptr;
      for (const auto &route : confighttp::routes()) {
        // The pattern has to match the whole path, and the first fitting route wins. Stopping
        // there also leaves `path_match` holding that route's captures for its handler.
        if (spec.method == route.method && boost::regex_match(request->path, request->path_match, boost::regex {route.pattern})) {
          handler = route.handler;
          break;
        }
      }
      if (!handler) {
        // Without a route, GET and the other methods go to different fallback handlers.
        handler = spec.method == "GET" ? confighttp::default_not_found : confighttp::default_bad_request;
      }
      handler(response, request);
    }
    return parse_reply(bytes);
  }

  inline std::string basic(const std::string &user_and_password) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Three bytes become four characters of six bits each. "admin:pw" has eight bytes: "adm" gives
    // "YWRt", "in:" gives "aW46", and the two left over give "cHc=". Adding to `i` instead of
    // subtracting from the size keeps short input from wrapping around.
    for (; i + 2 < user_and_password.size(); i += 3) {
      // The casts to `unsigned char` keep bytes above 127 from being sign-extended over the
      // neighbouring bits.
      const unsigned v = (static_cast<unsigned char>(user_and_password[i]) << 16) | (static_cast<unsigned char>(user_and_password[i + 1]) << 8) | static_cast<unsigned char>(user_and_password[i + 2]);
      out += {digits[(v >> 18) & 63], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (user_and_password.size() - i == 1) {
      const unsigned v = static_cast<unsigned char>(user_and_password[i]) << 16;
      out += {digits[(v >> 18) & 63], digits[(v >> 12) & 63], '=', '='};
    } else if (user_and_password.size() - i == 2) {
      const unsigned v = (static_cast<unsigned char>(user_and_password[i]) << 16) | (static_cast<unsigned char>(user_and_password[i + 1]) << 8);
      out += {digits[(v >> 18) & 63], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
  }

  /** Stores web credentials in memory as the credentials file would load them. */
  inline void set_credentials(const std::string &user, const std::string &password) {
    config::general.username = user;
    config::general.salt = "saltsaltsaltsalt";
    // Hashed with the salt stored just above, since a login can only match when both sides use the
    // same one.
    config::general.password = httpshared::hash_password(password, config::general.salt);
  }
}  // namespace webui_test
