/**
 * @file src/gamestream/nvhttp_replies.cpp
 * @brief XML replies, the request dump, the server info and the unknown-path reply.
 */
#include "src/gamestream/nvhttp_replies.h"

#include <array>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <boost/property_tree/xml_parser.hpp>

#include "src/config/config.h"
#include "src/gamestream/httpshared.h"
#include "src/core/logging.h"
#include "src/core/xml_chars.h"
#include "src/net/network.h"
#include "src/platform/common.h"
#include "src/process/process.h"
#include "src/stream/rtsp_connection.h"
#include "src/video/video_capabilities.h"

namespace nvhttp {
  namespace {
    // log_pairs writes these arguments by name only. The comparison ignores case, so "RIKey" is
    // redacted like "rikey". An argument that newly carries a secret must be added here, or its
    // value appears in the debug log.
    constexpr std::array<std::string_view, 5> secret_query_args {"rikey", "salt", "clientchallenge", "serverchallengeresp", "clientpairingsecret"};
    constexpr std::array<std::string_view, 2> secret_headers {"authorization", "cookie"};

    template<std::size_t n>
    bool is_one_of(const std::array<std::string_view, n> &names, const std::string &name) {
      for (auto secret : names) {
        if (SimpleWeb::case_insensitive_equal(secret, name)) {
          return true;
        }
      }
      return false;
    }

    // Names and values both come from the client, so both pass through client_text_in_brackets;
    // the predicate sees only the name, which is logged even when the value is redacted.
    void log_pairs(const SimpleWeb::CaseInsensitiveMultimap &pairs, bool (*is_secret)(const std::string &)) {
      for (const auto &[name, value] : pairs) {
        BOOST_LOG(debug) << logging::client_text_in_brackets(name) << " -- " << (is_secret(name) ? "[redacted]" : logging::client_text_in_brackets(value));
      }
      BOOST_LOG(debug) << " [--] ";
    }

    bool is_secret_query_arg(const std::string &name) {
      return is_one_of(secret_query_args, name);
    }

    bool is_secret_header(const std::string &name) {
      return is_one_of(secret_headers, name);
    }

    // The choice is made at compile time: the plain HTTP form contains no lookup at all and
    // answers all zeros, so only HTTPS clients are told the real address.
    template<class T>
    std::string mac_address_for(const boost::asio::ip::address &local_address) {
      if constexpr (is_https<T>) {
        return platf::get_mac_address(net::address_text(local_address));
      } else {
        return "00:00:00:00:00:00";
      }
    }

    /**
     * The tree with every value and attribute reduced to what XML 1.0 can
     * carry: names and settings saved before text was checked, or edited
     * into a file by hand, would otherwise make a reply no client can read.
     * Element names are the host's own and stay as they are.
     */
    pt::ptree xml_safe_tree(const pt::ptree &tree) {
      // Attributes sit in a child named "<xmlattr>", so the same recursion covers them. push_back
      // keeps the order and repeated elements; put would merge children of one name and split a
      // name at its dots.
      pt::ptree safe {xml_chars::to_xml_text(tree.data())};
      for (const auto &[name, child] : tree) {
        safe.push_back({name, xml_safe_tree(child)});
      }
      return safe;
    }

    /** What clients are told is the host's address on their side. */
    std::string local_ip_text(const boost::asio::ip::address &local_address) {
      // An IPv4 client on a dual-stack socket shows up as a mapped IPv6 address and must not take
      // this branch; it gets its real address below.
      if (local_address.is_v6() && !local_address.to_v6().is_v4_mapped()) {
        return "127.0.0.1";
      }
      return net::address_text(local_address);
    }
  }  // namespace

  // Cleans a copy, so the caller's tree keeps its original values.
  std::string xml_text(const pt::ptree &tree) {
    std::ostringstream text;
    pt::write_xml(text, xml_safe_tree(tree), pt::xml_writer_settings<std::string>(' ', 0, "utf-8"));
    return text.str();
  }

  // The path comes without its query string, which may hold keys and salts; the arguments are
  // logged apart, already decoded, so that redaction can go by their names.
  template<class T>
  void log_request(const req_t<T> &request) {
    BOOST_LOG(debug) << "TUNNEL :: " << (is_https<T> ? "HTTPS" : "NONE");
    BOOST_LOG(debug) << "METHOD :: " << request->method;
    BOOST_LOG(debug) << "DESTINATION :: " << logging::client_text_in_brackets(request->path);
    log_pairs(request->header, is_secret_header);
    log_pairs(request->parse_query_string(), is_secret_query_arg);
  }

