/**
 * @file src/stream/video_packetizer.cpp
 * @brief One encoded frame into paced, FEC-protected, optionally encrypted
 *        video datagrams.
 */
#include "src/stream/packetizer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "src/config/config.h"
#include "src/core/byte_order.h"
#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/fec/fec.h"
#include "src/platform/timers.h"

namespace stream {
  namespace {
    using namespace std::literals;
    using nanoseconds = std::chrono::nanoseconds;

    /** Shortest time between two lines of a warning that a client's parameters can cause on every frame. */
    constexpr std::chrono::seconds repeated_warning_log_interval {10};

    // An IDR frame is reported as IDR even when it is also the first after an invalidation,
    // because that test comes first.
    std::uint8_t frame_kind(video::packet_raw_t &frame) {
      if (frame.is_idr()) {
        return FRAME_KIND_IDR;
      }
      return frame.first_after_invalidation ? FRAME_KIND_AFTER_RFI : FRAME_KIND_NORMAL;
    }

    // `index` and `count` are those of one block's data packets, so each block has its own start
    // and end marks. A block with a single data packet carries both: index 0 also satisfies 0 + 1
    // == 1.
    std::uint8_t data_packet_flags(std::size_t index, std::size_t count) {
      std::uint8_t flags = PACKET_FLAG_PIC_DATA;
      if (index == 0) {
        flags |= PACKET_FLAG_START_OF_FRAME;
      }
      if (index + 1 == count) {
        flags |= PACKET_FLAG_END_OF_FRAME;
      }
      return flags;
    }

    /**
     * The frame's own bytes, or for an IDR frame with replacements a copy
     * rewritten by them and held in `rewritten`.
     */
    std::span<const std::uint8_t> frame_bytes(video::packet_raw_t &frame, std::vector<std::uint8_t> &rewritten) {
      // The cast relies on `send_video_frame` having turned away negative sizes.
      const std::span<const std::uint8_t> original {frame.data(), static_cast<std::size_t>(frame.data_size())};
      if (!frame.is_idr() || !frame.replacements) {
        return original;
      }
      // Replacements run in order, each on the result of the one before, and each changes its
      // first match only. `replace_first` builds a new vector, so its input is read to the end
      // before the assignment replaces it.
      rewritten.assign(original.begin(), original.end());
      for (const auto &replacement : frame.replacements->entries) {
        rewritten = replace_first(rewritten, replacement.old, replacement._new);
      }
      return rewritten;
    }

    /** The frame prefix, also feeding the processing-latency statistics. */
    frame_prefix_t make_frame_prefix(video::packet_raw_t &frame, std::size_t frame_size, int packet_size, video_broadcast_state_t &state) {
      frame_prefix_t prefix {};
      prefix.headerType = 0x01;
      // A frame without a capture time keeps latency 0 in its prefix and adds nothing to the
      // statistics.
      if (frame.capture_time) {
        const auto elapsed = host_clock::now() - *frame.capture_time;
        prefix.frameProcessingLatency = processing_latency(std::chrono::duration_cast<nanoseconds>(elapsed).count());
        state.frame_processing_latency_logger.collect_and_log(prefix.frameProcessingLatency / 10.0);
      }
      prefix.frameType = frame_kind(frame);
      // The receiver learns here how many payload bytes the frame's last packet holds. With a
      // packet size of 1024 the payload is 1008 bytes: prefix plus frame of 2500 bytes leave 484,
      // while 2016 bytes leave remainder 0, which means a full 1008 and not an empty packet.
      const auto payload_per_packet = static_cast<std::size_t>(packet_size - 16);
      const auto last = (frame_size + sizeof(frame_prefix_t)) % payload_per_packet;
      prefix.lastPayloadLen = static_cast<std::uint16_t>(last == 0 ? payload_per_packet : last);
      return prefix;
    }

    /** The frame's layout in FEC blocks. */
    struct frame_layout_t {
      int fec_percentage;
      std::size_t blocks;
      std::size_t block_bytes;
    };

