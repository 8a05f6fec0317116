/**
 * @file tests/support/control_client.h
 * @brief A GameStream client's control connection and UDP pings, for
 *        end-to-end tests of the host's streaming session on loopback.
 *
 * Written on stock libenet, sockets and OpenSSL directly, independent of the
 * host's framing and ciphers, so that a fault shared by both ends cannot
 * hide itself. The client services its own ENet host on the calling thread.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

typedef struct _ENetHost ENetHost;
typedef struct _ENetPeer ENetPeer;

namespace test_support {
  using bytes_t = std::vector<std::uint8_t>;

  /** AES-128-GCM as a GameStream client uses it: the 16-byte tag ahead of the ciphertext. */
  bytes_t gcm_seal(const std::string &key, const bytes_t &iv, const bytes_t &plaintext);

  /** The plaintext, or none when the tag does not verify. */
  std::optional<bytes_t> gcm_open(const std::string &key, const bytes_t &iv, const bytes_t &tagged_ciphertext);

  /** The envelope IV of a sequence number: 12 bytes (with the control encryption flag) or 16. */
  bytes_t control_iv(std::uint32_t seq, bool twelve_byte_iv, bool host_to_client);

  class control_client_t {
  public:
    /**
     * @param key The launch's 16-byte key.
     * @param twelve_byte_iv True when the client set the control encryption flag.
     */
    control_client_t(std::string key, bool twelve_byte_iv);
    ~control_client_t();

    control_client_t(const control_client_t &) = delete;
    control_client_t &operator=(const control_client_t &) = delete;

    /** A stock ENet connect with 0x30 channels and the connect data; true once connected. */
    bool connect(std::uint16_t port, std::uint32_t connect_data, std::chrono::milliseconds timeout);

    /** A plain client message: type, then the payload. */
    bool send_plain(std::uint16_t type, const bytes_t &payload);

    /** An enveloped message of inner type and payload, with the client's next sequence number. */
    bool send_enveloped(std::uint16_t type, const bytes_t &payload);

    /** Any bytes as one reliable packet. */
    bool send_raw(const bytes_t &packet);

    /** The next packet from the host, as it arrived; none on time-out or disconnect. */
    std::optional<bytes_t> receive(std::chrono::milliseconds timeout);

    /** The plain message inside a host envelope (type, length, payload); none when it does not open. */
    std::optional<bytes_t> open(const bytes_t &envelope) const;

    /** True once the host disconnected this client within the time. */
    bool wait_for_disconnect(std::chrono::milliseconds timeout);

    /** Forgets the connection without telling the host, as a client that vanished. */
    void abandon();

    /** Disconnects gracefully and waits for the host to acknowledge. */
    void disconnect();

    /** The client's local UDP port. */
    std::uint16_t local_port() const;

  private:
    std::string key;
    bool twelve_byte_iv;
    std::uint32_t next_seq = 0;
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr;
    bool connected = false;
  };

  /**
   * Stock ENet connection requests from one local address, sent at once and
   * answered only when the caller services them: half-open until then.
   */
  class connect_requests_t {
  public:
    connect_requests_t(const char *local_address, std::size_t count);
    ~connect_requests_t();

    connect_requests_t(const connect_requests_t &) = delete;
    connect_requests_t &operator=(const connect_requests_t &) = delete;

    /** Every request leaves now, to 127.0.0.1:`port`, with 0x30 channels and the connect data. */
    void send(std::uint16_t port, std::uint32_t connect_data);

    /** Handles what arrived so far without waiting; counts connects and disconnects. */
    void service();

    std::size_t connected = 0;
    std::size_t disconnected = 0;

  private:
    ENetHost *host = nullptr;
    std::size_t count;
  };

  /** A legacy input envelope: big-endian length, tag, ciphertext, sealed with a 16-byte IV. */
  bytes_t legacy_input_envelope(const std::string &key, const bytes_t &iv, const bytes_t &input_packet);

  /** A client's pinger: one UDP socket on an ephemeral loopback port. */
  class udp_pinger_t {
  public:
    udp_pinger_t();
    ~udp_pinger_t();

    udp_pinger_t(const udp_pinger_t &) = delete;
    udp_pinger_t &operator=(const udp_pinger_t &) = delete;

    /** [v1]: the four bytes "PING". */
    void ping_v1(std::uint16_t port) const;

    /** [v2]: the 16-character payload, then `extra` bytes of the client's own (at least 4). */
    void ping_v2(std::uint16_t port, const std::string &payload, std::size_t extra = 4) const;

    void send(std::uint16_t port, const bytes_t &datagram) const;

    std::uint16_t local_port() const;

  private:
    int fd = -1;
  };
}  // namespace test_support
