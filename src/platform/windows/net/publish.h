/**
 * @file src/platform/windows/net/publish.h
 * @brief mDNS publishing of the host as "_nvstream._tcp" in "local" through
 *        the DNS service registration of "dnsapi.dll".
 */
#pragma once

#include <chrono>
#include <memory>

#include <windows.h>
#include <windns.h>

#include "src/platform/deinit.h"

namespace platf::publish {
  /**
   * How long a registration or withdrawal waits for the DNS service's
   * completion before it counts as failed. The service answers within
   * milliseconds; the bound only keeps a service that never answers from
   * blocking start-up's task or the shutdown.
   */
  inline constexpr std::chrono::milliseconds completion_timeout {5000};

  /** The registration guard: destroying it withdraws the service when one is registered. */
  class mdns_registration_t: public deinit_t {
  public:
    ~mdns_registration_t() override;

    /** The DNS service's copy of the registered instance; null when nothing is registered. */
    PDNS_SERVICE_INSTANCE existing_instance = nullptr;
  };

  /**
   * @brief Loads "dnsapi.dll" and registers the host.
   * @return The guard, also after a failed registration (it then holds no
   *         instance); empty, after an error line, when the library or one
   *         of its functions is missing.
   */
  std::unique_ptr<deinit_t> start();

  /**
   * @brief Takes the three registration functions from a loaded "dnsapi.dll".
   * @return 0 with the module kept loaded; -1, after an error line, with the
   *         module freed, when any function is missing.
   */
  int load_dnsapi(HMODULE module);

  /**
   * @brief Registers the host (`registering`), storing the service's instance
   *        in `existing_instance`, or withdraws `existing_instance`, freeing
   *        and clearing it.
   *
   * Waits for the DNS service's completion, at most `timeout`. Needs a
   * successful `load_dnsapi` first.
   * @return 0 on success; -1, logged, when the service refused, answered
   *         without an instance or did not answer in time (a withdrawal then
   *         leaves `existing_instance` as it was).
   */
  int register_service(bool registering, PDNS_SERVICE_INSTANCE &existing_instance, std::chrono::milliseconds timeout = completion_timeout);
}  // namespace platf::publish
