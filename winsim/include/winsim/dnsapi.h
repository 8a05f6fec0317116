/**
 * @file winsim/include/winsim/dnsapi.h
 * @brief Test control of the simulated "dnsapi.dll": DNS service
 *        registration and withdrawal.
 *
 * "dnsapi.dll" is installed as a simulated module exporting
 * DnsServiceRegister, DnsServiceDeRegister and DnsServiceFreeInstance, in the
 * default run and again after `winsim::reset_all`. A request is accepted with
 * DNS_REQUEST_PENDING and completed on a thread of its own: the callback gets
 * the scripted status and, unless scripted otherwise, a copy of the
 * request's instance, which the receiver frees with DnsServiceFreeInstance.
 *
 * `winsim::fail_next("DnsServiceRegister", code)` (or "DnsServiceDeRegister")
 * refuses the next request with `code` instead of DNS_REQUEST_PENDING; no
 * completion follows. `winsim::modules::remove("dnsapi.dll")` takes the
 * module away.
 *
 * `winsim::reset_all` completes every held request, waits for every
 * completion thread, forgets what was recorded and counted and installs the
 * module again with its defaults (status 0, an instance, not held).
 * All functions here are safe to call from any thread.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace winsim::dnsapi {

  /// How the service completes the requests of one kind from now on.
  struct completion_t {
    DWORD status = ERROR_SUCCESS;  ///< the status handed to the callback
    bool with_instance = true;  ///< whether the callback gets an instance, or NULL
    bool held = false;  ///< completes only at `release_held` (or `reset_all`)
  };

  void set_register_completion(completion_t completion);
  void set_deregister_completion(completion_t completion);

  /// Completes every held request now, with the completion it was accepted under.
  void release_held();

  /// One request as the service received it; null pointers are empty optionals.
  struct request_t {
    std::string function;  ///< "DnsServiceRegister" or "DnsServiceDeRegister"
    ULONG version;
    ULONG interface_index;
    bool has_callback;
    PVOID query_context;
    bool has_credentials;
    BOOL unicast_enabled;
    bool has_cancel;
    std::optional<std::u16string> instance_name;
    std::optional<std::u16string> host_name;
    bool has_ip4_address;
    bool has_ip6_address;
    WORD port;
    WORD priority;
    WORD weight;
    DWORD property_count;
    std::vector<std::optional<std::u16string>> keys;  ///< `property_count` entries when `keys` was set
    std::vector<std::optional<std::u16string>> values;
    bool has_keys;
    bool has_values;
    DWORD instance_interface_index;
  };

  /// Every request since the last reset, refused ones included, in order.
  std::vector<request_t> requests();

  /// Instance names registered and not withdrawn, in order of registration.
  std::vector<std::u16string> registered_instances();

  /// Instances the completions handed out, and how many of them were freed.
  int instances_handed_out();
  int instances_freed();

  /// Installs "dnsapi.dll" again without the named export (until reset).
  void install_without(std::string_view export_name);

}  // namespace winsim::dnsapi
