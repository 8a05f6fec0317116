/**
 * @file tests/support/control_client.cpp
 * @brief The test client's control connection on stock libenet, its
 *        AES-GCM on OpenSSL and its UDP pinger.
 */
#include "tests/support/control_client.h"

#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {
  namespace {
    // Speaks the client side of a control protocol over ENet and sends bare UDP datagrams, both
    // aimed at 127.0.0.1. An outgoing control message is built little-endian, optionally sealed
    // with AES-GCM under an IV derived from its sequence number, and leaves as one reliable packet
    // on channel 0. Incoming packets are handed back raw, and opening an envelope is a separate
    // step that uses the host's direction of the IV. No thread runs here: ENet makes progress only
    // while a caller is inside a connecting, receiving, waiting or servicing method. The
    // `connected` flag steers teardown, since it decides whether the peer is told.
    constexpr std::size_t tag_bytes = 16;
    constexpr std::size_t channel_count = 0x30;
    constexpr std::uint16_t envelope_type = 0x0001;

    using cipher_ctx_t = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

    // Both ENet-owning classes call this first in their constructors; the once flag makes repeated
    // or concurrent construction initialize the library a single time.
    void initialize_enet() {
      static std::once_flag once;
      std::call_once(once, [] {
        enet_initialize();
      });
    }

    void put_u16_le(bytes_t &out, std::uint16_t value) {
      out.push_back(static_cast<std::uint8_t>(value));
      out.push_back(static_cast<std::uint8_t>(value >> 8));
    }

    // Low half first, each half low byte first: 0x01020304 is appended as 04 03 02 01.
    void put_u32_le(bytes_t &out, std::uint32_t value) {
      put_u16_le(out, static_cast<std::uint16_t>(value));
      put_u16_le(out, static_cast<std::uint16_t>(value >> 16));
    }

    // Port and address are stored in network byte order. Port 0 passed to bind lets the kernel
    // choose a free port.
    sockaddr_in loopback(std::uint16_t port) {
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return address;
    }
  }  // namespace

  // The key must hold at least 16 bytes, because OpenSSL reads that many from the pointer without
  // seeing the string's size. GCM adds no padding, so 6 bytes of plaintext give 16 + 6 = 22 bytes.
  bytes_t gcm_seal(const std::string &key, const bytes_t &iv, const bytes_t &plaintext) {
    cipher_ctx_t ctx {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    bytes_t out(tag_bytes + plaintext.size());
    int length = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    // The IV length has to be set after the cipher is chosen and before the IV is passed, hence
    // the two init calls around it.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.data()), iv.data());
    EVP_EncryptUpdate(ctx.get(), out.data() + tag_bytes, &length, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + tag_bytes + length, &length);
    // The tag exists only after the final call; it fills the 16 bytes left free at the front.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_bytes), out.data());
    return out;
  }

  // Input of exactly 16 bytes is a tag over nothing and can open to an empty plaintext, which
  // differs from none.
  std::optional<bytes_t> gcm_open(const std::string &key, const bytes_t &iv, const bytes_t &tagged_ciphertext) {
    if (tagged_ciphertext.size() < tag_bytes) {
      return std::nullopt;
    }
    cipher_ctx_t ctx {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
    bytes_t out(tagged_ciphertext.size() - tag_bytes);
    bytes_t tag(tagged_ciphertext.begin(), tagged_ciphertext.begin() + tag_bytes);
    int length = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.data()), iv.data());
    EVP_DecryptUpdate(ctx.get(), out.data(), &length, tagged_ciphertext.data() + tag_bytes, static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_bytes), tag.data());
    // The final call compares the tag. Bytes already decrypted into `out` are dropped when it does
    // not match, so no unverified plaintext reaches the caller.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &length) != 1) {
      return std::nullopt;
    }
    return out;
  }

  // In the 16-byte form only the low byte of the sequence number enters, so 258 gives a first byte
  // of 2 and zeros after it. The 12-byte form holds all four bytes little-endian, zeros up to
  // index 9, then a direction letter and 'C'. Both ends must pick the same form and direction or
  // the tag fails.
  bytes_t control_iv(std::uint32_t seq, bool twelve_byte_iv, bool host_to_client) {
    if (!twelve_byte_iv) {
      bytes_t iv(16, 0);
      iv[0] = static_cast<std::uint8_t>(seq);
      return iv;
    }
    bytes_t iv;
    put_u32_le(iv, seq);
    iv.resize(12, 0);
    iv[10] = host_to_client ? 'H' : 'C';
    iv[11] = 'C';
    return iv;
  }

  control_client_t::control_client_t(std::string key, bool twelve_byte_iv):
      key {std::move(key)},
      twelve_byte_iv {twelve_byte_iv} {
    initialize_enet();
    // No local address and a single peer slot: this host only makes one outgoing connection. The
    // zeros leave bandwidth unlimited.
    host = enet_host_create(nullptr, 1, channel_count, 0, 0);
  }

  // Destroying the host does not notify the peer, so a connection still open is ended with an
  // immediate disconnect first.
  control_client_t::~control_client_t() {
    if (peer && connected) {
      enet_peer_disconnect_now(peer, 0);
    }
    if (host) {
      enet_host_destroy(host);
    }
  }

  // With the flag cleared, the destructor skips its disconnect message and `disconnect` returns at
  // once.
  void control_client_t::abandon() {
    connected = false;
  }

  // The timeout bounds each wait for an event rather than their sum. A disconnect event here means
  // the attempt was refused or timed out.
  bool control_client_t::connect(std::uint16_t port, std::uint32_t connect_data, std::chrono::milliseconds timeout) {
    ENetAddress address {};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer = enet_host_connect(host, &address, channel_count, connect_data);
    ENetEvent event;
    while (enet_host_service(host, &event, static_cast<enet_uint32>(timeout.count())) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        connected = true;
        return true;
      }
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(event.packet);
      }
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        return false;
      }
    }
    return false;
  }

  bool control_client_t::send_raw(const bytes_t &packet) {
    auto *enet_packet = enet_packet_create(packet.data(), packet.size(), ENET_PACKET_FLAG_RELIABLE);
    // A successful send hands the packet to ENet, which frees it later; after a failed one it
    // still belongs to this method.
    if (enet_peer_send(peer, 0, enet_packet) != 0) {
      enet_packet_destroy(enet_packet);
      return false;
    }
    // Sends the queued packet now instead of at the next service call, which may come much later.
    enet_host_flush(host);
    return true;
  }

  bool control_client_t::send_plain(std::uint16_t type, const bytes_t &payload) {
    bytes_t packet;
    put_u16_le(packet, type);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return send_raw(packet);
  }

  // The outer length counts the sequence number and the sealed bytes, not the type or itself. A
  // 2-byte payload makes 6 bytes of plaintext, 22 sealed, a length field of 26 and a packet of 30.
  // The sequence number is used up even if sending fails.
  bool control_client_t::send_enveloped(std::uint16_t type, const bytes_t &payload) {
    bytes_t plaintext;
    put_u16_le(plaintext, type);
    put_u16_le(plaintext, static_cast<std::uint16_t>(payload.size()));
    plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    const auto seq = next_seq++;
    const auto sealed = gcm_seal(key, control_iv(seq, twelve_byte_iv, false), plaintext);
    bytes_t packet;
    put_u16_le(packet, envelope_type);
    put_u16_le(packet, static_cast<std::uint16_t>(4 + sealed.size()));
    put_u32_le(packet, seq);
    packet.insert(packet.end(), sealed.begin(), sealed.end());
    return send_raw(packet);
  }

  std::optional<bytes_t> control_client_t::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ENetEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
      // Short 10 ms slices let the loop recheck the deadline. A zero timeout returns none without
      // servicing ENet.
      if (enet_host_service(host, &event, 10) <= 0) {
        continue;
      }
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        bytes_t packet(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
        return packet;
      }
      if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        connected = false;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<bytes_t> control_client_t::open(const bytes_t &envelope) const {
    // 24 bytes is the smallest envelope: type 2, length 2, sequence 4, tag 16. The length field
    // itself is not compared with the packet's size.
    if (envelope.size() < 24 || envelope[0] != 0x01 || envelope[1] != 0x00) {
      return std::nullopt;
    }
    // The top byte is widened to unsigned before shifting, since it would otherwise be shifted as
    // a signed int.
    const std::uint32_t seq = envelope[4] | (envelope[5] << 8) | (envelope[6] << 16) | (std::uint32_t {envelope[7]} << 24);
    return gcm_open(key, control_iv(seq, twelve_byte_iv, true), bytes_t(envelope.begin() + 8, envelope.end()));
  }

  // Packets that arrive meanwhile are discarded, so read wanted ones before. Returns true at once
  // if the flag is already clear.
  bool control_client_t::wait_for_disconnect(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ENetEvent event;
    while (connected && std::chrono::steady_clock::now() < deadline) {
      if (enet_host_service(host, &event, 10) <= 0) {
        continue;
      }
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(event.packet);
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        connected = false;
      }
    }
    return !connected;
  }

  void control_client_t::disconnect() {
    if (!connected) {
      return;
    }
    // This only queues the request; the wait below services ENet so that it leaves and the
    // acknowledgement is seen.
    enet_peer_disconnect(peer, 0);
    wait_for_disconnect(std::chrono::seconds {3});
  }

  std::uint16_t control_client_t::local_port() const {
    return host->address.port;
  }

  connect_requests_t::connect_requests_t(const char *local_address, std::size_t count):
      count {count} {
    initialize_enet();
    ENetAddress address {};
    enet_address_set_host(&address, local_address);
    // One peer slot per request, as each connection attempt occupies its own.
    host = enet_host_create(&address, count, channel_count, 0, 0);
  }

  connect_requests_t::~connect_requests_t() {
    if (host) {
      enet_host_destroy(host);
    }
  }

  void connect_requests_t::send(std::uint16_t port, std::uint32_t connect_data) {
    if (!host) {
      return;
    }
    ENetAddress server {};
    enet_address_set_host(&server, "127.0.0.1");
    server.port = port;
    for (std::size_t request = 0; request < count; ++request) {
      enet_host_connect(host, &server, channel_count, connect_data);
    }
    // Pushes the requests out without reading replies, so no handshake completes before `service`
    // runs.
    enet_host_flush(host);
  }

  void connect_requests_t::service() {
    ENetEvent event;
    while (host && enet_host_service(host, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        ++connected;
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        ++disconnected;
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(event.packet);
      }
    }
  }

  // The length covers tag and ciphertext: a 20-byte input seals to 36 bytes, so the prefix is 00
  // 00 00 24. No message type is added.
  bytes_t legacy_input_envelope(const std::string &key, const bytes_t &iv, const bytes_t &input_packet) {
    const auto sealed = gcm_seal(key, iv, input_packet);
    const auto length = static_cast<std::uint32_t>(sealed.size());
    bytes_t payload {
      static_cast<std::uint8_t>(length >> 24),
      static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length),
    };
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    return payload;
  }

  // Binding at construction fixes the source port, so `local_port` is valid before the first
  // datagram and stays the same for later ones.
  udp_pinger_t::udp_pinger_t() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto address = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  }

  udp_pinger_t::~udp_pinger_t() {
    ::close(fd);
  }

  void udp_pinger_t::send(std::uint16_t port, const bytes_t &datagram) const {
    auto address = loopback(port);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  }

  void udp_pinger_t::ping_v1(std::uint16_t port) const {
    send(port, {'P', 'I', 'N', 'G'});
  }

  void udp_pinger_t::ping_v2(std::uint16_t port, const std::string &payload, std::size_t extra) const {
    bytes_t datagram(payload.begin(), payload.end());
    // Filler follows the payload: 16 characters and an `extra` of 4 make a 20-byte datagram ending
    // in four 0x5A bytes.
    datagram.resize(payload.size() + extra, 0x5A);
    send(port, datagram);
  }

  std::uint16_t udp_pinger_t::local_port() const {
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
  }
}  // namespace test_support
