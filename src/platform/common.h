/**
 * @file src/platform/common.h
 * @brief Platform services the rest of the host calls, without the
 *        platform's own types.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/platform/deinit.h"

struct sockaddr;

namespace boost::asio::ip {
  class address;
}  // namespace boost::asio::ip

namespace platf {
  /**
   * @brief The configuration folder: "config" in the folder of the running
   *        executable. Neither created nor checked here.
   */
  std::filesystem::path config_dir();

  /**
   * @brief Load DLLs only from the system folder and the program's own
   *        folder, so a DLL planted in the working folder or on PATH is never
   *        picked up. Call first thing in `main`.
   */
  void restrict_dll_search();

  /**
   * @brief Have the system end the host after the other applications at
   *        system shutdown (the lowest application level), without a retry
   *        prompt when the host is slow to end.
   */
  void set_shutdown_order();

  /** The computer's host name as UTF-8; "Lumivane" (after an error line) when it cannot be read. */
  std::string get_host_name();

  /**
   * @brief Open a URL with the handler registered for its scheme, started
   *        as the interactive user through `run_command`; the outcome is
   *        only logged. Never waits for the handler program.
   */
  void open_url(const std::string &url);

  /** How the host asks itself to end: an exit code and whether to return at once. */
  using exit_request_t = int (*)(int exit_code, bool async);

  /**
   * @brief Install the host's one exit request (start-up installs it before
   *        anything can restart or quit the host).
   */
  void set_exit_request(exit_request_t request);

  /**
   * @brief Ask the host to end through the installed exit request.
   * @return Its result; -1, after an error line, when none is installed.
   */
  int request_exit(int exit_code, bool async);

  /**
   * @brief End the host through the ordinary exit path with code 0 (an
   *        earlier non-zero code stays); with a console window a new copy
   *        starts as the process exits. Returns at once. Any thread.
   */
  int restart();

  /** The exit handler `restart` registers: starts the new copy with the same command line. */
  void restart_on_exit();

  /**
   * @brief Read a file's version from its version resource, as
   *        "major.minor.build.revision".
   * @return false, leaving `version` as it was, when the file has no
   *         version resource or it cannot be read.
   */
  bool get_file_version(const std::filesystem::path &file_path, std::string &version);

  /** Name the calling thread (UTF-8); a failure is logged and leaves it unnamed. */
  void set_thread_name(const std::string &name);

  /** Priority levels of `set_thread_priority`; the Windows priority is the level minus one. */
  enum class thread_level_e : int {
    low = 0,
    normal = 1,
    high = 2,
    /** The highest normal priority, not time-critical. */
    critical = 3,
  };

  /** Sets the calling thread's priority; failures and unknown levels are logged. */
  void set_thread_priority(thread_level_e level);

  /**
   * @brief The MAC address, as lower-case "xx:xx:..." text, of the adapter
   *        that owns an IP address given as numeric text (compared byte for
   *        byte with the system's text of each address).
   * @return "00:00:00:00:00:00", after a warning, when no adapter with a
   *         physical address owns it (loopback has none).
   */
  std::string get_mac_address(const std::string_view &address);

  /**
   * @brief Starts the platform layer: the capture shaders are compiled
   *        (a failure stops here), COM for the process (multithreaded)
   *        and the repair of a default playback device left on the virtual
   *        sink. Call once on the main thread before the rest of the
   *        platform layer runs.
   * @return The guard whose destruction ends COM for the process; empty
   *         when the platform cannot start.
   */
  std::unique_ptr<deinit_t> init();

  /**
   * @brief The numeric address text of a socket address, read by its layout
   *        (family 2 IPv4, 23 IPv6); empty for any other family.
   */
  std::string sockaddr_to_string(const sockaddr *address);

  /** The port (host byte order) and numeric address text of a socket address; 0 and empty for other families. */
  std::pair<std::uint16_t, std::string> sockaddr_to_endpoint(const sockaddr *address);

  /** The kind of stream a QoS flow carries. */
  enum class qos_traffic_e : int {
    audio = 0,
    video = 1,
  };

  /**
   * @brief Tags a UDP socket's traffic to one destination for quality of
   *        service.
   * @param native_socket The socket's native handle.
   * @param address The destination address (IPv4 or IPv6).
   * @param port The destination port, host byte order.
   * @param data_tagging False: nothing is changed and the result is empty.
   * @return The guard whose destruction removes the flow; empty when tagging
   *         is off, unavailable or failed.
   */
  std::unique_ptr<deinit_t> attach_qos_flow(std::uintptr_t native_socket, const boost::asio::ip::address &address, std::uint16_t port, qos_traffic_e traffic, bool data_tagging);
  /** A run of bytes that a send reads. */
  using byte_range_t = std::span<const std::uint8_t>;

  /** One datagram for `send_udp`; caller-owned, nothing is kept after the call. */
  struct udp_send_info_t {
    /** Sent ahead of the payload; may be null. */
    const std::uint8_t *header;
    std::size_t header_size;
    const std::uint8_t *payload;
    std::size_t payload_size;
    std::uintptr_t native_socket;
    const boost::asio::ip::address &target_address;
    /** Host byte order. */
    std::uint16_t target_port;
    /** The local address the datagram leaves from. */
    const boost::asio::ip::address &source_address;
  };

  /**
   * @brief Equal-sized datagrams for `send_udp_batch`; caller-owned. Block i
   *        is the bytes [i × block_size, (i + 1) × block_size) of the payload
   *        buffers laid end to end, preceded, when `headers` is set, by the
   *        `header_size` bytes at `headers` + i × `header_size`.
   */
  struct udp_batch_send_info_t {
    const std::uint8_t *headers;
    std::size_t header_size;
    std::span<const byte_range_t> payload_buffers;
    std::size_t block_size;
    std::size_t first_block;
    std::size_t block_count;
    std::uintptr_t native_socket;
    const boost::asio::ip::address &target_address;
    std::uint16_t target_port;
    const boost::asio::ip::address &source_address;
  };

  /**
   * @brief Sends one datagram from `source_address`. Any thread.
   * @return True when the system took it; false after a warning line.
   */
  bool send_udp(const udp_send_info_t &send_info);

  /**
   * @brief Sends blocks `first_block` .. `first_block` + `block_count` - 1
   *        from `source_address`, cut into datagrams by the network stack,
   *        in as few calls as the largest UDP payload and 64 segments per
   *        call allow. Any thread.
   * @return True when every call succeeded. False (not logged) when a call
   *         failed or the buffers do not hold the blocks asked for; calls
   *         before the failed one have sent their blocks, so a caller that
   *         sends the rest one by one takes the count from the overload below.
   */
  bool send_udp_batch(const udp_batch_send_info_t &send_info);

  /**
   * @brief As `send_udp_batch`, also telling how far it got: a batch larger
   *        than one call allows goes out in several calls, and when a later
   *        one fails the earlier ones have already left.
   * @param blocks_sent Set to the number of blocks, from `first_block` on,
   *        that went out: all of them on success; on failure the blocks from
   *        `first_block` + `blocks_sent` on are unsent (a call sends all of
   *        its blocks or none), and only those are for the caller to resend.
   */
  bool send_udp_batch(const udp_batch_send_info_t &send_info, std::size_t &blocks_sent);
}  // namespace platf
