/**
 * @file tests/platform/windows/net/udp_send_test.cpp
 * @brief Single and segmented UDP sends: the records WSASendMsg receives,
 *        read through the substitute's control header, and the datagrams a
 *        real socket on loopback gets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <winsim/core.h>
#include <winsim/qos.h>
#include <winsim/sockets.h>

#include "src/platform/common.h"

/** A dual-stack UDP socket for the QoS tests, which cannot see the socket headers. */
int open_dual_stack_socket_for_test();

namespace {
  using boost::asio::ip::udp;
  using bytes_t = std::vector<std::uint8_t>;

  // The values are those of Winsock, written out because other systems number some of them
  // differently; IP_PKTINFO, for example, is 8 on Linux.
  constexpr int ipproto_ip = 0;
  constexpr int ipproto_udp = 17;
  constexpr int ipproto_ipv6 = 41;
  constexpr int ip_pktinfo = 19;
  constexpr int udp_send_msg_size = 2;
  constexpr std::uint32_t wsaemsgsize = 10040;

  // Byte i is (i + 3) modulo 256: index 0 holds 3, index 252 holds 255 and index 253 wraps to 0.
  // Two patterns of the same size are equal.
  bytes_t pattern(std::size_t size) {
    bytes_t bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t {3});
    return bytes;
  }

  // Copies the first four bytes in the host's byte order, which avoids an unaligned read. The
  // caller must pass at least four bytes.
  std::uint32_t read_u32(const bytes_t &bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
  }

  class udp_send_test: public ::testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      open(sender, udp::v4());
      open(receiver, udp::v4());
    }

    void TearDown() override {
      winsim::reset_all();
    }

    // Binds to port 0 so that the system picks a free port, which the tests read back through
    // local_endpoint(). The IPv6 socket must give up v6_only before it is bound to take IPv4
    // traffic as well. The large receive buffer holds a whole batch until drain() runs, and
    // non-blocking mode is what lets drain() stop.
    static void open(udp::socket &socket, udp protocol) {
      socket.open(protocol);
      if (protocol == udp::v6()) {
        socket.set_option(boost::asio::ip::v6_only {false});
        socket.bind({boost::asio::ip::address_v6::any(), 0});
      } else {
        socket.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
      }
      socket.set_option(boost::asio::socket_base::receive_buffer_size {4 * 1024 * 1024});
      socket.non_blocking(true);
    }

    /** Every datagram waiting on the receiver. */
    std::vector<bytes_t> drain() {
      std::vector<bytes_t> datagrams;
      // Larger than any UDP payload, so no datagram is cut short.
      bytes_t buffer(65536);
      boost::system::error_code ec;
      for (;;) {
        const auto size = receiver.receive(boost::asio::buffer(buffer), 0, ec);
        // The normal way out is the would-block error of an empty queue, but any other error also
        // ends the loop with what was collected so far.
        if (ec) {
          return datagrams;
        }
        datagrams.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      }
    }

    // Fills in the fixture's addresses: the first loopback is the destination, the one after the
    // port is the source. The arguments first and count are in blocks of block_size, not in bytes.
    // The headers and the buffers belong to the caller and must outlive the send.
    platf::udp_batch_send_info_t batch(const std::uint8_t *headers, std::size_t header_size, std::span<const platf::byte_range_t> buffers, std::size_t block_size, std::size_t first, std::size_t count) {
      return {headers, header_size, buffers, block_size, first, count, static_cast<std::uintptr_t>(sender.native_handle()), loopback, receiver.local_endpoint().port(), loopback};
    }

    // Declared before the sockets because members are built in order and destroyed in reverse:
    // both sockets need a live context for their whole life.
    boost::asio::io_context io;
    udp::socket sender {io};
    udp::socket receiver {io};
    const boost::asio::ip::address loopback = boost::asio::ip::make_address("127.0.0.1");
  };

  TEST_F(udp_send_test, one_block_carries_only_the_source_message) {
    const auto payload = pattern(1040);
    const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
    ASSERT_TRUE(platf::send_udp_batch(batch(nullptr, 0, buffers, 1040, 0, 1)));

    const auto call = winsim::sockets::last_send_msg();
    ASSERT_EQ(16u, call.name.size());
    const auto port = receiver.local_endpoint().port();
    // The port goes out with its high byte first, after the family; the last eight bytes are
    // padding.
    EXPECT_EQ((bytes_t {2, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), call.name);
    // A 16-byte control header plus 8 bytes of data. A second message here would mean that a
    // segment size was set for a single block, which has nothing to split.
    EXPECT_EQ(24u, call.control_length);
    ASSERT_EQ(1u, call.control.size());
    EXPECT_EQ(24u, call.control[0].length);
    EXPECT_EQ(ipproto_ip, call.control[0].level);
    EXPECT_EQ(ip_pktinfo, call.control[0].type);
    // The source address, followed by interface index 0, which leaves the choice of interface to
    // the system.
    EXPECT_EQ((bytes_t {127, 0, 0, 1, 0, 0, 0, 0}), call.control[0].data);
    EXPECT_EQ(std::vector<bytes_t> {payload}, drain());
  }

  TEST_F(udp_send_test, headers_interleave_with_blocks_under_one_segment_size) {
    const auto payload = pattern(3 * 1024);
    const auto headers = pattern(3 * 16);
    const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
    ASSERT_TRUE(platf::send_udp_batch(batch(headers.data(), 16, buffers, 1024, 0, 3)));

    const auto call = winsim::sockets::last_send_msg();
    // Three pairs of header and block. Entries 2 and 3 are therefore the second pair, checked
    // below against header bytes 16 to 31 and payload bytes 1024 to 2047.
    ASSERT_EQ(6u, call.buffers.size());
    EXPECT_EQ(bytes_t(headers.begin() + 16, headers.begin() + 32), call.buffers[2]);
    EXPECT_EQ(bytes_t(payload.begin() + 1024, payload.begin() + 2048), call.buffers[3]);
    // The source message takes 24 bytes. The segment message is 16 + 4 = 20 bytes long but is
    // padded to 24, so it starts at offset 24 and the total is 48.
    EXPECT_EQ(48u, call.control_length);
    ASSERT_EQ(2u, call.control.size());
    EXPECT_EQ(20u, call.control[1].length);
    EXPECT_EQ(24u, call.control[1].offset);
    EXPECT_EQ(ipproto_udp, call.control[1].level);
    EXPECT_EQ(udp_send_msg_size, call.control[1].type);
    // The segment size covers header and block together, 16 + 1024. With 1024 alone the cuts would
    // drift into the following pairs.
    EXPECT_EQ(1040u, read_u32(call.control[1].data));

    const auto datagrams = drain();
    ASSERT_EQ(3u, datagrams.size());
    for (std::size_t block = 0; block < 3; ++block) {
      bytes_t expected(headers.begin() + static_cast<std::ptrdiff_t>(block * 16), headers.begin() + static_cast<std::ptrdiff_t>(block * 16 + 16));
      expected.insert(expected.end(), payload.begin() + static_cast<std::ptrdiff_t>(block * 1024), payload.begin() + static_cast<std::ptrdiff_t>(block * 1024 + 1024));
      EXPECT_EQ(expected, datagrams[block]);
    }
  }

  TEST_F(udp_send_test, a_range_across_buffers_becomes_one_piece_per_buffer) {
    const auto first = pattern(100);
    const auto second = pattern(300);
    const auto third = pattern(500);
    const std::array<platf::byte_range_t, 3> buffers {platf::byte_range_t {first}, platf::byte_range_t {second}, platf::byte_range_t {third}};
    // Blocks of 100: blocks 2-4 are bytes 200-500, from the middle of the second buffer into the third.
    ASSERT_TRUE(platf::send_udp_batch(batch(nullptr, 0, buffers, 100, 2, 3)));
    const auto call = winsim::sockets::last_send_msg();
    // The buffers cover bytes 0-99, 100-399 and 400-899. Bytes 200-499 are thus the last 200 bytes
    // of the second and the first 100 of the third. The pieces follow the buffers, not the blocks:
    // two pieces still leave as three datagrams, cut by the segment size.
    ASSERT_EQ(2u, call.buffers.size());
    EXPECT_EQ(bytes_t(second.begin() + 100, second.end()), call.buffers[0]);
    EXPECT_EQ(bytes_t(third.begin(), third.begin() + 100), call.buffers[1]);
    EXPECT_EQ(3u, drain().size());
  }

  TEST_F(udp_send_test, full_batches_are_split_to_fit_the_largest_datagram) {
    struct case_t {
      const char *name;
      std::size_t prefix_size, block_size, blocks, calls;
    };

    // An IPv4 datagram carries at most 65,507 bytes. 63 x 1,040 = 65,520 and 46 x (32 + 1,408) =
    // 66,240 both exceed that and need a second call, while 64 x 100 = 6,400 fits into one. With
    // 100 small blocks the size would fit, but the limit of 64 segments leaves 36 for a second
    // call.
    const case_t cases[] = {
      {"63 x 1,040 bytes (65,520)", 0, 1040, 63, 2},
      {"46 encrypted 1,440-byte packets", 32, 1408, 46, 2},
      {"64 small blocks", 0, 100, 64, 1},
      {"100 small blocks: at most 64 segments", 0, 100, 100, 2},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Clears the call count, which is compared per case below. The fixture's sockets stay open
      // across it.
      winsim::reset_all();
      const auto payload = pattern(c.blocks * c.block_size);
      const auto prefixes = pattern(c.blocks * c.prefix_size);
      const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
      ASSERT_TRUE(platf::send_udp_batch(batch(c.prefix_size ? prefixes.data() : nullptr, c.prefix_size, buffers, c.block_size, 0, c.blocks)));
      EXPECT_EQ(c.calls, winsim::sockets::send_msg_count());
      const auto datagrams = drain();
      ASSERT_EQ(c.blocks, datagrams.size());
      for (const auto &datagram : datagrams) {
        EXPECT_EQ(c.prefix_size + c.block_size, datagram.size());
      }
      // Compares the tail of the last datagram, after any prefix, with the last block of the
      // payload. This shows that the second call continued at the right offset.
      EXPECT_TRUE(std::equal(payload.end() - static_cast<std::ptrdiff_t>(c.block_size), payload.end(), datagrams.back().end() - static_cast<std::ptrdiff_t>(c.block_size)));
    }
  }

  TEST_F(udp_send_test, failures_are_reported_not_hidden) {
    const auto payload = pattern(2000);
    const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
    winsim::fail_next("WSASendMsg", wsaemsgsize);
    EXPECT_FALSE(platf::send_udp_batch(batch(nullptr, 0, buffers, 1000, 0, 2)));
    // Blocks beyond the buffers are refused without a call.
    const auto calls = winsim::sockets::send_msg_count();
    // Starting at block 1, two blocks of 1,000 would need bytes 1,000 to 2,999 of a 2,000-byte
    // payload. The unchanged count shows that the range is checked before the system is called.
    EXPECT_FALSE(platf::send_udp_batch(batch(nullptr, 0, buffers, 1000, 1, 2)));
    EXPECT_EQ(calls, winsim::sockets::send_msg_count());

    winsim::fail_next("WSASendMsg", wsaemsgsize);
    const platf::udp_send_info_t single {nullptr, 0, payload.data(), 10, static_cast<std::uintptr_t>(sender.native_handle()), loopback, receiver.local_endpoint().port(), loopback};
    EXPECT_FALSE(platf::send_udp(single));
    // None of the three refused sends may have put a datagram on the wire.
    EXPECT_TRUE(drain().empty());
  }

  TEST_F(udp_send_test, a_failure_after_earlier_calls_reports_the_blocks_that_left) {
    // 150 blocks go out in calls of 64, 64 and 22 segments.
    struct case_t {
      const char *name;
      std::size_t calls_before_failure, blocks_sent;
    };

    const case_t cases[] = {
      {"first call fails", 0, 0},
      {"second call fails", 1, 64},
      {"last call fails", 2, 128},
    };
    // Small enough that the limit of 64 segments decides the split: 64 x 200 = 12,800 bytes is far
    // below the largest datagram.
    constexpr std::size_t block_size = 200;
    constexpr std::size_t blocks = 150;
    const auto payload = pattern(blocks * block_size);
    const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::reset_all();
      winsim::sockets::fail_send_msg_after(c.calls_before_failure, wsaemsgsize);
      // Starts at a wrong value on purpose, so the test fails if the count is not written,
      // including the 0 of a failing first call.
      std::size_t blocks_sent = blocks;
      EXPECT_FALSE(platf::send_udp_batch(batch(nullptr, 0, buffers, block_size, 0, blocks), blocks_sent));
      EXPECT_EQ(c.blocks_sent, blocks_sent);
      // The failing call is counted too, and nothing follows it: sending stops at the first
      // failure instead of skipping over a gap.
      EXPECT_EQ(c.calls_before_failure + 1, winsim::sockets::send_msg_count());
      const auto datagrams = drain();
      ASSERT_EQ(c.blocks_sent, datagrams.size());
      for (std::size_t block = 0; block < datagrams.size(); ++block) {
        EXPECT_TRUE(std::equal(datagrams[block].begin(), datagrams[block].end(), payload.begin() + static_cast<std::ptrdiff_t>(block * block_size))) << "block " << block;
      }
    }

    std::size_t blocks_sent = 0;
    // The armed failure was used up by the last case, so no reset is needed. The count is relative
    // to the first block: starting at block 10 it reports 140, not 150.
    ASSERT_TRUE(platf::send_udp_batch(batch(nullptr, 0, buffers, block_size, 10, blocks - 10), blocks_sent));
    EXPECT_EQ(blocks - 10, blocks_sent);
    EXPECT_EQ(blocks - 10, drain().size());
  }

  TEST_F(udp_send_test, single_sends_with_and_without_header) {
    const auto header = pattern(24);
    const auto payload = pattern(50);
    const auto port = receiver.local_endpoint().port();
    const auto handle = static_cast<std::uintptr_t>(sender.native_handle());
    ASSERT_TRUE(platf::send_udp({nullptr, 0, payload.data(), payload.size(), handle, loopback, port, loopback}));
    EXPECT_EQ(1u, winsim::sockets::last_send_msg().buffers.size());
    ASSERT_TRUE(platf::send_udp({header.data(), header.size(), payload.data(), payload.size(), handle, loopback, port, loopback}));
    EXPECT_EQ(2u, winsim::sockets::last_send_msg().buffers.size());
    bytes_t joined = header;
    joined.insert(joined.end(), payload.begin(), payload.end());
    // The header and payload are handed over as two buffers but arrive as one datagram of 24 + 50
    // = 74 bytes.
    EXPECT_EQ((std::vector<bytes_t> {payload, joined}), drain());
  }

  TEST_F(udp_send_test, dual_stack_socket_sends_ipv4_to_a_mapped_destination) {
    udp::socket dual {io};
    open(dual, udp::v6());
    const auto mapped = boost::asio::ip::make_address("::ffff:127.0.0.1");
    const auto payload = pattern(1000);
    const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
    const platf::udp_batch_send_info_t info {nullptr, 0, buffers, 500, 0, 2, static_cast<std::uintptr_t>(dual.native_handle()), mapped, receiver.local_endpoint().port(), loopback};
    ASSERT_TRUE(platf::send_udp_batch(info));
    const auto call = winsim::sockets::last_send_msg();
    // The destination keeps the 28-byte IPv6 form that the dual-stack socket needs, while the
    // source message below is the IPv4 one, since the source is an IPv4 address. The receiver is a
    // plain IPv4 socket, so its two datagrams show that IPv4 was really sent.
    ASSERT_EQ(28u, call.name.size());
    EXPECT_EQ(23, call.name[0]);
    ASSERT_EQ(2u, call.control.size());
    EXPECT_EQ(ip_pktinfo, call.control[0].type);
    EXPECT_EQ(ipproto_ip, call.control[0].level);
    EXPECT_EQ(2u, drain().size());
  }

  TEST_F(udp_send_test, ipv6_sources_take_the_ipv6_message) {
    udp::socket six_sender {io};
    udp::socket six_receiver {io};
    open(six_sender, udp::v6());
    open(six_receiver, udp::v6());
    const auto v6_loopback = boost::asio::ip::make_address("::1");
    const auto payload = pattern(600);
    const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
    const platf::udp_batch_send_info_t info {nullptr, 0, buffers, 200, 0, 3, static_cast<std::uintptr_t>(six_sender.native_handle()), v6_loopback, six_receiver.local_endpoint().port(), v6_loopback};
    ASSERT_TRUE(platf::send_udp_batch(info));
    const auto call = winsim::sockets::last_send_msg();
    // The source message is 16 + 16 + 4 = 36 bytes, for header, address and interface index,
    // padded to 40. The segment message follows at offset 40 and takes 24, which makes 64.
    EXPECT_EQ(64u, call.control_length);
    ASSERT_EQ(2u, call.control.size());
    EXPECT_EQ(36u, call.control[0].length);
    EXPECT_EQ(ipproto_ipv6, call.control[0].level);
    EXPECT_EQ(40u, call.control[1].offset);
    EXPECT_EQ(200u, read_u32(call.control[1].data));
  }

  TEST_F(udp_send_test, tagging_off_never_touches_qwave) {
    winsim::qos::install_qwave();
    // The last argument turns tagging off. qWAVE is installed here, so the result comes from that
    // switch and not from a missing library.
    EXPECT_EQ(nullptr, platf::attach_qos_flow(static_cast<std::uintptr_t>(sender.native_handle()), loopback, 5000, platf::qos_traffic_e::video, false));
    EXPECT_EQ(0, winsim::qos::create_handle_calls());
    EXPECT_TRUE(winsim::qos::flows().empty());
  }
}  // namespace

// Opens the socket on the first call and returns the same handle afterwards, so the cases of the
// QoS test share it. The function keeps ownership: callers must not close the handle. The context
// is declared first so that it is destroyed after the socket.
int open_dual_stack_socket_for_test() {
  static boost::asio::io_context io;
  static udp::socket socket {io};
  if (!socket.is_open()) {
    socket.open(udp::v6());
    socket.set_option(boost::asio::ip::v6_only {false});
    socket.bind({boost::asio::ip::address_v6::any(), 0});
  }
  return socket.native_handle();
}
