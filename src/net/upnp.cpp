/**
 * @file src/net/upnp.cpp
 * @brief UPnP port mapping through miniupnpc.
 */
#include "src/net/upnp.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "src/config/config.h"
#include "src/core/globals.h"
#include "src/core/logging.h"
#include "src/net/network.h"
#include "src/platform/common.h"

namespace upnp {
  namespace {
    // Keeps the host's ports forwarded by a UPnP gateway until shutdown. A worker thread repeats
    // one cycle: discover devices, pick a valid gateway, check and add the mappings, and open IPv6
    // pinholes when both address families are enabled. The gateway's URLs and service data outlive
    // the cycle, because removing the mappings after the loop needs them. The mapping list is
    // built before the thread starts and not changed afterwards, so it is read without a lock.
    // Shutdown is checked between cycles and also between single mappings.
    constexpr int discovery_wait_ms = 2000;
    constexpr unsigned char discovery_ttl = 2;
    /** An IPv6 address in text and its terminator. */
    constexpr int lan_address_size = 46;
    constexpr int upnp_no_such_entry = 714;
    constexpr int upnp_invalid_args = 606;
    // Lease in seconds, as the text the library takes. It spans thirty refresh intervals of 120
    // seconds, so a few failed cycles do not let a mapping lapse.
    constexpr const char *leased = "3600";
    // A lease of zero asks for a mapping that does not expire.
    constexpr const char *permanent = "0";

    struct devlist_deleter_t {
      void operator()(UPNPDev *devices) const {
        freeUPNPDevlist(devices);
      }
    };

    using devlist_t = std::unique_ptr<UPNPDev, devlist_deleter_t>;

    /** A URL record that frees what the library allocated into it when it goes. */
    struct urls_t {
      // Starts zeroed, so the destructor has only null pointers to free if the library never fills
      // it.
      UPNPUrls record {};

      urls_t() = default;
      // A copy would hold the same string pointers, and both destructors would free them.
      urls_t(const urls_t &) = delete;
      urls_t &operator=(const urls_t &) = delete;

      ~urls_t() {
        FreeUPNPUrls(&record);
      }
    };

    // Blocks while devices answer. The list can be empty without an error being set, so callers
    // test both the pointer and `discovery_error`.
    devlist_t discover(int ipv6, int &discovery_error) {
      discovery_error = 0;
      return devlist_t {upnpDiscover(discovery_wait_ms, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, ipv6, discovery_ttl, &discovery_error)};
    }

    /** Both versions of the library give 1 and 2 for a usable gateway. */
    bool is_valid_igd(int result) {
      return result == 1 || result == 2;
    }

    const char *igd_status_text(int result) {
      if (result == 0) {
        return "No IGD device found";
      }
      if (result == 3) {
        return "A UPnP device has been found,  but it wasn't recognized as an IGD";
      }
      return "Unknown status";
    }

    int get_valid_igd(UPNPDev *devices, UPNPUrls &urls, IGDdatas &data, char *lan_address) {
      // Clears the pointers without freeing them, so `urls` must not own strings on entry. After a
      // failed search the owner can still free the record.
      std::memset(&urls, 0, sizeof(urls));
#if MINIUPNPC_API_VERSION >= 18
      return UPNP_GetValidIGD(devices, &urls, &data, lan_address, lan_address_size, nullptr, 0);
#else
      return UPNP_GetValidIGD(devices, &urls, &data, lan_address, lan_address_size);
#endif
    }

    /** The remaining lease in seconds; text that is no number counts as 0 (static). */
    long lease_seconds(const char *text) {
      long seconds = 0;
      auto end = text + std::strlen(text);
      auto [rest, parse_error] = std::from_chars(text, end, seconds);
      // The whole text must be a number that fits: "3600" gives 3600, while "", "120s" and an
      // overflowing value all give 0.
      if (parse_error != std::errc {} || rest != end) {
        return 0;
      }
      return seconds;
    }

    // The pinhole request takes the IP protocol number as text, unlike port mappings, which take
    // the name. Anything other than "TCP" counts as UDP.
    const char *protocol_number(const std::string &proto) {
      return proto == "TCP" ? "6" : "17";
    }

