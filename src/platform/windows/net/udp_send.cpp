/**
 * @file src/platform/windows/net/udp_send.cpp
 * @brief Datagrams sent with an explicit source address through WSASendMsg,
 *        many at once with UDP send segmentation.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <mswsock.h>

#include "src/core/logging.h"
#include "src/platform/common.h"
#include "src/platform/net_address.h"
#include "src/platform/windows/net/socket_destination.h"

namespace platf {
  namespace {
    /** Largest UDP payload of one IPv4 or IPv6 datagram, and so of one segmented send. */
    constexpr std::size_t max_udp_payload_v4 = 65507;
    // 65535 less the 8-byte UDP header. For IPv4 the 20-byte IP header counts towards the limit as
    // well, hence 65507.
    constexpr std::size_t max_udp_payload_v6 = 65527;
    /** Most segments the network stack cuts one send into. */
    constexpr std::size_t max_segments_per_send = 64;
    /** Room for a packet-information message followed by a segment-size message. */
    constexpr std::size_t control_buffer_bytes = 64;

    /** Writes the packet-information message for `source`; returns the bytes it takes. */
    std::size_t write_source_message(char *control, const raw_address_t &source) {
      // `control` must be aligned for WSACMSGHDR; both callers declare their arrays so.
      auto *message = reinterpret_cast<WSACMSGHDR *>(control);
      if (source.v6) {
        // The interface index stays 0, so only the source address is prescribed and the stack
        // picks the interface.
        IN6_PKTINFO info {};
        std::memcpy(&info.ipi6_addr, source.bytes.data(), 16);
        message->cmsg_level = IPPROTO_IPV6;
        message->cmsg_type = IPV6_PKTINFO;
        // The length leaves out trailing padding, while the returned space includes it so that a
        // following message starts aligned. In a 64-bit build the 20-byte IPv6 info has length 36
        // and space 40; with the 24 bytes of a segment-size message that fills the 64-byte control
        // buffer exactly.
        message->cmsg_len = WSA_CMSG_LEN(sizeof(info));
        std::memcpy(WSA_CMSG_DATA(message), &info, sizeof(info));
        return WSA_CMSG_SPACE(sizeof(info));
      }
      IN_PKTINFO info {};
      std::memcpy(&info.ipi_addr, source.bytes.data(), 4);
      message->cmsg_level = IPPROTO_IP;
      message->cmsg_type = IP_PKTINFO;
      message->cmsg_len = WSA_CMSG_LEN(sizeof(info));
      std::memcpy(WSA_CMSG_DATA(message), &info, sizeof(info));
      return WSA_CMSG_SPACE(sizeof(info));
    }

    // Asks the stack to cut the send into datagrams of `segment_size` bytes each, the last one
    // taking what remains.
    std::size_t write_segment_size_message(char *control, DWORD segment_size) {
      auto *message = reinterpret_cast<WSACMSGHDR *>(control);
      message->cmsg_level = IPPROTO_UDP;
      message->cmsg_type = UDP_SEND_MSG_SIZE;
      message->cmsg_len = WSA_CMSG_LEN(sizeof(segment_size));
      std::memcpy(WSA_CMSG_DATA(message), &segment_size, sizeof(segment_size));
      return WSA_CMSG_SPACE(sizeof(segment_size));
    }

    // WSABUF has no const form; the cast is sound only because these buffers are used for sending,
    // which reads them.
    WSABUF make_buffer(const std::uint8_t *data, std::size_t size) {
      return WSABUF {static_cast<ULONG>(size), reinterpret_cast<CHAR *>(const_cast<std::uint8_t *>(data))};
    }

    // The message only points to the destination, buffers and control data. Without an overlapped
    // structure they are no longer needed once the call returns, so callers can keep them in
    // locals. The error code is left for the caller to fetch.
    bool send_message(std::uintptr_t native_socket, socket_destination_t &destination, std::vector<WSABUF> &buffers, char *control, std::size_t control_length) {
      WSAMSG message {};
      message.name = reinterpret_cast<LPSOCKADDR>(&destination.address);
      message.namelen = destination.length;
      message.lpBuffers = buffers.data();
      message.dwBufferCount = static_cast<ULONG>(buffers.size());
      message.Control.buf = control;
      message.Control.len = static_cast<ULONG>(control_length);
      message.dwFlags = 0;
      DWORD bytes_sent = 0;
      return WSASendMsg(static_cast<SOCKET>(native_socket), &message, 0, &bytes_sent, nullptr, nullptr) != SOCKET_ERROR;
    }

    std::size_t total_size(std::span<const byte_range_t> buffers) {
      std::size_t total = 0;
      for (const auto &buffer : buffers) {
        total += buffer.size();
      }
      return total;
    }

    /** The pieces of the payload range [begin, end), one per buffer it touches. */
    void add_payload_pieces(std::span<const byte_range_t> buffers, std::size_t begin, std::size_t end, std::vector<WSABUF> &out) {
      // Running offset of the current buffer within the payload, as if all buffers were joined end
      // to end.
      std::size_t buffer_start = 0;
      for (const auto &buffer : buffers) {
        const auto buffer_end = buffer_start + buffer.size();
        // Half-open overlap test. With buffers of 1000 and 500 bytes, the range [800, 1200) takes
        // 200 bytes at offset 800 of the first and 200 at offset 0 of the second.
        if (buffer_end > begin && buffer_start < end) {
          const auto from = std::max(begin, buffer_start);
          const auto to = std::min(end, buffer_end);
          out.push_back(make_buffer(buffer.data() + (from - buffer_start), to - from));
        }
        buffer_start = buffer_end;
      }
    }

    /** Header and payload buffers of each block; false when a block straddles two payload buffers. */
    bool add_blocks_with_headers(const udp_batch_send_info_t &info, std::size_t first, std::size_t count, std::vector<WSABUF> &out) {
      for (auto block = first; block < first + count; ++block) {
        const auto size_before = out.size();
        // `block` counts from the start of the whole batch for headers and payload alike: with
        // 16-byte headers and 1000-byte blocks, block 3 uses header bytes 48 to 63 and payload
        // bytes 3000 to 3999.
        out.push_back(make_buffer(info.headers + block * info.header_size, info.header_size));
        add_payload_pieces(info.payload_buffers, block * info.block_size, (block + 1) * info.block_size, out);
        // One header and one payload piece make two entries. A block split over two payload
        // buffers adds three and ends the send before anything of this group goes out.
        if (out.size() != size_before + 2) {
          return false;
        }
      }
      return true;
    }

    /** One WSASendMsg for blocks first .. first + count - 1. */
    bool send_blocks(const udp_batch_send_info_t &info, socket_destination_t &destination, const raw_address_t &source, std::size_t first, std::size_t count) {
      std::vector<WSABUF> buffers;
      if (info.headers) {
        buffers.reserve(2 * count);
        if (!add_blocks_with_headers(info, first, count, buffers)) {
          return false;
        }
      } else {
        // Without headers the blocks form one continuous range, so a block may span buffers here;
        // the stack cuts by byte count, not by buffer.
        add_payload_pieces(info.payload_buffers, first * info.block_size, (first + count) * info.block_size, buffers);
      }
      alignas(WSACMSGHDR) char control[control_buffer_bytes] = {};
      auto control_length = write_source_message(control, source);
      // A single block goes out as an ordinary datagram. With more, the segment size covers header
      // plus block, so that each cut falls between two blocks.
      if (count > 1) {
        control_length += write_segment_size_message(control + control_length, static_cast<DWORD>(info.block_size + info.header_size));
      }
      return send_message(info.native_socket, destination, buffers, control, control_length);
    }
  }  // namespace

  bool send_udp(const udp_send_info_t &send_info) {
    auto destination = make_socket_destination(to_raw_address(send_info.target_address), send_info.target_port);
    std::vector<WSABUF> buffers;
    // Header and payload are gathered into one datagram; a null header leaves just the payload.
    if (send_info.header) {
      buffers.push_back(make_buffer(send_info.header, send_info.header_size));
    }
    buffers.push_back(make_buffer(send_info.payload, send_info.payload_size));
    alignas(WSACMSGHDR) char control[control_buffer_bytes] = {};
    const auto control_length = write_source_message(control, to_raw_address(send_info.source_address));
    if (!send_message(send_info.native_socket, destination, buffers, control, control_length)) {
      BOOST_LOG(warning) << "WSASendMsg() failed: " << WSAGetLastError();
      return false;
    }
    return true;
  }

  bool send_udp_batch(const udp_batch_send_info_t &send_info) {
    std::size_t blocks_sent = 0;
    return send_udp_batch(send_info, blocks_sent);
  }

  // `blocks_sent` grows only after a send succeeded, so on false it tells how many blocks from
  // `first_block` on were handed to the stack. Failures are not logged here, unlike in `send_udp`.
  bool send_udp_batch(const udp_batch_send_info_t &send_info, std::size_t &blocks_sent) {
    blocks_sent = 0;
    // An empty batch succeeds, while blocks of size zero are rejected. Past this point
    // `segment_size` cannot be zero, which the division below relies on.
    if (send_info.block_count == 0 || send_info.block_size == 0) {
      return send_info.block_count == 0;
    }
    // `first_block` is an offset into the same payload: starting at 2 with 3 blocks of 1000 bytes
    // needs 5000 bytes. Without this check the last block could go out short.
    if (total_size(send_info.payload_buffers) < (send_info.first_block + send_info.block_count) * send_info.block_size) {
      return false;
    }
    const auto target = to_raw_address(send_info.target_address);
    const auto source = to_raw_address(send_info.source_address);
    auto destination = make_socket_destination(target, send_info.target_port);

    // An IPv4 datagram also leaves a dual-stack socket towards a mapped address.
    const auto payload_limit = target.v6 && !target.is_v4_mapped() ? max_udp_payload_v6 : max_udp_payload_v4;
    const auto segment_size = send_info.block_size + send_info.header_size;
    // Blocks of 1408 bytes with 16-byte headers make 1424 per segment, and 65507 / 1424 allows 46
    // per send; 500-byte segments would allow 131 and are held to 64. The lower bound of 1 keeps
    // the loop advancing when a segment exceeds the limit.
    const auto blocks_per_send = std::clamp<std::size_t>(payload_limit / segment_size, 1, max_segments_per_send);

    const auto end = send_info.first_block + send_info.block_count;
    for (auto first = send_info.first_block; first < end; first += blocks_per_send) {
      // The last send takes the remainder: 100 blocks at 46 per send go out as 46, 46 and 8.
      const auto count = std::min(blocks_per_send, end - first);
      if (!send_blocks(send_info, destination, source, first, count)) {
        return false;
      }
      blocks_sent += count;
    }
    return true;
  }
}  // namespace platf