    // Splits the buffer into blocks small enough that data plus parity stay within 255 packets. At
    // 20 percent, 25500 / 120 gives 212 data packets, and their 43 parity packets make 255. With
    // packets of 1040 bytes, a buffer of 500000 bytes then needs 3 blocks of 167440 bytes, the
    // last one holding 165120. `buffer_bytes` must not be zero, or the block count would be zero
    // and the division below would fail; the frame prefix ensures this.
    frame_layout_t lay_out_frame(std::size_t buffer_bytes, std::size_t block_size, video_broadcast_state_t &state) {
      frame_layout_t layout {config::stream.fec_percentage, 0, 0};
      const auto data_per_block = static_cast<std::size_t>(25500 / (layout.fec_percentage + 100));
      layout.blocks = (buffer_bytes + block_size * data_per_block - 1) / (block_size * data_per_block);
      if (layout.blocks > max_fec_blocks) {
        // Too many blocks for the header field: the frame gives up parity altogether and is spread
        // over the largest allowed number of blocks, which may then exceed 255 packets. `send`
        // checks their size afterwards.
        state.fec_skipped_log.occurred(std::to_string(layout.blocks) + " FEC blocks)");
        layout.blocks = max_fec_blocks;
        layout.fec_percentage = 0;
      } else {
        BOOST_LOG(verbose) << "Generating "sv << layout.blocks << " FEC blocks"sv;
      }
      layout.block_bytes = (buffer_bytes / layout.blocks + block_size - 1) / block_size * block_size;
      return layout;
    }

    /** Parity packets of a block of `data_packets` and the percentage its FEC info carries. */
    struct block_parity_t {
      int parity_packets;
      int percentage;
    };

    // Rounds the parity count up, then fits it between the client's minimum and what a block can
    // carry, recomputing the percentage whenever the count changes. For 5 data packets at 20
    // percent the count is 1; a minimum of 2 raises it to 2 and the percentage to 40.
    // `data_packets` must be at least 1, since it is a divisor.
    block_parity_t plan_parity(int data_packets, int fec_percentage, int min_parity, video_broadcast_state_t &state) {
      block_parity_t plan {(fec_percentage * data_packets + 99) / 100, fec_percentage};
      if (fec_percentage == 0) {
        return plan;
      }
      if (plan.parity_packets < min_parity) {
        plan.parity_packets = min_parity;
        plan.percentage = min_parity * 100 / data_packets;
        BOOST_LOG(verbose) << "Increasing FEC percentage to "sv << plan.percentage << " to meet parity shard minimum"sv << std::endl;
      }
      // A block holds at most 255 packets, and the percentage has 8 bits in
      // the FEC info word: a client minimum beyond either is cut down to fit.
      const int most_parity = std::min(max_fec_block_packets - data_packets, 255 * data_packets / 100);
      // For 3 data packets the 8-bit percentage is the tighter limit: 255 * 3 / 100 allows 7
      // parity packets, announced as 233 percent.
      if (plan.parity_packets > most_parity) {
        state.parity_capped_log.occurred(std::to_string(most_parity) + " for a block of " + std::to_string(data_packets) + " data packets (asked for " + std::to_string(plan.parity_packets) + ')');
        plan.parity_packets = most_parity;
        plan.percentage = most_parity * 100 / data_packets;
      }
      // Data that already fills the block leaves a cap of zero or less. Count and percentage are
      // cleared together so that `send_block` skips the codec and the FEC info announces no
      // parity.
      if (plan.parity_packets <= 0) {
        plan = {0, 0};
      }
      return plan;
    }

    // Truncates to whole milliseconds, so shorter times enter the statistics as 0.
    std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(host_clock::now() - since).count();
    }

    /** Sends one frame: its state while its blocks go out. */
    class frame_sender_t {
    public:
      // The packet buffer is borrowed from `state`, so one state can serve only one sender at a
      // time. `counter` starts as a copy of the session's `lowseq`, and `send` has to write it
      // back.
      frame_sender_t(video::packet_raw_t &frame, session_t &session, video_broadcast_state_t &state, datagram_sink_t &sink):
          frame {frame},
          session {session},
          state {state},
          sink {sink},
          buffer {state.buffers.packets},
          block_size {static_cast<std::size_t>(session.config.packetSize) + 16},
          frame_index {static_cast<std::uint32_t>(frame.frame_index())},
          counter {session.video.lowseq},
          timestamp {frame.capture_time ? *frame.capture_time : state.next_frame_start} {
      }