    std::string port_text(int offset) {
      return std::to_string(net::offset_port(offset));
    }

    std::vector<port_mapping_t> wanted_mappings() {
      std::vector<port_mapping_t> mappings {
        {port_text(net::rtsp_port_offset), port_text(net::rtsp_port_offset), "TCP", "Lumivane - RTSP"},
        {port_text(net::video_port_offset), port_text(net::video_port_offset), "UDP", "Lumivane - Video"},
        {port_text(net::audio_port_offset), port_text(net::audio_port_offset), "UDP", "Lumivane - Audio"},
        {port_text(net::control_port_offset), port_text(net::control_port_offset), "UDP", "Lumivane - Control"},
        {port_text(net::http_port_offset), port_text(net::http_port_offset), "TCP", "Lumivane - Client HTTP"},
        {port_text(net::https_port_offset), port_text(net::https_port_offset), "TCP", "Lumivane - Client HTTPS"},
      };
      // The Web UI port is forwarded only when the configuration admits clients from the WAN. This
      // is decided once, when the list is built.
      if (net::addr_class_from_string(config::nvhttp.origin_web_ui_allowed) == net::addr_class_e::WAN) {
        mappings.push_back({port_text(net::web_ui_port_offset), port_text(net::web_ui_port_offset), "TCP", "Lumivane - Web UI"});
      }
      return mappings;
    }
  }  // namespace

  bool wait_for_shutdown(safe::event_t<bool> &shutdown_event, std::chrono::seconds interval) {
    // `running()` is tested after the wait, so an event that stopped during the wait also ends the
    // loop.
    return shutdown_event.peek(interval) || !shutdown_event.running();
  }

  deinit_t::deinit_t(shutdown_wait_t wait):
      _mappings {wanted_mappings()},
      _wait {std::move(wait)} {
    // Started in the body, after `_mappings` and `_wait` are initialised, because the thread reads
    // both straight away.
    _thread = std::thread {&deinit_t::mapping_thread, this};
  }

  deinit_t::~deinit_t() {
    // The thread works through `this`, so it has to end before the members are destroyed.
    _thread.join();
  }

  void deinit_t::mapping_thread() {
    platf::set_thread_name("upnp");
    auto shutdown_event = mail::hub->event<bool>("shutdown");

    bool mapped = false;
    // Declared outside the loop so that the gateway's addresses survive from the last cycle to the
    // unmapping; the destructor frees them when the thread ends.
    urls_t retained_urls;
    IGDdatas data {};
    do {
      // `mapped` reflects the latest cycle only: a cycle that finds no gateway sets it back to
      // false, and the next success is then announced as a first one.
      mapped = map_on_gateway(*shutdown_event, mapped, retained_urls.record, data);
    } while (!_wait(*shutdown_event, refresh_interval));

    if (mapped) {
      BOOST_LOG(info) << "Unmapping UPNP ports...";
      unmap_all(retained_urls.record, data);
    }
  }

