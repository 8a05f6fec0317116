/**
 * @file winsim/src/net/linux_udp.cpp
 * @brief sendmsg with packet information and UDP segmentation, and connect.
 */
#include "net/linux_udp.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#ifndef UDP_SEGMENT
  // Sends datagrams and connects sockets with Linux's own calls, taking addresses in a form free
  // of either system's socket headers. A send builds a Linux address, a list of pieces that point
  // at the caller's bytes, and up to two control messages, then hands them over in one sendmsg.
  // Connect shares the address builder. Both return 0 or an errno, which wsa_error_of turns into a
  // Windows Sockets number.
  #define UDP_SEGMENT 103
#endif

namespace winsim::net {
  namespace {
    union linux_address_t {
      sockaddr_in v4;
      sockaddr_in6 v6;
    };

    socklen_t fill_address(linux_address_t &out, const ip_address_t &address, std::uint16_t port) {
      // Clears the padding and the fields not set below, such as the IPv6 flow information.
      std::memset(&out, 0, sizeof(out));
      if (address.v6) {
        out.v6.sin6_family = AF_INET6;
        out.v6.sin6_port = htons(port);
        std::memcpy(&out.v6.sin6_addr, address.bytes.data(), 16);
        out.v6.sin6_scope_id = address.scope_id;
        return sizeof(out.v6);
      }
      out.v4.sin_family = AF_INET;
      out.v4.sin_port = htons(port);
      std::memcpy(&out.v4.sin_addr, address.bytes.data(), 4);
      return sizeof(out.v4);
    }

    std::size_t add_source(cmsghdr *message, const ip_address_t &source) {
      if (source.v6) {
        in6_pktinfo info {};
        std::memcpy(&info.ipi6_addr, source.bytes.data(), 16);
        message->cmsg_level = IPPROTO_IPV6;
        message->cmsg_type = IPV6_PKTINFO;
        // cmsg_len excludes the padding after the data, while the returned CMSG_SPACE includes it,
        // so the next header starts aligned. On 64-bit Linux the 20 data bytes give 36 and 40.
        message->cmsg_len = CMSG_LEN(sizeof(info));
        std::memcpy(CMSG_DATA(message), &info, sizeof(info));
        return CMSG_SPACE(sizeof(info));
      }
      in_pktinfo info {};
      // For a send, Linux takes the source address from ipi_spec_dst; the interface index stays 0,
      // which leaves the interface open.
      std::memcpy(&info.ipi_spec_dst, source.bytes.data(), 4);
      message->cmsg_level = IPPROTO_IP;
      message->cmsg_type = IP_PKTINFO;
      message->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(message), &info, sizeof(info));
      return CMSG_SPACE(sizeof(info));
    }

    // With a segment size the kernel cuts the payload into datagrams: 2500 bytes at 1000 go out as
    // 1000, 1000 and 500.
    std::size_t add_segment_size(cmsghdr *message, std::uint16_t segment_size) {
      message->cmsg_level = SOL_UDP;
      message->cmsg_type = UDP_SEGMENT;
      message->cmsg_len = CMSG_LEN(sizeof(segment_size));
      std::memcpy(CMSG_DATA(message), &segment_size, sizeof(segment_size));
      return CMSG_SPACE(sizeof(segment_size));
    }
  }  // namespace

  int linux_send(int descriptor, const udp_send_t &send, std::size_t &bytes_sent) {
    linux_address_t destination;
    const auto destination_length = fill_address(destination, send.destination, send.port);

    std::vector<iovec> pieces;
    pieces.reserve(send.pieces.size());
    for (const auto &piece : send.pieces) {
      pieces.push_back(iovec {const_cast<void *>(piece.data), piece.size});
    }

    // Sized for the larger, IPv6 source message plus the segment size, so the IPv4 pair fits too.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message {};
    message.msg_name = &destination;
    message.msg_namelen = destination_length;
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    message.msg_control = control;
    // CMSG_FIRSTHDR returns null when this length is too small for a header, so the full size is
    // set first and the real one after the messages are built.
    message.msg_controllen = sizeof(control);
    std::size_t control_length = 0;
    auto *next = CMSG_FIRSTHDR(&message);
    if (send.source) {
      control_length += add_source(next, *send.source);
      next = reinterpret_cast<cmsghdr *>(control + control_length);
    }
    if (send.segment_size != 0) {
      control_length += add_segment_size(next, send.segment_size);
    }
    message.msg_controllen = control_length;
    if (control_length == 0) {
      message.msg_control = nullptr;
    }

    const auto sent = sendmsg(descriptor, &message, MSG_NOSIGNAL);
    // bytes_sent keeps its old value on failure.
    if (sent < 0) {
      return errno;
    }
    bytes_sent = static_cast<std::size_t>(sent);
    return 0;
  }

  int linux_connect(int descriptor, const std::optional<ip_address_t> &destination, std::uint16_t port) {
    if (!destination) {
      // Connecting to AF_UNSPEC is how Linux dissolves a datagram socket's association.
      sockaddr unspecified {};
      unspecified.sa_family = AF_UNSPEC;
      return connect(descriptor, &unspecified, sizeof(unspecified)) == 0 ? 0 : errno;
    }
    linux_address_t address;
    const auto length = fill_address(address, *destination, port);
    return connect(descriptor, reinterpret_cast<const sockaddr *>(&address), length) == 0 ? 0 : errno;
  }

  int wsa_error_of(int linux_error) {
    switch (linux_error) {
      case EMSGSIZE:
        return 10040;  // WSAEMSGSIZE
      case EINVAL:
        return 10022;  // WSAEINVAL
      case EFAULT:
        return 10014;  // WSAEFAULT
      case EAFNOSUPPORT:
        return 10047;  // WSAEAFNOSUPPORT
      case ENETUNREACH:
        return 10051;  // WSAENETUNREACH
      case ENOBUFS:
      case ENOMEM:
        return 10055;  // WSAENOBUFS
      case EAGAIN:
        return 10035;  // WSAEWOULDBLOCK
      case EBADF:
      case ENOTSOCK:
        return 10038;  // WSAENOTSOCK
      case EADDRNOTAVAIL:
        return 10049;  // WSAEADDRNOTAVAIL
      case ECONNREFUSED:
        return 10061;  // WSAECONNREFUSED
      // Errnos without a case of their own, EACCES for one, end up as WSAENETDOWN.
      default:
        return 10050;  // WSAENETDOWN
    }
  }
}  // namespace winsim::net