      frame_send_e send() {
        const auto started = host_clock::now();
        // Declared here because `bytes` may point into it until the split below has copied them.
        std::vector<std::uint8_t> rewritten;
        const auto bytes = frame_bytes(frame, rewritten);
        // Takes the size after replacements, since the last payload length must match the bytes
        // really sent.
        const auto prefix = make_frame_prefix(frame, bytes.size(), session.config.packetSize, state);
        const auto *prefix_bytes = reinterpret_cast<const std::uint8_t *>(&prefix);
        // Leaves room for the headers in front of each payload slice, so that `send_block` can
        // fill them in and send from this buffer without copying whole packets.
        split_with_gaps_into(video_headers_bytes, block_size - video_headers_bytes, {prefix_bytes, sizeof(prefix)}, bytes, buffer);
        layout = lay_out_frame(buffer.size(), block_size, state);
        // Checked before anything is sent: a frame dropped here uses no sequence numbers and
        // leaves the pacing schedule untouched.
        if (layout.block_bytes / block_size > max_block_packets) {
          state.frame_too_large_log.occurred(std::to_string(layout.block_bytes / block_size) + " packets)");
          return frame_send_e::dropped;
        }
        start_pacing();
        for (std::size_t block = 0; block < layout.blocks; ++block) {
          const auto begin = block * layout.block_bytes;
          // Block sizes are rounded up to whole packets, so earlier blocks can use up the buffer
          // before the last block number is reached.
          if (begin >= buffer.size()) {
            break;
          }
          // The last block takes whatever remains, because the division in `lay_out_frame` drops a
          // remainder. 2081 bytes in 2 blocks of 1040 would otherwise lose their last byte.
          const auto length = block + 1 == layout.blocks ? buffer.size() - begin : std::min(layout.block_bytes, buffer.size() - begin);
          if (!send_block(block, begin, length)) {
            // Packets of this frame may already be on the wire, so their numbers are recorded as
            // used even though the frame is dropped.
            session.video.lowseq = counter;
            return frame_send_e::dropped;
          }
        }
        state.frame_network_latency_logger.collect_and_log(static_cast<double>(elapsed_ms(started)));
        session.video.lowseq = counter;
        return frame_send_e::sent;
      }

    private:
      void start_pacing() {
        // Kilobits per second equal bits per millisecond, so dividing by packet size and by 8
        // gives packets per millisecond: 800000 kbps with 1040-byte packets gives 96. The result
        // must not be zero, as `pacing_offset` divides by it.
        packets_per_ms = static_cast<std::size_t>((video_pacing_kbps / static_cast<std::int64_t>(block_size)) / 8);
        // Keeps a batch within 64 KiB and 64 packets: 63 packets of 1040 bytes, but 64 of 500
        // bytes.
        batch_limit = std::min<std::size_t>(65536 / block_size, 64);
        // Waits for the slot the previous frame's packets still occupy. If that has passed, pacing
        // starts from now, so lost time is not made up with a burst.
        pacing_start = std::max(state.next_frame_start, host_clock::now());
      }

      // The time that `packets` packets take at the paced rate: at 96 per millisecond, 48 packets
      // take 500000 ns. Multiplying first keeps the fraction of a millisecond.
      nanoseconds pacing_offset(std::size_t packets) const {
        return nanoseconds {static_cast<std::int64_t>(packets) * 1'000'000 / static_cast<std::int64_t>(packets_per_ms)};
      }

      // Must run before `encode_parity`, so that the parity is computed over these fields too.
      // `write_packet_fields` adds the rest once encoding is done.
      void write_data_headers(std::uint8_t *block, std::size_t data_packets, std::uint8_t fec_blocks) {
        for (std::size_t packet = 0; packet < data_packets; ++packet) {
          auto *header = block + packet * block_size + sizeof(video_rtp_header_t);
          // The packet number sits in the upper 24 bits with the low byte zero: number 7 is stored
          // as 0x700. It wraps to 0 after 2^24 packets.
          byte_order::store_le32(header, static_cast<std::uint32_t>((counter + packet) * 256u));
          byte_order::store_le32(header + 4, frame_index);
          header[8] = data_packet_flags(packet, data_packets);
          header[9] = 0;
          header[10] = 0x10;
          header[11] = fec_blocks;
        }
      }

      std::uint32_t rtp_timestamp() {
        return rtp_timestamp_90khz(std::chrono::duration_cast<nanoseconds>(timestamp - state.start_time).count());
      }

