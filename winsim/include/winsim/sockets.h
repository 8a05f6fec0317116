/**
 * @file winsim/include/winsim/sockets.h
 * @brief Test view of the substitute's datagram sends: WSASendMsg as
 *        Windows received it, and the connect calls.
 *
 * WSASendMsg is real: it reads Windows' records (SOCKADDR_IN,
 * SOCKADDR_IN6, WSACMSGHDR with IN_PKTINFO, IN6_PKTINFO and
 * UDP_SEND_MSG_SIZE) and sends with Linux's sendmsg on the socket whose
 * descriptor is the SOCKET value, the segment size becoming UDP_SEGMENT.
 * `winsim::fail_next("WSASendMsg", wsa_error)` makes the next calls fail
 * with that error without sending; "connect" likewise.
 *
 * `winsim::reset_all` forgets the recorded calls.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace winsim::sockets {

  /// One control message as it stood in the control buffer.
  struct control_message_t {
    std::uint64_t length;  ///< cmsg_len
    int level;
    int type;
    std::vector<std::uint8_t> data;  ///< cmsg_len minus the 16-byte header
    std::size_t offset;  ///< from the start of the control buffer
  };

  /// One WSASendMsg call: its destination record, its buffers' bytes and its control data.
  struct send_msg_call_t {
    std::uintptr_t socket = 0;
    std::vector<std::uint8_t> name;  ///< namelen bytes of the destination record
    std::vector<std::vector<std::uint8_t>> buffers;
    std::uint32_t control_length = 0;
    std::vector<control_message_t> control;
    bool succeeded = false;
  };

  /// The last WSASendMsg call since the last reset; empty record when none.
  send_msg_call_t last_send_msg();

  /// WSASendMsg calls since the last reset, successful or not.
  std::size_t send_msg_count();

  /**
   * @brief Lets the next `calls_first` WSASendMsg calls, on any thread, go
   *        on as usual, then makes the one after them fail with `wsa_error`
   *        without sending: a failure in the middle of a run of sends.
   *        `winsim::reset_all` cancels it; a new call replaces it.
   */
  void fail_send_msg_after(std::size_t calls_first, std::uint32_t wsa_error);

  /// One connect call: the socket and namelen bytes of the address record.
  struct connect_call_t {
    std::uintptr_t socket;
    std::vector<std::uint8_t> name;
  };

  std::vector<connect_call_t> connect_calls();

}  // namespace winsim::sockets
