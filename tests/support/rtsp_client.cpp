/**
 * @file tests/support/rtsp_client.cpp
 * @brief A GameStream client's side of RTSP.
 */
#include "tests/support/rtsp_client.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {
  namespace {
    // A 4-byte length word, a 4-byte sequence number and the 16-byte tag; the ciphertext follows.
    constexpr std::size_t frame_header_size = 24;

    // Closes the socket on every way out of exchange(), exceptions included. Copying one would
    // close the same descriptor twice.
    struct fd_t {
      int fd;
      ~fd_t() {
        if (fd >= 0) {
          ::close(fd);
        }
      }
    };

    // Appends the highest byte first: 0x80000010 becomes 80 00 00 10.
    void put_big_endian(std::string &out, std::uint32_t value) {
      for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>(value >> shift);
      }
    }

    std::uint32_t big_endian(const std::string &bytes, std::size_t at) {
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < 4; ++i) {
        // The cast to an unsigned byte comes first, because a negative char would otherwise fill
        // the upper bits with ones.
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
      }
      return value;
    }

    // The sequence number fills bytes 0-3 in little-endian order, although the frame header
    // carries it big-endian. The letter in byte 10 is 'C' for frames sent and 'H' for frames
    // received, so equal sequence numbers in the two directions never share a nonce under the one
    // key.
    std::string iv(std::uint32_t sequence_number, char first_letter) {
      std::string bytes(12, '\0');
      for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(sequence_number >> (8 * i));
      }
      bytes[10] = first_letter;
      bytes[11] = 'R';
      return bytes;
    }

    using cipher_ctx_t = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

    /** AES-128-GCM; the tag first, then the ciphertext. */
    std::string gcm_encrypt(const std::string &key, const std::string &nonce, const std::string &plaintext) {
      // The first 16 bytes of the output are reserved for the tag, which OpenSSL can supply only
      // after the final step.
      cipher_ctx_t ctx {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
      std::string out(16 + plaintext.size(), '\0');
      int length = 0;
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.data()), reinterpret_cast<const unsigned char *>(nonce.data()));
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data() + 16), &length, reinterpret_cast<const unsigned char *>(plaintext.data()), static_cast<int>(plaintext.size()));
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data() + 16 + length), &length);
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data());
      return out;
    }

    /** The plaintext, or none when the tag does not verify. */
    std::optional<std::string> gcm_decrypt(const std::string &key, const std::string &nonce, const std::string &tag, const std::string &ciphertext) {
      cipher_ctx_t ctx {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
      std::string out(ciphertext.size() + 16, '\0');
      int length = 0;
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.data()), reinterpret_cast<const unsigned char *>(nonce.data()));
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &length, reinterpret_cast<const unsigned char *>(ciphertext.data()), static_cast<int>(ciphertext.size()));
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<char *>(tag.data()));
      int final_length = 0;
      // This result decides whether the tag matched; until then the decrypted bytes in `out` are
      // unverified and must not be returned.
      if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data() + length), &final_length) != 1) {
        return std::nullopt;
      }
      out.resize(static_cast<std::size_t>(length + final_length));
      return out;
    }

    /** Start line, headers and body of one answer's text. */
    void split_answer(rtsp_reply_t &reply) {
      // The body is everything after the first empty line; no Content-length is applied to cut it.
      auto header_end = reply.text.find("\r\n\r\n");
      if (header_end == std::string::npos || !reply.text.starts_with("RTSP/1.0 ")) {
        return;
      }
      reply.body = reply.text.substr(header_end + 4);
      std::size_t line_start = 0;
      bool first = true;
      // Each header line ends in CRLF, the last one at `header_end` itself, so the search below
      // always finds an end.
      while (line_start < header_end) {
        auto line_end = reply.text.find("\r\n", line_start);
        auto line = reply.text.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
          reply.status_line = line;
          // Skips the nine characters of "RTSP/1.0 ", so "RTSP/1.0 200 OK" gives 200; text that is
          // not a number gives 0.
          reply.status = std::atoi(line.c_str() + 9);
          first = false;
          continue;
        }
        // One line without ": " ends the parsing. Headers read so far are kept, but `well_formed`
        // is not set.
        auto colon = line.find(": ");
        if (colon == std::string::npos) {
          return;
        }
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      reply.well_formed = true;
    }
  }  // namespace

  // Matches the name with exact case and returns the first hit. An absent header and an empty one
  // both give an empty string; has_header() tells them apart.
  std::string rtsp_reply_t::header(const std::string &name) const {
    for (const auto &[header_name, value] : headers) {
      if (header_name == name) {
        return value;
      }
    }
    return {};
  }

  bool rtsp_reply_t::has_header(const std::string &name) const {
    for (const auto &header_entry : headers) {
      if (header_entry.first == name) {
        return true;
      }
    }
    return false;
  }

  rtsp_client_t::rtsp_client_t(std::string address, std::uint16_t port, std::optional<std::string> session_key):
      address(std::move(address)),
      port(port),
      key(std::move(session_key)) {}

  std::string rtsp_client_t::target_for(const std::string &suffix) const {
    return (key ? "rtspenc://" : "rtsp://") + address + ":" + std::to_string(port) + suffix;
  }

  // Numbers the request with the next CSeq and sends it on a connection of its own, sealed in a
  // frame when there is a key. No header is added for the body, so a caller passing one must state
  // Content-length itself, as announce() does.
  rtsp_reply_t rtsp_client_t::request(const std::string &method, const std::string &target, const std::vector<std::pair<std::string, std::string>> &headers, const std::string &body) {
    std::string text = method + " " + target + " RTSP/1.0\r\nCSeq: " + std::to_string(next_cseq++) + "\r\n";
    for (const auto &[name, value] : headers) {
      text += name + ": " + value + "\r\n";
    }
    text += "\r\n" + body;
    if (!key) {
      return exchange({text});
    }
    rtsp_frame_t frame;
    frame.plaintext = text;
    return send_frame(frame);
  }

  rtsp_reply_t rtsp_client_t::options() {
    return request("OPTIONS", target_for(""));
  }

  rtsp_reply_t rtsp_client_t::describe() {
    return request("DESCRIBE", target_for(""), {{"Accept", "application/sdp"}, {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  }

  // Only "control" ends in /13/0; "video", for example, asks for /streamid=video/0/0.
  rtsp_reply_t rtsp_client_t::setup(const std::string &stream) {
    const std::string suffix = stream == "control" ? "/13/0" : "/0/0";
    return request("SETUP", target_for("/streamid=" + stream + suffix), {{"Transport", "unicast;X-GS-ClientPort=50000-50001"}, {"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  }

  rtsp_reply_t rtsp_client_t::announce(const std::string &sdp) {
    return request("ANNOUNCE", target_for("/streamid=control/13/0"), {{"Session", "DEADBEEFCAFE"}, {"Content-type", "application/sdp"}, {"Content-length", std::to_string(sdp.size())}, {"Host", address}}, sdp);
  }

  rtsp_reply_t rtsp_client_t::play() {
    return request("PLAY", "/", {{"Session", "DEADBEEFCAFE"}});
  }

  // Starts from a full set of attributes so that a test names only the ones it cares about.
  std::string rtsp_client_t::announce_sdp(const std::vector<std::pair<std::string, std::string>> &overrides) {
    std::vector<std::pair<std::string, std::string>> attributes {
      {"x-nv-general.serverAddress", "rtsp://127.0.0.1:48010"},
      {"x-nv-video[0].clientViewportWd", "1920"},
      {"x-nv-video[0].clientViewportHt", "1080"},
      {"x-nv-video[0].maxFPS", "60"},
      {"x-nv-video[0].packetSize", "1392"},
      {"x-nv-video[0].rateControlMode", "4"},
      {"x-nv-video[0].timeoutLengthMs", "7000"},
      {"x-nv-video[0].framesWithInvalidRefThreshold", "0"},
      {"x-nv-vqos[0].bw.flags", "819"},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "20000"},
      {"x-nv-vqos[0].bw.minimumBitrateKbps", "20000"},
      {"x-ml-video.configuredBitrateKbps", "20000"},
      {"x-nv-vqos[0].fec.enable", "1"},
      {"x-nv-vqos[0].videoQualityScoreUpdateTime", "5000"},
      {"x-nv-vqos[0].qosTrafficType", "5"},
      {"x-nv-aqos.qosTrafficType", "4"},
      {"x-nv-general.featureFlags", "167"},
      {"x-ml-general.featureFlags", "3"},
      {"x-nv-general.useReliableUdp", "13"},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "2"},
      {"x-nv-vqos[0].drc.enable", "0"},
      {"x-nv-general.enableRecoveryMode", "0"},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", "1"},
      {"x-nv-clientSupportHevc", "0"},
      {"x-nv-vqos[0].bitStreamFormat", "0"},
      {"x-nv-video[0].dynamicRangeMode", "0"},
      {"x-nv-video[0].maxNumReferenceFrames", "0"},
      {"x-nv-video[0].clientRefreshRateX100", "6000"},
      {"x-nv-audio.surround.numChannels", "2"},
      {"x-nv-audio.surround.channelMask", "3"},
      {"x-nv-audio.surround.enable", "0"},
      {"x-nv-audio.surround.AudioQuality", "0"},
      {"x-nv-aqos.packetDuration", "5"},
      {"x-nv-video[0].encoderCscMode", "0"},
      {"x-nv-ri.useControlChannel", "1"},
      {"x-nv-vqos[0].bllFec.enable", "0"},
      {"x-nv-vqos[0].drc.minQpAverage", "0"},
      {"x-nv-vqos[0].drc.maxQpAverage", "0"},
      {"x-nv-vqos[0].drc.iirFilterFactor", "100"},
      {"x-nv-vqos[0].fec.repairPercent", "20"},
      {"x-nv-vqos[0].fec.repairMinPercent", "20"},
      {"x-nv-vqos[0].fec.repairMaxPercent", "20"},
      {"x-nv-aqos.enableFec", "1"},
      {"x-nv-video[0].maxNumReferenceFramesHint", "0"},
    };
    // An override replaces the value where the attribute stands, keeping the order, and an unknown
    // name is added at the end. The value "<absent>" removes an attribute, because the output loop
    // skips it.
    for (const auto &[name, value] : overrides) {
      bool replaced = false;
      for (auto &attribute : attributes) {
        if (attribute.first == name) {
          attribute.second = value;
          replaced = true;
        }
      }
      if (!replaced) {
        attributes.emplace_back(name, value);
      }
    }
    std::string sdp = "v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n";
    for (const auto &[name, value] : attributes) {
      if (value != "<absent>") {
        sdp += "a=" + name + ":" + value + " \r\n";
      }
    }
    sdp += "t=0 0\r\nm=video 47998  \r\n";
    return sdp;
  }

  // Needs a key, which is dereferenced without a test. The frame's options exist to build broken
  // frames: each alters one part and leaves the rest as a correct frame would have it.
  std::string rtsp_client_t::seal(const rtsp_frame_t &frame, std::uint32_t sequence_number) const {
    std::string sealed = gcm_encrypt(*key, iv(sequence_number, 'C'), frame.plaintext);
    if (frame.corrupt_tag) {
      // The tag comes first in the sealed bytes, so flipping one bit here spoils the tag and
      // leaves the ciphertext intact.
      sealed[0] = static_cast<char>(sealed[0] ^ 0x01);
    }
    std::string bytes;
    // A stated length changes the header only; the ciphertext is still sent whole.
    const std::uint32_t length = frame.stated_length.value_or(static_cast<std::uint32_t>(frame.plaintext.size()));
    // The top bit marks an encrypted frame and the other 31 hold the length: 16 bytes of plaintext
    // give 0x80000010. GCM keeps the length, so it is that of the ciphertext as well.
    put_big_endian(bytes, (frame.encrypted_bit ? 0x80000000u : 0u) | length);
    put_big_endian(bytes, sequence_number);
    return bytes + sealed;
  }

  rtsp_reply_t rtsp_client_t::send_frame(const rtsp_frame_t &frame) {
    // Each frame takes a new number, and with it a new nonce, even if the connection then fails.
    return exchange({seal(frame, next_frame_number++)});
  }

  rtsp_reply_t rtsp_client_t::send_segments(const std::vector<std::string> &segments) {
    // Sends the bytes exactly as given, without CSeq or sealing and without advancing either
    // counter. The reply is still read as encrypted when the client has a key.
    return exchange(segments);
  }

  // One connection per exchange: connect, send all the segments, then collect bytes until the host
  // closes or falls silent. A failure to create or bind the socket throws, since it is a fault of
  // the test's setup, while a refused connection returns a default reply for the test to examine.
  rtsp_reply_t rtsp_client_t::exchange(const std::vector<std::string> &segments) {
    fd_t sock {::socket(AF_INET, SOCK_STREAM, 0)};
    if (sock.fd < 0) {
      throw std::runtime_error("rtsp client: socket failed");
    }
    // Lets a test appear as a client at another address; the port stays 0, so the system picks
    // one.
    if (!local_address.empty()) {
      sockaddr_in local {};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, local_address.c_str(), &local.sin_addr);
      if (::bind(sock.fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        throw std::runtime_error("rtsp client: cannot bind " + local_address);
      }
    }
    sockaddr_in host {};
    host.sin_family = AF_INET;
    host.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &host.sin_addr);
    if (::connect(sock.fd, reinterpret_cast<sockaddr *>(&host), sizeof(host)) != 0) {
      return {};
    }
    // Turns off Nagle's algorithm, which could otherwise hold back a small segment and join it
    // with the next.
    const int no_delay = 1;
    ::setsockopt(sock.fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &no_delay, sizeof(no_delay));
    for (const auto &segment : segments) {
      // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
      // the process. The loop breaks rather than throws, because the host may have answered before
      // it closed.
      if (::send(sock.fd, segment.data(), segment.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(segment.size())) {
        break;
      }
      // Each piece in a TCP segment of its own: wait until the host has taken it.
      if (&segment != &segments.back()) {
        ::usleep(20000);
      }
    }

    std::string received;
    pollfd waiting {sock.fd, POLLIN, 0};
    // The timeout applies to each wait, not to the whole reply, so it starts again after every
    // chunk. A host that keeps the connection open therefore costs one full timeout after its last
    // byte.
    while (::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0) {
      char chunk[4096];
      auto count = ::recv(sock.fd, chunk, sizeof(chunk), 0);
      if (count <= 0) {
        break;
      }
      received.append(chunk, static_cast<std::size_t>(count));
    }
    return read_reply(received);
  }

  // Without a key the bytes are the answer's text. With one they are split into frames: the first
  // supplies the answer, and everything after it counts as trailing bytes, by which a test can
  // notice a second answer.
  rtsp_reply_t rtsp_client_t::read_reply(const std::string &received) const {
    rtsp_reply_t reply;
    reply.answered = !received.empty();
    if (!reply.answered) {
      return reply;
    }
    if (!key) {
      reply.text = received;
      split_answer(reply);
      // A second answer on one connection would follow the first one's body.
      auto second = reply.body.find("RTSP/1.0 ");
      // Everything from the second start line to the end counts as trailing, but it also remains
      // part of `body`.
      if (second != std::string::npos) {
        reply.trailing_bytes = reply.body.size() - second;
      }
      return reply;
    }

    std::size_t at = 0;
    std::string first_plaintext;
    bool first_ok = false;
    while (at + frame_header_size <= received.size()) {
      const auto word = big_endian(received, at);
      const std::size_t length = word & 0x7FFFFFFF;
      const auto sequence_number = big_endian(received, at + 4);
      // A clear top bit or a frame that runs past the received bytes ends the loop; what is left
      // is added to the trailing bytes below.
      if (!(word & 0x80000000) || at + frame_header_size + length > received.size()) {
        break;
      }
      // The tag lies at offset 8 of the frame and the ciphertext at 24. The nonce uses the number
      // the frame itself states, so frames decrypt whatever numbering the host follows.
      auto plaintext = gcm_decrypt(*key, iv(sequence_number, 'H'), received.substr(at + 8, 16), received.substr(at + frame_header_size, length));
      if (reply.frame_sequence_numbers.empty()) {
        first_ok = plaintext.has_value();
        first_plaintext = plaintext.value_or("");
      } else {
        // A second frame with 100 bytes of ciphertext adds 124, whether or not it decrypts.
        reply.trailing_bytes += frame_header_size + length;
      }
      // Recorded even when the tag fails; this also makes the list non-empty, so that later frames
      // are no longer taken for the first.
      reply.frame_sequence_numbers.push_back(sequence_number);
      at += frame_header_size + length;
    }
    reply.trailing_bytes += received.size() - at;
    // If the first frame did not verify, no text is set and nothing is parsed, though `answered`
    // is already true. A test can thus tell an unreadable answer from silence.
    if (first_ok) {
      reply.text = first_plaintext;
      split_answer(reply);
    }
    return reply;
  }
}  // namespace test_support