      // Runs after encoding, on data and parity packets alike, since the encoder overwrites parity
      // packets entirely. The sequence number is the low 16 bits of the counter and wraps from
      // 65535 to 0. Sequence number and timestamp are big-endian, the other multi-byte fields
      // little-endian.
      void write_packet_fields(std::uint8_t *packet, std::uint32_t index_in_block, std::uint32_t timestamp_90khz, std::uint8_t fec_blocks, std::uint32_t fec_info) {
        packet[0] = 0x90;
        byte_order::store_be16(packet + 2, static_cast<std::uint16_t>(counter + index_in_block));
        byte_order::store_be32(packet + 4, timestamp_90khz);
        byte_order::store_le32(packet + 20, frame_index);
        packet[27] = fec_blocks;
        byte_order::store_le32(packet + 28, fec_info);
      }

      /** Encrypts one packet in place; false (logged) when the cipher failed. */
      bool encrypt_packet(std::uint8_t *packet, std::uint8_t *prefix) {
        // GCM must not see the same IV twice under one key, so the counter lives in the session,
        // outlasts the frame, and advances even when encryption fails. It fills bytes 0 to 7 in
        // little-endian order, and byte 11 is set to 'V'.
        std::array<std::uint8_t, 12> iv {};
        byte_order::store_le64(iv.data(), session.video.gcm_iv_counter++);
        iv[11] = 'V';
        // The receiver needs the IV to decrypt, so it travels unencrypted in the prefix, followed
        // by the frame index.
        std::memcpy(prefix, iv.data(), iv.size());
        byte_order::store_le32(prefix + 12, frame_index);
        const std::string_view plain {reinterpret_cast<const char *>(packet), block_size};
        if (session.video.cipher->encrypt_split(plain, prefix + 16, packet, iv) < 0) {
          BOOST_LOG(error) << "Video packet encryption failed, frame ["sv << frame_index << "] dropped"sv;
          return false;
        }
        return true;
      }

      // Looks at the clock only for a frame's first batch and after at least a millisecond's worth
      // of packets. At 96 per millisecond with batches of 63, the second batch goes out at once;
      // the third, after 126 packets, waits until 1.3125 ms past the pacing start.
      void pace_batch() {
        if (packets_sent != 0 && packets_in_rate_group < packets_per_ms) {
          return;
        }
        const auto due = pacing_start + pacing_offset(packets_sent);
        const auto now = host_clock::now();
        if (now < due) {
          state.timer.sleep_for(std::chrono::duration_cast<nanoseconds>(due - now).count());
        }
        packets_in_rate_group = 0;
      }

      void send_batch(const datagram_batch_t &batch) {
        pace_batch();
        // Taken after the pacing wait, so the logged latency covers sending alone.
        const auto started = host_clock::now();
        // The sink may take only part of the batch; the packets after that point are sent one by
        // one. The limit keeps an excessive count from pointing past the batch.
        const auto batched = std::min(sink.send_batch(batch), batch.packet_count);
        if (batched < batch.packet_count) {
          BOOST_LOG(verbose) << "Falling back to unbatched send"sv;
          send_singly(batch, batch.first_packet + batched);
        }
        state.frame_send_batch_latency_logger.collect_and_log(static_cast<double>(elapsed_ms(started)));
        packets_in_rate_group += batch.packet_count;
        packets_sent += batch.packet_count;
      }

      /** Packets `first` .. the batch's last, one datagram per call. */
      void send_singly(const datagram_batch_t &batch, std::size_t first) {
        // Packet numbers run across both payload ranges as if they were one. The first range holds
        // whole packets only, so no packet straddles the two: with 158 packets in place, packet
        // 158 is at offset 0 of the second range.
        const auto in_place_bytes = batch.payloads[0].size();
        for (auto packet = first; packet < batch.first_packet + batch.packet_count; ++packet) {
          const auto offset = packet * batch.packet_size;
          const auto payload = offset < in_place_bytes ? batch.payloads[0].subspan(offset, batch.packet_size) : batch.payloads[1].subspan(offset - in_place_bytes, batch.packet_size);
          const auto header = batch.prefixes ? platf::byte_range_t {batch.prefixes + packet * batch.prefix_size, batch.prefix_size} : platf::byte_range_t {};
          sink.send_one(header, payload);
        }
      }

