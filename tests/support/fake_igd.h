/**
 * @file tests/support/fake_igd.h
 * @brief An Internet gateway device in the test process: an HTTP server on
 *        127.0.0.1 serving a root description and answering miniupnpc's SOAP
 *        actions from a port-mapping table the test scripts.
 *
 * Programs that link this library also get its `upnpDiscover`, which
 * replaces miniupnpc's: it multicasts nothing and hands out the device set
 * with `fake_discovery::answer_with` (or no device at all), recording how it
 * was called. Only those programs are affected.
 *
 * Thread-safe: the server answers on a thread of its own while the test
 * reads and scripts the table.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {
  class fake_igd_t {
  public:
    /** One entry of the gateway's table, keyed by external port and protocol. */
    struct mapping_t {
      std::string internal_client;
      std::string internal_port;
      std::string description;
      std::string lease;  ///< seconds as decimal text; "0" for a permanent mapping
    };

    using key_t = std::pair<std::string, std::string>;  ///< external port, "TCP" or "UDP"

    /** One SOAP action as received: its name and arguments by element name. */
    struct call_t {
      std::string action;
      std::map<std::string, std::string> arguments;
    };

    /** Runs while the test holds `lock`; may change the table or raise events. */
    using call_hook_t = std::function<void(const call_t &call)>;

    /**
     * Listens on 127.0.0.1 at a port the system picks. Without `is_igd` the
     * description names no WAN service, so clients see a device that is no gateway.
     */
    explicit fake_igd_t(bool is_igd = true);
    ~fake_igd_t();
    fake_igd_t(const fake_igd_t &) = delete;
    fake_igd_t &operator=(const fake_igd_t &) = delete;

    /** The URL of the root description, as discovery reports it. */
    std::string description_url() const;

    void set_mapping(const key_t &key, mapping_t mapping);
    std::optional<mapping_t> mapping(const key_t &key) const;
    std::map<key_t, mapping_t> mappings() const;

    /**
     * The next `count` calls of `action` (for port mappings: on
     * `external_port` only, when given) answer with the UPnP error `code`.
     */
    void fail_action(const std::string &action, int code, int count = 1, const std::string &external_port = {});

    /** AddPortMapping answers 725 (OnlyPermanentLeasesSupported) to any lease but "0". */
    void refuse_leased_mappings();

    /** What GetFirewallStatus reports. */
    void set_firewall(bool enabled, bool inbound_pinhole_allowed);

    /** Called for every action before it is answered. */
    void on_call(call_hook_t hook);

    std::vector<call_t> calls() const;
    std::vector<call_t> calls_of(const std::string &action) const;

  private:
    struct failure_t {
      std::string external_port;
      int code;
      int remaining;
    };

    void serve();
    std::string answer(const std::string &request_head, const std::string &body);
    std::pair<int, std::string> run_action(const call_t &call);
    std::optional<int> take_failure(const call_t &call);

    bool _is_igd;
    mutable std::mutex _mutex;
    std::map<key_t, mapping_t> _mappings;
    std::multimap<std::string, failure_t> _failures;
    bool _refuses_leased = false;
    bool _firewall_enabled = true;
    bool _pinholes_allowed = true;
    int _next_pinhole_id = 1;
    call_hook_t _hook;
    std::vector<call_t> _calls;

    int _listener = -1;
    std::uint16_t _port = 0;
    bool _stopping = false;
    std::thread _server;
  };

  /** The replacement of miniupnpc's discovery in programs linking this library. */
  namespace fake_discovery {
    /** How `upnpDiscover` was called. */
    struct call_t {
      int delay_ms;
      bool has_multicast_interface;
      bool has_minissdpd_socket;
      int local_port;
      int ipv6;
      unsigned char ttl;
    };

    /** Later discoveries find one device at `description_url`; empty: none at all. */
    void answer_with(std::string description_url);

    /** Whether discovery may call the real, multicasting one (only inside a test's own network namespace). */
    void use_real_discovery(bool real);

    std::vector<call_t> calls();

    /** No device and no recorded calls. */
    void reset();
  }  // namespace fake_discovery
}  // namespace test_support