  // The result tells whether a gateway was found, not whether the mappings succeeded; failures of
  // single entries are only logged by `map_entry`.
  bool deinit_t::map_on_gateway(safe::event_t<bool> &shutdown_event, bool mapped_before, UPNPUrls &retained_urls, IGDdatas &data) {
    int discovery_error = 0;
    auto devices = discover(0, discovery_error);
    if (!devices || discovery_error != 0) {
      BOOST_LOG(warning) << "Couldn't discover any IPv4 UPNP devices";
      return false;
    }
    // Whatever answers discovery on the network names these addresses.
    for (auto *device = devices.get(); device; device = device->pNext) {
      BOOST_LOG(debug) << "Found device: " << logging::client_text_in_brackets(device->descURL);
    }

    auto urls = std::make_unique<urls_t>();
    char lan_address[lan_address_size] {};
    auto result = get_valid_igd(devices.get(), urls->record, data, lan_address);
    if (!is_valid_igd(result)) {
      BOOST_LOG(error) << igd_status_text(result);
      return false;
    }
    BOOST_LOG(debug) << "Found valid IGD device: " << logging::client_text_in_brackets(urls->record.rootdescURL);

    for (const auto &mapping : _mappings) {
      // Each entry costs network requests, so shutdown is checked before each one. The cycle still
      // returns true, and the entries already made are removed afterwards.
      if (shutdown_event.ready()) {
        break;
      }
      map_entry(mapping, urls->record, data, lan_address);
    }

    const bool opens_pinholes = net::af_from_string(config::general.address_family) == net::af_e::BOTH;
    // Only the first success after a start or a failed cycle is logged at info level; later
    // renewals stay quiet, but pinholes are renewed all the same.
    if (!mapped_before) {
      BOOST_LOG(info) << "Completed UPnP port mappings to " << lan_address << " via " << logging::client_text_in_brackets(urls->record.rootdescURL);
      if (opens_pinholes && create_pinholes()) {
        BOOST_LOG(info) << "Successfully opened IPv6 pinholes on the IGD";
      }
    }
    else if (opens_pinholes) {
      create_pinholes();
    }

    // Ownership moves in three steps: free the previous cycle's strings, copy the new pointers,
    // then blank the local record. Without the last step its destructor would free strings that
    // `retained_urls` now holds.
    FreeUPNPUrls(&retained_urls);
    retained_urls = urls->record;
    urls->record = {};
    return true;
  }

  // Looks up the current entry for the port first, then decides whether to leave it, replace it or
  // add it, and with which lease.
  void deinit_t::map_entry(const port_mapping_t &mapping, const UPNPUrls &urls, const IGDdatas &data, const char *lan_address) {
    const auto *service_type = data.first.servicetype;
    BOOST_LOG(debug) << "Checking for existing UPnP port mapping for " << mapping.wan_port;

    char internal_client[16] {};
    char internal_port[6] {};
    char description[80] {};
    char enabled[4] {};
    char lease_duration[16] {};
    auto result = UPNP_GetSpecificPortMappingEntry(urls.controlURL, service_type, mapping.wan_port.c_str(), mapping.proto.c_str(), nullptr, internal_client, internal_port, description, enabled, lease_duration);

    const char *lease = leased;
    bool retry_static = true;
    if (result == upnp_no_such_entry) {
      BOOST_LOG(debug) << "Mapping entry not found for " << mapping.wan_port;
    }
    else if (result != 0) {
      BOOST_LOG(error) << "UPNP_GetSpecificPortMappingEntry() failed: " << result;
      // After any other lookup error a single permanent request is made. The invalid-arguments
      // error keeps the normal path, a lease first and a permanent mapping as fallback.
      if (result != upnp_invalid_args) {
        lease = permanent;
        retry_static = false;
      }
    }
    else if (std::strcmp(internal_client, lan_address) != 0) {
      BOOST_LOG(warning) << "UPnP conflict detected with: " << logging::client_text_in_brackets(internal_client);
      auto deleted = UPNP_DeletePortMapping(urls.controlURL, service_type, mapping.wan_port.c_str(), mapping.proto.c_str(), nullptr);
      if (deleted != 0) {
        BOOST_LOG(error) << "Unable to delete conflicting UPnP port mapping: " << deleted;
        return;
      }
    }
    else if (lease_seconds(lease_duration) == 0) {
      BOOST_LOG(debug) << "Static mapping entry found for " << mapping.wan_port;
      return;
    }
    else {
      // Falls through to the add below, which renews the lease: an entry with 3480 seconds left is
      // requested again for 3600.
      BOOST_LOG(debug) << "Mapping entry found for " << mapping.wan_port << " (" << lease_duration << " seconds remaining)";
    }

    auto add = [&](const char *lease_text) {
      return UPNP_AddPortMapping(urls.controlURL, service_type, mapping.wan_port.c_str(), mapping.local_port.c_str(), lan_address, mapping.description.c_str(), mapping.proto.c_str(), nullptr, lease_text);
    };
    result = add(lease);
    // Some gateways accept only permanent mappings, so a refused lease is tried once more without
    // expiry.
    if (result != 0 && retry_static) {
      BOOST_LOG(debug) << "Trying static mapping after failure: " << result;
      result = add(permanent);
    }
    if (result != 0) {
      BOOST_LOG(error) << "Failed to map " << mapping.proto << ' ' << mapping.local_port << ": " << result;
      return;
    }
    BOOST_LOG(debug) << "Successfully mapped " << mapping.proto << ' ' << mapping.local_port;
  }