      /** Builds, protects and sends one block; false when the frame is to be dropped. */
      bool send_block(std::size_t block_number, std::size_t begin, std::size_t length) {
        const auto fec_started = host_clock::now();
        auto *block = buffer.data() + begin;
        // A block of 165120 bytes with 1040-byte packets has 158 whole packets and 159 data
        // packets, the last holding 800 bytes. Whole packets stay in `buffer`; the short one is
        // copied to `extra` and padded with 240 zeros, because the codec needs shards of equal
        // size.
        const auto data_packets = (length + block_size - 1) / block_size;
        const auto whole_packets = length / block_size;
        // Two bits hold the block count minus one and two bits the block's number, which limits a
        // frame to 4 blocks. The second of 3 blocks gives 2 << 6 | 1 << 4 = 0x90.
        const auto fec_blocks = static_cast<std::uint8_t>(((layout.blocks - 1) << 6) | (block_number << 4));
        write_data_headers(block, data_packets, fec_blocks);

        // A frame that gave up FEC passes a minimum of 0, so the client's minimum cannot bring
        // parity back.
        const auto parity = plan_parity(static_cast<int>(data_packets), layout.fec_percentage, layout.fec_percentage == 0 ? 0 : session.config.minRequiredFecPackets, state);
        const auto total_packets = data_packets + static_cast<std::size_t>(parity.parity_packets);

        // Only the short last data packet needs its padding cleared: the
        // parity packets behind it are wholly written by the encoding.
        auto &extra = state.buffers.extra;
        // Sized before any pointer into it is taken: a later resize could move the memory and
        // leave `shards` dangling.
        extra.resize((total_packets - whole_packets) * block_size);
        if (whole_packets < data_packets) {
          const auto tail = length - whole_packets * block_size;
          std::memcpy(extra.data(), block + whole_packets * block_size, tail);
          std::memset(extra.data() + tail, 0, block_size - tail);
        }
        auto &shards = state.buffers.shards;
        shards.resize(total_packets);
        // Data packets come first and parity packets after them, the order in which the codec and
        // the packet numbering expect them.
        for (std::size_t packet = 0; packet < total_packets; ++packet) {
          shards[packet] = packet < whole_packets ? block + packet * block_size : extra.data() + (packet - whole_packets) * block_size;
        }
        if (parity.parity_packets > 0 && !encode_parity(data_packets, parity.parity_packets, shards)) {
          return false;
        }

        auto &prefixes = state.buffers.prefixes;
        prefixes.resize(session.video.cipher ? total_packets * sizeof(video_crypto_prefix_t) : 0);  // each wholly written before it is sent
        state.frame_fec_latency_logger.collect_and_log(static_cast<double>(elapsed_ms(fec_started)));

        const auto timestamp_90khz = rtp_timestamp();
        // These ranges view the same memory as `shards`, so the header fields and the in-place
        // encryption below show up in what is sent.
        const std::array<platf::byte_range_t, 2> payloads {platf::byte_range_t {block, whole_packets * block_size}, platf::byte_range_t {extra}};
        std::size_t batch_first = 0;
        for (std::size_t packet = 0; packet < total_packets; ++packet) {
          // Ten bits of data packet count, ten bits of index in the block and eight bits of
          // percentage, above four low bits left zero. 159 data packets, index 2 and 20 percent
          // give 666902848.
          const auto fec_info = static_cast<std::uint32_t>((data_packets << 22) | (packet << 12) | (static_cast<std::size_t>(parity.percentage) << 4));
          // The fields have to be in place before encryption, which covers the whole packet.
          write_packet_fields(shards[packet], static_cast<std::uint32_t>(packet), timestamp_90khz, fec_blocks, fec_info);
          if (session.video.cipher && !encrypt_packet(shards[packet], prefixes.data() + packet * sizeof(video_crypto_prefix_t))) {
            // Earlier batches of this block may be out already, so the whole block's numbers are
            // given up and not used again.
            counter += total_packets;
            return false;
          }
          const auto batch_size = packet + 1 - batch_first;
          // Sending starts as soon as a batch is full, while later packets of the block are still
          // to be encrypted. The last packet flushes a partial batch.
          if (batch_size == batch_limit || packet + 1 == total_packets) {
            send_batch({prefixes.empty() ? nullptr : prefixes.data(), prefixes.empty() ? 0 : sizeof(video_crypto_prefix_t), payloads, block_size, batch_first, batch_size});
            batch_first = packet + 1;
          }
        }
        // Reserves the time this frame's packets take at the paced rate. The next frame starts no
        // earlier, and uses this moment as its timestamp if it has no capture time.
        state.next_frame_start = pacing_start + pacing_offset(packets_sent);
        log_block_sent(total_packets, parity.percentage);
        // Advanced only now, because the headers above are numbered from the block's first packet.
        counter += total_packets;
        return true;
      }

