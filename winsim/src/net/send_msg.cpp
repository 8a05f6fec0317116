/**
 * @file winsim/src/net/send_msg.cpp
 * @brief WSASendMsg and connect: Windows' records read as Windows lays them
 *        out, recorded for tests (winsim/sockets.h), then carried out by
 *        Linux's socket calls.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/failures.h"
#include "net/linux_udp.h"

#include <winsim/sockets.h>
#include <winsock2.h>
#include <ws2ipdef.h>

namespace {
  // Takes Windows' send and connect calls, keeps a copy of what they were given for tests, and
  // passes them to Linux. A send copies the buffers into a record, parses the control messages and
  // the destination, settles planned failures and argument errors, then sends; the record is
  // stored with the outcome either way. Connect records its arguments first, then checks and
  // converts the address in the same way. The records and the delayed failure share one mutex,
  // which is not held during the Linux calls.
  void forget_calls();

  struct socket_calls_t {
    std::mutex mutex;
    winsim::sockets::send_msg_call_t last_send;
    std::size_t send_count = 0;
    std::vector<winsim::sockets::connect_call_t> connects;
    /** A WSASendMsg failure due after this many more calls. */
    std::optional<std::size_t> calls_before_failure;
    // Read only while calls_before_failure is set, so the reset can leave it.
    std::uint32_t delayed_failure = 0;

    socket_calls_t() {
      winsim::core::register_reset(forget_calls);
    }
  };

  socket_calls_t &socket_calls() {
    static socket_calls_t calls;
    return calls;
  }

  void forget_calls() {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    calls.last_send = {};
    calls.send_count = 0;
    calls.connects.clear();
    calls.calls_before_failure.reset();
  }

  /** The error of a failure planned with `fail_send_msg_after` when this call is the one; else 0. */
  std::uint32_t take_delayed_failure() {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    if (!calls.calls_before_failure) {
      return 0;
    }
    // With 2 planned, two calls lower the count to 0 and pass, and the third fails.
    if (*calls.calls_before_failure > 0) {
      --*calls.calls_before_failure;
      return 0;
    }
    calls.calls_before_failure.reset();
    return calls.delayed_failure;
  }

  int fail(int wsa_error) {
    WSASetLastError(wsa_error);
    return SOCKET_ERROR;
  }

  std::vector<std::uint8_t> bytes_of(const void *data, std::size_t size) {
    const auto *begin = static_cast<const std::uint8_t *>(data);
    // Null data gives an empty vector whatever the size.
    return begin ? std::vector<std::uint8_t> {begin, begin + size} : std::vector<std::uint8_t> {};
  }

  /** The address and port of a Windows socket address record; empty when it is neither family or too short. */
  std::optional<std::pair<winsim::net::ip_address_t, std::uint16_t>> read_address(const sockaddr *name, int length) {
    // The cast to int keeps the comparison signed, so a negative length counts as too short.
    if (!name || length < static_cast<int>(sizeof(ADDRESS_FAMILY))) {
      return std::nullopt;
    }
    winsim::net::ip_address_t address;
    if (name->sa_family == AF_INET && length >= static_cast<int>(sizeof(SOCKADDR_IN))) {
      SOCKADDR_IN v4;
      // Copied into a local record because the caller's bytes may not be aligned for SOCKADDR_IN.
      std::memcpy(&v4, name, sizeof(v4));
      std::memcpy(address.bytes.data(), &v4.sin_addr, 4);
      return std::pair {address, ntohs(v4.sin_port)};
    }
    if (name->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(SOCKADDR_IN6))) {
      SOCKADDR_IN6 v6;
      std::memcpy(&v6, name, sizeof(v6));
      address.v6 = true;
      std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
      address.scope_id = v6.sin6_scope_id;
      return std::pair {address, ntohs(v6.sin6_port)};
    }
    return std::nullopt;
  }

  /** Reads the control messages into the record and the send; false for a malformed buffer. */
  bool read_control(const WSABUF &control, winsim::sockets::send_msg_call_t &record, winsim::net::udp_send_t &send) {
    std::size_t offset = 0;
    // Fewer bytes than a header at the end are ignored, and an empty buffer is valid.
    while (offset + sizeof(WSACMSGHDR) <= control.len) {
      WSACMSGHDR header;
      std::memcpy(&header, control.buf + offset, sizeof(header));
      const auto data_offset = WSA_CMSGDATA_ALIGN(sizeof(WSACMSGHDR));
      // A length below the header's would make data_size wrap around, and 0 would keep the offset
      // from moving.
      if (header.cmsg_len < data_offset || offset + header.cmsg_len > control.len) {
        return false;
      }
      const auto *data = control.buf + offset + data_offset;
      const auto data_size = header.cmsg_len - data_offset;
      // Recorded before its meaning is checked, so tests also see a message that is then refused.
      record.control.push_back({header.cmsg_len, header.cmsg_level, header.cmsg_type, bytes_of(data, data_size), offset});
      if (header.cmsg_level == IPPROTO_IP && header.cmsg_type == IP_PKTINFO && data_size >= sizeof(IN_PKTINFO)) {
        winsim::net::ip_address_t source;
        // The address comes first in the record; the interface index after it is not passed on.
        std::memcpy(source.bytes.data(), data, 4);
        send.source = source;
      } else if (header.cmsg_level == IPPROTO_IPV6 && header.cmsg_type == IPV6_PKTINFO && data_size >= sizeof(IN6_PKTINFO)) {
        winsim::net::ip_address_t source;
        source.v6 = true;
        std::memcpy(source.bytes.data(), data, 16);
        send.source = source;
      } else if (header.cmsg_level == IPPROTO_UDP && header.cmsg_type == UDP_SEND_MSG_SIZE && data_size >= sizeof(DWORD)) {
        DWORD segment_size;
        std::memcpy(&segment_size, data, sizeof(segment_size));
        // 0 means a single datagram in udp_send_t, and a value above 0xFFFF would be cut off by
        // the 16-bit field: 65537 would become 1.
        if (segment_size == 0 || segment_size > 0xFFFF) {
          return false;
        }
        send.segment_size = static_cast<std::uint16_t>(segment_size);
      } else {
        // Unknown types and known ones with too little data both end here.
        return false;
      }
      // The next header starts at an aligned offset: with a 16-byte header, a DWORD message is 20
      // bytes long and moves the offset by 24.
      offset += WSA_CMSGHDR_ALIGN(header.cmsg_len);
    }
    return true;
  }

  void keep_record(winsim::sockets::send_msg_call_t record) {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    calls.last_send = std::move(record);
    ++calls.send_count;
  }
}  // namespace