  // Builds the mask from the last probe's results. The modes are cumulative: 2 sets the first bit
  // of a codec, 3 sets the second as well, and each brings its 4:4:4 bit only when the probe found
  // support. With HEVC mode 3 and 4:4:4, AV1 mode 0 and no H.264 4:4:4, the result is 0x1 | 0x100
  // | 0x80000 | 0x200 | 0x100000 = 0x180301.
  std::uint32_t codec_mode_flags() {
    int hevc_mode = video::active_hevc_mode;
    int av1_mode = video::active_av1_mode;
    bool h264_444 = video::last_probe_yuv444_support[video::h264_index];
    bool hevc_444 = video::last_probe_yuv444_support[video::hevc_index];
    bool av1_444 = video::last_probe_yuv444_support[video::av1_index];

    std::uint32_t flags = 0x1;
    // Unlike the HEVC and AV1 bits, this one depends on no mode, just as the base bit 0x1 is set
    // in every case.
    if (h264_444) {
      flags |= 0x40000;
    }
    if (hevc_mode >= 2) {
      flags |= 0x100 | (hevc_444 ? 0x80000 : 0);
    }
    if (hevc_mode >= 3) {
      flags |= 0x200 | (hevc_444 ? 0x100000 : 0);
    }
    if (av1_mode >= 2) {
      flags |= 0x10000 | (av1_444 ? 0x200000 : 0);
    }
    if (av1_mode >= 3) {
      flags |= 0x20000 | (av1_444 ? 0x400000 : 0);
    }
    return flags;
  }

  // Writes its reply directly instead of through xml_reply_guard_t: if something throws midway, no
  // half-filled tree is sent, and the unwritten response closes the connection.
  template<class T>
  void serverinfo(resp_t<T> response, req_t<T> request) {
    log_request<T>(request);

    // Stays 0 on the plain server. Over HTTPS the presence of "uniqueid" alone decides; its value
    // is not looked at.
    int pair_status = 0;
    if constexpr (is_https<T>) {
      auto args = request->parse_query_string();
      if (args.find("uniqueid") != args.end()) {
        pair_status = 1;
      }
    }
    // An unreadable local endpoint reads as the IPv4 any-address.
    auto local_address = request->local_endpoint().address();
    // Never the launcher's lock: its preparation and undo commands may hold it without limit.
    auto app_id = proc::launcher.running_app_id();

    pt::ptree tree;
    tree.put("root.<xmlattr>.status_code", 200);
    tree.put("root.hostname", config::nvhttp.lumivane_name);
    tree.put("root.appversion", app_version);
    tree.put("root.GfeVersion", gfe_version);
    tree.put("root.uniqueid", httpshared::unique_id);
    tree.put("root.HttpsPort", net::offset_port(net::https_port_offset));
    tree.put("root.ExternalPort", net::offset_port(net::http_port_offset));
    // Same threshold as the HEVC bits in codec_mode_flags: with mode 0 or 1 this is "0" and none
    // of those bits is set. Keep the two in step.
    tree.put("root.MaxLumaPixelsHEVC", std::string {video::active_hevc_mode > 1 ? max_luma_pixels_hevc : "0"});
    tree.put("root.mac", mac_address_for<T>(local_address));
    tree.put("root.LocalIP", local_ip_text(local_address));
    tree.put("root.ServerCodecModeSupport", codec_mode_flags());
    // Without a configured address the element is left out altogether rather than sent empty.
    if (!config::nvhttp.external_ip.empty()) {
      tree.put("root.ExternalIP", config::nvhttp.external_ip);
    }
    tree.put("root.PairStatus", pair_status);
    // Both this and the state below use the one value read above, so a reply cannot name a running
    // game and call the host free, even if the game ends meanwhile.
    tree.put("root.currentgame", app_id);
    tree.put("root.state", app_id > 0 ? "LUMIVANE_SERVER_BUSY" : "LUMIVANE_SERVER_FREE");

    response->write("200 OK", xml_text(tree));
    // Setting this after write still counts, because the response reads the flag only when its
    // last reference is released.
    response->close_connection_after_response = true;
  }

  template<class T>
  void not_found(resp_t<T> response, req_t<T> request) {
    log_request<T>(request);

    pt::ptree tree;
    tree.put("root.<xmlattr>.status_code", 404);
    response->write("404 NOT FOUND", xml_text(tree));
    response->close_connection_after_response = true;
  }

  std::int64_t parse_decimal(const char *first, const char *end) {
    return rtsp_stream::decimal_from_view(first, end);
  }

  // An argument that is present but empty counts as given: it yields an empty string, not the
  // default.
  std::string query_arg(const SimpleWeb::CaseInsensitiveMultimap &args, const std::string &name, const std::optional<std::string> &default_value) {
    auto found = args.find(name);
    if (found != args.end()) {
      return found->second;
    }
    if (default_value) {
      return *default_value;
    }
    throw std::out_of_range(name);
  }

  // The template bodies live in this file alone, so other files link against these instantiations;
  // a further kind of server would need its own line for each handler.
  template void log_request<SimpleWeb::HTTP>(const req_t<SimpleWeb::HTTP> &);
  template void log_request<LumivaneHTTPS>(const req_t<LumivaneHTTPS> &);
  template void serverinfo<SimpleWeb::HTTP>(resp_t<SimpleWeb::HTTP>, req_t<SimpleWeb::HTTP>);
  template void serverinfo<LumivaneHTTPS>(resp_t<LumivaneHTTPS>, req_t<LumivaneHTTPS>);
  template void not_found<SimpleWeb::HTTP>(resp_t<SimpleWeb::HTTP>, req_t<SimpleWeb::HTTP>);
  template void not_found<LumivaneHTTPS>(resp_t<LumivaneHTTPS>, req_t<LumivaneHTTPS>);
}  // namespace nvhttp
