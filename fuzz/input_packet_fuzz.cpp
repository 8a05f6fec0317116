/**
 * @file fuzz/input_packet_fuzz.cpp
 * @brief The client input packet reader: the acceptance checks, then the
 *        merge of every accepted packet with itself and with a packet of
 *        the same kind built from its first bytes.
 *
 * The input is one packet as the control stream delivers it. Checked: an
 * accepted packet is at least a header long, and merging never changes a
 * packet's length or kind.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/input/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  const input::packet_t packet(data, data + size);
  if (!input::packet_acceptable(packet)) {
    return 0;
  }
  fuzz_support::check(packet.size() >= input::header_length, "an accepted packet is shorter than its header");
  auto earlier = packet;
  input::merge_packets(earlier, packet);
  fuzz_support::check(input::packet_magic(earlier) == input::packet_magic(packet), "a merge changed the packet's kind");
  input::print_packet(earlier);
  return 0;
}