namespace winsim::sockets {
  send_msg_call_t last_send_msg() {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    return calls.last_send;
  }

  std::size_t send_msg_count() {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    return calls.send_count;
  }

  void fail_send_msg_after(std::size_t calls_first, std::uint32_t wsa_error) {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    // Replaces an earlier plan; 0 makes the next call fail.
    calls.calls_before_failure = calls_first;
    calls.delayed_failure = wsa_error;
  }

  std::vector<connect_call_t> connect_calls() {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    return calls.connects;
  }
}  // namespace winsim::sockets

extern "C" int WSAAPI WSASendMsg(SOCKET Handle, LPWSAMSG lpMsg, DWORD dwFlags, LPDWORD lpNumberOfBytesSent, LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  // Only calls without flags or overlapped completion are modelled. A refusal here leaves no
  // record and does not use up a planned failure.
  if (!lpMsg || lpOverlapped || lpCompletionRoutine || dwFlags != 0) {
    return fail(WSAEINVAL);
  }
  winsim::sockets::send_msg_call_t record;
  record.socket = Handle;
  record.name = bytes_of(lpMsg->name, lpMsg->name ? static_cast<std::size_t>(lpMsg->namelen) : 0);
  record.control_length = lpMsg->Control.len;

  winsim::net::udp_send_t send;
  for (ULONG index = 0; index < lpMsg->dwBufferCount; ++index) {
    const auto &buffer = lpMsg->lpBuffers[index];
    record.buffers.push_back(bytes_of(buffer.buf, buffer.len));
    // The pieces point at the caller's memory, which is enough because the send finishes before
    // this function returns.
    send.pieces.push_back({buffer.buf, buffer.len});
  }
  const bool control_ok = read_control(lpMsg->Control, record, send);
  const auto destination = read_address(lpMsg->name, lpMsg->namelen);

  // Taken on every call that gets this far, so the countdown goes on even when another failure
  // wins. A failure from core takes precedence, and both come before argument errors.
  const auto delayed_error = take_delayed_failure();
  int error = static_cast<int>(winsim::core::take_failure("WSASendMsg"));
  if (error == 0) {
    error = static_cast<int>(delayed_error);
  }
  if (error == 0 && (!control_ok || !destination)) {
    // A bad destination outranks a bad control buffer.
    error = !destination ? WSAEFAULT : WSAEINVAL;
  }
  std::size_t bytes_sent = 0;
  if (error == 0) {
    send.destination = destination->first;
    send.port = destination->second;
    if (const auto linux_error = winsim::net::linux_send(static_cast<int>(Handle), send, bytes_sent)) {
      error = winsim::net::wsa_error_of(linux_error);
    }
  }
  record.succeeded = error == 0;
  // Stored for failures too, with succeeded telling them apart.
  keep_record(std::move(record));
  if (error != 0) {
    return fail(error);
  }
  if (lpNumberOfBytesSent) {
    *lpNumberOfBytesSent = static_cast<DWORD>(bytes_sent);
  }
  return 0;
}

int WSAAPI connect(SOCKET s, const struct sockaddr *name, int namelen) {
  {
    auto &calls = socket_calls();
    std::lock_guard lock {calls.mutex};
    // Recorded before the checks below, so refused connects are listed too.
    calls.connects.push_back({s, bytes_of(name, name ? static_cast<std::size_t>(namelen) : 0)});
  }
  if (const auto error = winsim::core::take_failure("connect")) {
    return fail(static_cast<int>(error));
  }
  const auto destination = read_address(name, namelen);
  if (!destination) {
    return fail(WSAEFAULT);
  }
  const auto &[address, port] = *destination;
  // An all-zero IPv6 address with port and scope 0 asks to dissolve the association, so
  // linux_connect gets no destination. An all-zero IPv4 address is passed on as it is.
  const bool unspecified = address.v6 && port == 0 && address.scope_id == 0 && std::all_of(address.bytes.begin(), address.bytes.end(), [](auto byte) {
    return byte == 0;
  });
  const auto linux_error = winsim::net::linux_connect(static_cast<int>(s), unspecified ? std::nullopt : std::optional {address}, port);
  return linux_error == 0 ? 0 : fail(winsim::net::wsa_error_of(linux_error));
}