      // `shards` must hold the data packets followed by room for the parity packets, which are
      // written in place. On failure nothing of the block has been sent, so `send_block` leaves
      // the counter as it was.
      bool encode_parity(std::size_t data_packets, int parity_packets, std::vector<std::uint8_t *> &shards) {
        auto *codec = fec_create(static_cast<std::int32_t>(data_packets), parity_packets);
        if (!codec) {
          BOOST_LOG(error) << "Couldn't create the FEC codec for "sv << data_packets << '+' << parity_packets << " packets, frame ["sv << frame_index << "] dropped"sv;
          return false;
        }
        const auto result = fec_encode(codec, shards.data(), static_cast<std::int32_t>(shards.size()), static_cast<std::int32_t>(block_size));
        // Released before the result is examined, so the failure path does not leak the codec.
        fec_release(codec);
        if (result != 0) {
          BOOST_LOG(error) << "FEC encoding failed, frame ["sv << frame_index << "] dropped"sv;
          return false;
        }
        return true;
      }

      void log_block_sent(std::size_t total_packets, int percentage) {
        std::string marks;
        // A frame without a capture time is logged as a duplicate.
        if (!frame.capture_time) {
          marks += " Dupe";
        }
        if (frame.is_idr()) {
          marks += " Key";
        }
        if (frame.first_after_invalidation) {
          marks += " RFI";
        }
        BOOST_LOG(verbose) << "Sent Frame seq ["sv << frame_index << "] pts ["sv << rtp_timestamp() << "] shards ["sv << total_packets << '/' << percentage << "%]"sv << marks;
      }

