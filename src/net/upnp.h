/**
 * @file src/net/upnp.h
 * @brief UPnP port mapping: the host's ports forwarded by the Internet
 *        gateway, renewed on a thread of their own and removed at shutdown.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/core/thread_safe.h"
#include "src/platform/deinit.h"

struct UPNPUrls;
struct IGDdatas;

namespace upnp {
  /** One wanted mapping; the ports are decimal text and always equal. */
  struct port_mapping_t {
    std::string wan_port;
    std::string local_port;
    std::string proto;  ///< "TCP" or "UDP"
    std::string description;
  };

  /** Time between two mapping cycles; each cycle renews every lease. */
  inline constexpr std::chrono::seconds refresh_interval {120};

  /**
   * @brief Waits up to `interval` for the shutdown event without consuming
   *        it; true when it was raised, or when the event no longer runs
   *        (then nothing could ever raise it).
   */
  using shutdown_wait_t = std::function<bool(safe::event_t<bool> &shutdown_event, std::chrono::seconds interval)>;

  /** The real-time wait on the event. */
  bool wait_for_shutdown(safe::event_t<bool> &shutdown_event, std::chrono::seconds interval);

  /**
   * @brief The mapping guard: maps the host's ports on its own thread ("upnp"),
   *        once at once and then every `refresh_interval`, until the mail
   *        hub's "shutdown" event is raised; then removes the mappings.
   *
   * The destructor joins the thread, which ends only after "shutdown" is
   * raised: raise it before destroying the guard.
   */
  class deinit_t: public platf::deinit_t {
  public:
    /**
     * Builds the mapping list from the configuration and starts the thread;
     * a thread that cannot start throws std::system_error.
     * `wait` is how the thread waits between cycles.
     */
    explicit deinit_t(shutdown_wait_t wait = wait_for_shutdown);
    ~deinit_t() override;

    /** The mappings, in the order they are made. */
    const std::vector<port_mapping_t> &mappings() const {
      return _mappings;
    }

  private:
    void mapping_thread();
    /** One mapping cycle; true when it found a valid gateway (its URLs then go to `retained_urls`). */
    bool map_on_gateway(safe::event_t<bool> &shutdown_event, bool mapped_before, UPNPUrls &retained_urls, IGDdatas &data);
    void map_entry(const port_mapping_t &mapping, const UPNPUrls &urls, const IGDdatas &data, const char *lan_address);
    /** Opens IPv6 pinholes for every mapping; true when the last request succeeded or none was made. */
    bool create_pinholes();
    void unmap_all(const UPNPUrls &urls, const IGDdatas &data);

    std::vector<port_mapping_t> _mappings;
    shutdown_wait_t _wait;
    std::thread _thread;
  };

  /** A new `deinit_t` when the configuration switches UPnP on, else empty. */
  std::unique_ptr<platf::deinit_t> start();
}  // namespace upnp
