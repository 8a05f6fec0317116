/**
 * @file tests/support/gamestream_host.h
 * @brief The real GameStream host service (`nvhttp::start`) running in the
 *        test process on loopback, with its files in a temporary folder.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

#include "src/config/config.h"
#include "src/core/thread_safe.h"
#include "tests/support/gamestream_client.h"

namespace test_support {
  /**
   * @brief Starts the host's service thread on free ports of 127.0.0.1 with
   *        a fresh identity (certificate, key) and client state file.
   *
   * Replaces the process-wide mail hub and the configuration records while
   * it lives and puts the configuration back afterwards. One at a time per
   * process.
   */
  class gamestream_host_t {
  public:
    /**
     * @param flags Start-up switches (`config::flag`), e.g. the console PIN.
     * @param with_rtsp Also run the RTSP server's thread, on the same shutdown event.
     */
    explicit gamestream_host_t(std::uint32_t flags = 0, bool with_rtsp = false);
    ~gamestream_host_t();

    gamestream_host_t(const gamestream_host_t &) = delete;
    gamestream_host_t &operator=(const gamestream_host_t &) = delete;

    /**
     * Stops the service and starts it again after forgetting, as a new
     * process would, the devices, trusted certificates, pairing sessions and
     * unique id kept in memory. Files stay.
     */
    void restart();

    host_address_t address() const;

    /** The RTSP port (base port plus 21). */
    std::uint16_t rtsp_port() const;

    std::filesystem::path folder;
    std::filesystem::path state_file;
    std::filesystem::path cert_file;

  private:
    void start();
    void stop();
    static void forget_in_memory_state();

    config::general_t saved_general;
    config::nvhttp_t saved_nvhttp;
    safe::event_post_t<bool> shutdown_event;
    std::thread service;
    bool with_rtsp;
    std::thread rtsp_service;
  };

  /** How many pairing requests wait for their PIN with their reply parked. */
  std::size_t parked_pairing_requests();
}  // namespace test_support