      video::packet_raw_t &frame;
      session_t &session;
      video_broadcast_state_t &state;
      datagram_sink_t &sink;
      std::vector<std::uint8_t> &buffer;
      const std::size_t block_size;
      const std::uint32_t frame_index;
      // Number of the current block's first packet; a working copy of the session's `lowseq`.
      std::uint32_t counter;
      /** The frame's capture time, else when its sending was due. */
      const std::chrono::steady_clock::time_point timestamp;
      frame_layout_t layout {};
      std::chrono::steady_clock::time_point pacing_start;
      std::size_t packets_per_ms = 1;
      std::size_t batch_limit = 1;
      // Counts over the whole frame and fixes when a batch is due, whereas the next field restarts
      // at each pacing check.
      std::size_t packets_sent = 0;
      std::size_t packets_in_rate_group = 0;
    };
  }  // namespace

  std::vector<std::uint8_t> split_with_gaps(std::size_t gap_size, std::size_t slice_size, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> result;
    split_with_gaps_into(gap_size, slice_size, head, body, result);
    return result;
  }

  // Puts a zeroed gap before each slice; the last slice may be short and is not padded. Gap 2,
  // slice 4 and 9 input bytes give 3 slices and 15 bytes. `result` must not be the storage behind
  // `head` or `body`, since it is resized before they are read.
  void split_with_gaps_into(std::size_t gap_size, std::size_t slice_size, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, std::vector<std::uint8_t> &result) {
    const auto total = head.size() + body.size();
    if (total == 0 || slice_size == 0) {
      result.clear();
      return;
    }
    const auto slices = (total + slice_size - 1) / slice_size;
    result.resize(total + slices * gap_size);
    std::size_t taken = 0;
    auto *out = result.data();
    auto copy_from = [&](std::size_t offset, std::size_t count, std::uint8_t *to) {
      // A slice can begin in `head` and end in `body`, so the copy goes piece by piece: with a
      // 3-byte head and slices of 4, the first slice takes 3 bytes and then 1.
      for (std::size_t done = 0; done < count;) {
        const auto at = offset + done;
        const auto &source = at < head.size() ? head : body;
        const auto source_offset = at < head.size() ? at : at - head.size();
        const auto piece = std::min(count - done, source.size() - source_offset);
        std::memcpy(to + done, source.data() + source_offset, piece);
        done += piece;
      }
    };
    while (taken < total) {
      const auto slice = std::min(slice_size, total - taken);
      // A reused `result` still holds the previous frame's bytes, so the gap has to be cleared.
      std::memset(out, 0, gap_size);
      out += gap_size;
      copy_from(taken, slice, out);
      out += slice;
      taken += slice;
    }
  }

  // Returns a plain copy when there is no match. An empty `old_bytes` matches at the start, which
  // puts `new_bytes` in front of the data.
  std::vector<std::uint8_t> replace_first(std::span<const std::uint8_t> data, std::string_view old_bytes, std::string_view new_bytes) {
    if (data.empty()) {
      return {};
    }
    const auto *old_begin = reinterpret_cast<const std::uint8_t *>(old_bytes.data());
    const auto found = std::search(data.begin(), data.end(), old_begin, old_begin + old_bytes.size());
    std::vector<std::uint8_t> result {data.begin(), found};
    if (found == data.end()) {
      return {data.begin(), data.end()};
    }
    result.insert(result.end(), new_bytes.begin(), new_bytes.end());
    result.insert(result.end(), found + static_cast<std::ptrdiff_t>(old_bytes.size()), data.end());
    return result;
  }

  // Rounds to tenths of a millisecond: 1250000 ns give 13, 1249999 ns give 12. Negative times
  // become 0, and values beyond 65535 tenths stay at 65535.
  std::uint16_t processing_latency(std::int64_t elapsed_ns) {
    if (elapsed_ns < -149999) {
      return 0;
    }
    const auto tenths = ((elapsed_ns / 1000) + 50) / 100;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(tenths, 0, 0xFFFF));
  }

  std::uint32_t rtp_timestamp_90khz(std::int64_t elapsed_ns) {
    // ns × 9 / 100000 with ties to even; __int128 keeps the product exact.
    const __int128 scaled = static_cast<__int128>(elapsed_ns) * 9;
    constexpr __int128 divisor = 100000;
    __int128 quotient = scaled / divisor;
    __int128 remainder = scaled % divisor;
    // C++ division truncates toward zero. For a time before the start this turns it into rounding
    // down, with a remainder from 0 to 99999 that the tie test needs.
    if (remainder < 0) {
      remainder += divisor;
      quotient -= 1;
    }
    // 50000 ns are exactly 4.5 ticks and stay at 4, the even neighbour.
    if (remainder * 2 > divisor || (remainder * 2 == divisor && (quotient & 1) != 0)) {
      quotient += 1;
    }
    // Keeps the low 32 bits, so the timestamp wraps after about 13 hours and a result of -1
    // becomes 4294967295.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(quotient));
  }

  // Keeps a reference to `timer`, which must outlive this state. The first three log texts are
  // beginnings that callers complete, including any closing parenthesis.
  video_broadcast_state_t::video_broadcast_state_t(platf::high_precision_timer &timer, std::chrono::steady_clock::time_point start):
      timer {timer},
      start_time {start},
      next_frame_start {start},
      fec_skipped_log {warning, "Skipping FEC for abnormally large encoded frame (needed ", repeated_warning_log_interval, host_clock::now},
      parity_capped_log {warning, "Parity packets capped at ", repeated_warning_log_interval, host_clock::now},
      frame_too_large_log {error, "Encoder produced a frame too large to send! Is the encoder broken? (needed ", repeated_warning_log_interval, host_clock::now},
      frame_processing_latency_logger {debug, "Frame processing latency", "ms", 20},
      frame_send_batch_latency_logger {debug, "Network: each send_batch() latency", "ms", 20},
      frame_fec_latency_logger {debug, "Network: each FEC block latency", "ms", 20},
      frame_network_latency_logger {debug, "Network: frame's overall network latency", "ms", 20} {
  }

  frame_send_e send_video_frame(video::packet_raw_t &frame, session_t &session, video_broadcast_state_t &state, datagram_sink_t &sink) {
    const auto packet_size = session.config.packetSize;
    // Has to precede the sender, whose payload, batch and pacing divisions depend on this size.
    if (packet_size < min_packet_size || packet_size > max_packet_size) {
      BOOST_LOG(error) << "Video packet size ["sv << packet_size << "] is outside "sv << min_packet_size << ".."sv << max_packet_size << ", frame dropped"sv;
      return frame_send_e::dropped;
    }
    // An empty frame is accepted even with a null pointer; it is sent as its prefix alone.
    if (frame.data_size() < 0 || (frame.data_size() > 0 && !frame.data())) {
      BOOST_LOG(error) << "Encoded frame ["sv << frame.frame_index() << "] has no valid bytes, dropped"sv;
      return frame_send_e::dropped;
    }
    frame_sender_t sender {frame, session, state, sink};
    return sender.send();
  }
}  // namespace stream