  // Runs its own discovery over IPv6 and keeps its own URL record, so the IPv4 gateway data held
  // for unmapping is not touched.
  bool deinit_t::create_pinholes() {
    int discovery_error = 0;
    auto devices = discover(1, discovery_error);
    if (!devices || discovery_error != 0) {
      BOOST_LOG(debug) << "Couldn't discover any IPv6 UPNP devices";
      return false;
    }

    urls_t urls;
    IGDdatas data {};
    char lan_address[lan_address_size] {};
    auto result = get_valid_igd(devices.get(), urls.record, data, lan_address);
    if (!is_valid_igd(result)) {
      BOOST_LOG(debug) << "No valid IPv6 IGD: " << igd_status_text(result);
      return false;
    }
    // A gateway can be valid and still lack the firewall service, which leaves this URL null or
    // empty.
    if (urls.record.controlURL_6FC == nullptr || urls.record.controlURL_6FC[0] == '\0') {
      BOOST_LOG(debug) << "IPv6 Firewall Control is not supported by the IGD";
      return false;
    }

    int firewall_enabled = 0;
    int pinhole_allowed = 0;
    result = UPNP_GetFirewallStatus(urls.record.controlURL_6FC, data.IPv6FC.servicetype, &firewall_enabled, &pinhole_allowed);
    if (result != 0) {
      BOOST_LOG(debug) << "Failed to get IPv6 firewall status: " << result;
      return false;
    }
    BOOST_LOG(debug) << "UPnP IPv6 firewall control available. Firewall is " << (firewall_enabled ? "enabled" : "disabled") << ", pinhole is " << (pinhole_allowed ? "allowed" : "disallowed");
    if (!pinhole_allowed) {
      BOOST_LOG(debug) << "IPv6 pinholes are not allowed by the IGD";
      return false;
    }

    auto shutdown_event = mail::hub->event<bool>("shutdown");
    result = 0;
    for (const auto &mapping : _mappings) {
      if (shutdown_event->ready()) {
        break;
      }
      char unique_id[8] {};
      // The returned id is not kept, so a pinhole ends when its lease runs out; the next cycles
      // request it again.
      result = UPNP_AddPinhole(urls.record.controlURL_6FC, data.IPv6FC.servicetype, "", "0", lan_address, mapping.local_port.c_str(), protocol_number(mapping.proto), leased, unique_id);
      if (result != 0) {
        BOOST_LOG(debug) << "Failed to create pinhole for " << mapping.proto << ' ' << mapping.local_port << ": " << result;
        continue;
      }
      BOOST_LOG(debug) << "Successfully created pinhole for " << mapping.proto << ' ' << mapping.local_port;
    }
    return result == 0;
  }

  void deinit_t::unmap_all(const UPNPUrls &urls, const IGDdatas &data) {
    for (const auto &mapping : _mappings) {
      auto result = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, mapping.wan_port.c_str(), mapping.proto.c_str(), nullptr);
      // An entry that no longer exists counts as removed, for example when its lease has lapsed.
      // Other failures are logged and the remaining ports are still tried.
      if (result != 0 && result != upnp_no_such_entry) {
        BOOST_LOG(warning) << "Failed to unmap " << mapping.proto << ' ' << mapping.local_port << ": " << result;
        continue;
      }
      BOOST_LOG(debug) << "Successfully unmapped " << mapping.proto << ' ' << mapping.local_port;
    }
  }

  std::unique_ptr<platf::deinit_t> start() {
    if (!(config::general.flags & config::flag::upnp)) {
      return nullptr;
    }
    // The guard starts mapping on construction, so the caller must hold the result until shutdown
    // is raised.
    return std::make_unique<deinit_t>();
  }
}  // namespace upnp
