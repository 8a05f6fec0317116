/**
 * @file tests/support/media_receiver.cpp
 * @brief The client's reading of video and audio datagrams, with OpenSSL
 *        for decryption and the Reed-Solomon decoder for lost packets.
 */
#include "tests/support/media_receiver.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "src/fec/fec.h"

namespace test_support {
  namespace {
    // Sum of what add() reads ahead of an encrypted packet: 12 bytes of IV, 4 of frame index and
    // 16 of GCM tag.
    constexpr std::size_t gcm_prefix_bytes = 32;
    // Bytes of each packet that come before its share of the frame. With a packet size of 1392 a
    // block is 1408 bytes, so 1376 of them carry payload.
    constexpr std::size_t packet_headers_bytes = 32;
    constexpr std::size_t frame_prefix_bytes = 8;

    // The four read helpers check no bounds, so callers must test the datagram's size before using
    // a fixed offset.
    std::uint16_t read_be16(const std::uint8_t *at) {
      return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
    }

    std::uint32_t read_be32(const std::uint8_t *at) {
      return (std::uint32_t {at[0]} << 24) | (std::uint32_t {at[1]} << 16) | (std::uint32_t {at[2]} << 8) | at[3];
    }

    std::uint32_t read_le32(const std::uint8_t *at) {
      return (std::uint32_t {at[3]} << 24) | (std::uint32_t {at[2]} << 16) | (std::uint32_t {at[1]} << 8) | at[0];
    }

    std::uint64_t read_le64(const std::uint8_t *at) {
      return (std::uint64_t {read_le32(at + 4)} << 32) | read_le32(at);
    }

    using cipher_ctx_t = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

    // Returns none when any OpenSSL step fails, including a tag that does not match, so
    // unauthenticated plaintext never reaches the caller. The IV length has to be set before the
    // key and IV are loaded, and the tag before the final step that compares it.
    std::optional<std::vector<std::uint8_t>> gcm_decrypt(const key_t &key, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> tag, std::span<const std::uint8_t> ciphertext) {
      cipher_ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
      std::vector<std::uint8_t> plain(ciphertext.size() + 16);
      int length = 0;
      int final_length = 0;
      if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
          EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1 ||
          EVP_DecryptUpdate(ctx.get(), plain.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), const_cast<std::uint8_t *>(tag.data())) != 1 ||
          EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final_length) != 1) {
        return std::nullopt;
      }
      plain.resize(static_cast<std::size_t>(length + final_length));
      return plain;
    }

    // OpenSSL's default PKCS#7 padding stays on, so the final step strips the padding. It fails,
    // giving none, when the padding is malformed or the ciphertext is not a multiple of 16 bytes.
    // There is no tag here, so altered data with valid padding would still come back as plaintext.
    std::optional<std::vector<std::uint8_t>> cbc_decrypt(const key_t &key, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> ciphertext) {
      cipher_ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
      std::vector<std::uint8_t> plain(ciphertext.size() + 16);
      int length = 0;
      int final_length = 0;
      if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
          EVP_DecryptUpdate(ctx.get(), plain.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
          EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final_length) != 1) {
        return std::nullopt;
      }
      plain.resize(static_cast<std::size_t>(length + final_length));
      return plain;
    }

    // Every data packet has 0x01, the first adds 0x04 and the last adds 0x02. A block of three
    // gives 0x05, 0x01, 0x03; a block of one gives 0x07.
    std::uint8_t expected_flags(int index, int count) {
      std::uint8_t flags = 0x01;
      if (index == 0) {
        flags |= 0x04;
      }
      if (index + 1 == count) {
        flags |= 0x02;
      }
      return flags;
    }

    // Rounds up in integer arithmetic: 10 data packets at 20 percent give 299 / 100 = 2, and 11
    // give 319 / 100 = 3. The result must equal the sender's count, because frames() compares it
    // with the number of datagrams seen.
    int parity_count(int data_packets, int percentage) {
      return (data_packets * percentage + 99) / 100;
    }

    struct codec_deleter_t {
      void operator()(fec_rs_t *codec) const {
        fec_release(codec);
      }
    };

    using codec_t = std::unique_ptr<fec_rs_t, codec_deleter_t>;

    // One coefficient for each pairing of two parity shards with four data shards.
    constexpr std::array<std::uint8_t, 8> audio_matrix {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};

    // Replaces the matrix that fec_create set up. check_group() encodes and packets() decodes with
    // this same codec, so parity that verifies is also parity that can restore.
    codec_t audio_codec() {
      codec_t codec {fec_create(4, 2)};
      std::memcpy(codec->parity_matrix, audio_matrix.data(), audio_matrix.size());
      return codec;
    }
  }  // namespace

  video_reassembler_t::video_reassembler_t(int packet_size, std::optional<key_t> key):
      packet_size {packet_size},
      key {key} {
  }

  // Dropped datagrams pass through every check as well, which keeps the counter, sequence and
  // packet-index tracking continuous across simulated losses. A datagram of the wrong size, or one
  // that fails to decrypt, is reported and never enters `datagrams`, so frames() treats it as not
  // seen.
  void video_reassembler_t::add(std::span<const std::uint8_t> datagram, bool dropped) {
    const auto block_size = static_cast<std::size_t>(packet_size) + 16;
    // For a packet size of 1392 this is 1408 bytes in the clear and 1440 with a key. The exact
    // match also guards all the fixed offsets read below.
    const auto expected_size = block_size + (key ? gcm_prefix_bytes : 0);
    if (datagram.size() != expected_size) {
      problems.push_back("video datagram of " + std::to_string(datagram.size()) + " bytes, expected " + std::to_string(expected_size));
      return;
    }
    // Without a key this is the whole datagram; with one it is the ciphertext after the prefix,
    // replaced once decryption succeeds.
    std::vector<std::uint8_t> packet {datagram.begin() + static_cast<std::ptrdiff_t>(datagram.size() - block_size), datagram.end()};
    std::optional<std::uint32_t> prefix_frame_index;
    if (key) {
      const auto *prefix = datagram.data();
      const auto counter = read_le64(prefix);
      if (prefix[8] != 0 || prefix[9] != 0 || prefix[10] != 0 || prefix[11] != 'V') {
        problems.push_back("video IV bytes 8-11 are not 0 0 0 'V'");
      }
      // The counter must rise by exactly one per datagram, so a real loss or reordering on the way
      // is reported too. The first datagram sets the starting value.
      if (last_iv_counter && counter != *last_iv_counter + 1) {
        problems.push_back("video IV counter " + std::to_string(counter) + " after " + std::to_string(*last_iv_counter));
      }
      // Stored before decryption, so a packet that fails to authenticate does not also cause a
      // counter problem at the next one.
      last_iv_counter = counter;
      prefix_frame_index = read_le32(prefix + 12);
      // The prefix is laid out as IV in bytes 0-11, frame index in 12-15 and tag in 16-31. The
      // frame index lies outside the authenticated data, which is why it is compared with the
      // packet's own below.
      auto plain = gcm_decrypt(*key, {prefix, 12}, {prefix + 16, 16}, {datagram.data() + gcm_prefix_bytes, block_size});
      if (!plain) {
        problems.push_back("video packet does not authenticate");
        return;
      }
      packet = std::move(*plain);
    }

    const auto *bytes = packet.data();
    // One little-endian word holds, from the top, 10 bits of data packet count, 10 bits of index
    // in the block, 8 bits of FEC percentage and 4 zero bits. Ten data packets, index 3 and 20
    // percent make 0x02803140.
    const auto fec_info = read_le32(bytes + 28);
    // The values follow the field order of video_datagram_t. Byte 27 holds the block number in
    // bits 4-5 and the last block's number in bits 6-7: 0x90 means block 1 of 3.
    video_datagram_t parsed {
      read_be16(bytes + 2),
      read_be32(bytes + 4),
      read_le32(bytes + 20),
      (bytes[27] >> 4) & 0x3,
      (bytes[27] >> 6) + 1,
      static_cast<int>(fec_info >> 22),
      static_cast<int>((fec_info >> 12) & 0x3FF),
      static_cast<int>((fec_info >> 4) & 0xFF),
      std::move(packet),
    };
    if (prefix_frame_index && *prefix_frame_index != parsed.frame_index) {
      problems.push_back("frame index of the encryption prefix differs from the packet's");
    }
    // `bytes` is still valid after the move, since moving a vector hands its buffer over and
    // parsed.packet now owns it.
    if ((fec_info & 0xF) != 0 || (bytes[27] & 0xF) != 0) {
      problems.push_back("low bits of the FEC fields are not zero");
    }
    check_packet(parsed);
    datagrams.push_back(std::move(parsed));
    // Runs parallel to `datagrams`: both grow together, and frames() looks up the two with the
    // same number.
    kept.push_back(!dropped);
  }

  // Relies on being called in arrival order, because each packet is compared with the last one
  // stored here.
  void video_reassembler_t::check_packet(const video_datagram_t &datagram) {
    const auto *bytes = datagram.packet.data();
    if (bytes[0] != 0x90 || bytes[1] != 0) {
      problems.push_back("RTP flags or payload type wrong");
    }
    if (std::any_of(bytes + 8, bytes + 16, [](auto byte) {
          return byte != 0;
        })) {
      problems.push_back("SSRC or reserved bytes not zero");
    }
    // The cast makes the sequence wrap, so 0 is the right successor of 65535.
    if (last_sequence && datagram.sequence != static_cast<std::uint16_t>(*last_sequence + 1)) {
      problems.push_back("sequence " + std::to_string(datagram.sequence) + " after " + std::to_string(*last_sequence));
    }
    last_sequence = datagram.sequence;
    // Parity packets take part in the sequence check but stop here: the fields tested below
    // describe data packets only.
    if (datagram.index_in_block >= datagram.data_packets) {
      return;
    }
    const auto packet_index = read_le32(bytes + 16);
    // The packet index is the sequence number shifted up by 8 bits, so sequence 5 has index 1280.
    // The shifted value has 24 bits, hence the cast before comparing with the 16-bit sequence.
    if (packet_index % 256 != 0 || static_cast<std::uint16_t>(packet_index / 256) != datagram.sequence) {
      problems.push_back("packet index " + std::to_string(packet_index) + " does not match sequence " + std::to_string(datagram.sequence));
    }
    // Only an increase is required, not a step of one, since parity packets use up sequence
    // numbers in between.
    if (last_packet_index && packet_index / 256 <= *last_packet_index / 256) {
      problems.push_back("packet index went backwards");
    }
    last_packet_index = packet_index;
    if (bytes[24] != expected_flags(datagram.index_in_block, datagram.data_packets) || bytes[25] != 0 || bytes[26] != 0x10) {
      problems.push_back("flags of data packet " + std::to_string(datagram.index_in_block) + " of " + std::to_string(datagram.data_packets) + " wrong");
    }
  }

  // Works from the stored datagrams on each call and changes nothing, so it may be called while
  // more are still to be added. Blocks are grouped first, then repaired one by one, and their data
  // packets joined into one payload per frame.
  std::vector<received_frame_t> video_reassembler_t::frames() const {
    const auto block_size = static_cast<std::size_t>(packet_size) + 16;
    // frame index -> block -> index in block -> datagram number
    std::map<std::uint32_t, std::map<int, std::map<int, std::size_t>>> layout;
    // Counts dropped datagrams too, unlike `layout`. This tells a loss the test asked for from a
    // datagram that never arrived.
    std::map<std::uint32_t, std::map<int, int>> seen_per_block;
    for (std::size_t number = 0; number < datagrams.size(); ++number) {
      const auto &datagram = datagrams[number];
      ++seen_per_block[datagram.frame_index][datagram.block];
      if (kept[number]) {
        layout[datagram.frame_index][datagram.block][datagram.index_in_block] = number;
      }
    }

    std::vector<received_frame_t> result;
    for (const auto &[frame_index, blocks] : layout) {
      received_frame_t frame;
      frame.frame_index = frame_index;
      frame.complete = true;
      std::vector<std::uint8_t> payload;
      int total_data = 0;
      for (const auto &[block, packets] : blocks) {
        const auto &any = datagrams[packets.begin()->second];
        frame.rtp_timestamp = any.rtp_timestamp;
        const int data = any.data_packets;
        const int parity = parity_count(data, any.fec_percentage);
        // With 10 data packets at 20 percent, all 12 must have been seen. Otherwise the frame is
        // incomplete, even if the kept ones would suffice for a repair.
        if (seen_per_block[frame_index][block] != data + parity) {
          frame.complete = false;
          continue;
        }
        std::vector<std::vector<std::uint8_t>> shards(static_cast<std::size_t>(data + parity), std::vector<std::uint8_t>(block_size));
        // The decoder's convention: 1 marks a missing shard, 0 a present one. Missing shards stay
        // as zeroed buffers of full size for the decoder to fill.
        std::vector<std::uint8_t> marks(shards.size(), 1);
        for (const auto &[index, number] : packets) {
          shards[static_cast<std::size_t>(index)] = datagrams[number].packet;
          marks[static_cast<std::size_t>(index)] = 0;
        }
        // Looks at data shards only; a block that lost nothing but parity is used as it is,
        // without decoding.
        const int missing_data = static_cast<int>(std::count(marks.begin(), marks.begin() + data, 1));
        if (missing_data > 0) {
          for (std::size_t index = 0; index < shards.size(); ++index) {
            auto &shard = shards[index];
            // Bytes the sender wrote after computing the parity: zero in
            // the data it encoded, unknown in the parity packets.
            std::fill(shard.begin(), shard.begin() + 16, 0);
            // Reed-Solomon works on each byte column separately, so clearing header columns cannot
            // disturb the payload from byte 32 on, the only part taken from a shard afterwards.
            std::fill(shard.begin() + 28, shard.begin() + 32, 0);
            if (static_cast<int>(index) >= data) {
              std::fill(shard.begin() + 20, shard.begin() + 24, 0);
              shard[27] = 0;
            }
          }
          codec_t codec {fec_create(data, parity)};
          std::vector<std::uint8_t *> pointers;
          for (auto &shard : shards) {
            pointers.push_back(shard.data());
          }
          // The decoder restores missing data in place through the pointers, so `shards` must not
          // be resized between collecting them and this call.
          if (!codec || fec_decode(codec.get(), pointers.data(), marks.data(), static_cast<int>(pointers.size()), static_cast<int>(block_size)) != 0) {
            frame.complete = false;
            continue;
          }
          frame.recovered_packets += missing_data;
        }
        for (int index = 0; index < data; ++index) {
          const auto &shard = shards[static_cast<std::size_t>(index)];
          // Parity shards are left out. The maps are ordered, so blocks and packets join in
          // sending order whatever the order of arrival.
          payload.insert(payload.end(), shard.begin() + packet_headers_bytes, shard.end());
        }
        total_data += data;
      }
      // The joined payload opens with 8 bytes: 0x01, the latency in two little-endian bytes, the
      // frame kind, the used length of the last packet in two more, and two zeros.
      if (frame.complete && payload.size() >= frame_prefix_bytes) {
        frame.frame_kind = payload[3];
        frame.processing_latency = static_cast<std::uint16_t>(payload[1] | (payload[2] << 8));
        const auto last_length = static_cast<std::size_t>(payload[4] | (payload[5] << 8));
        const auto per_packet = block_size - packet_headers_bytes;
        // Every packet but the last is full. Three data packets of 1376 payload bytes with a last
        // length of 500 give 3252, of which 3244 remain after the prefix.
        const auto length = (static_cast<std::size_t>(total_data) - 1) * per_packet + last_length;
        // The limits on the lengths keep the range copied below inside the payload and its start
        // no later than its end.
        if (payload[0] != 0x01 || payload[6] != 0 || payload[7] != 0 || last_length == 0 || last_length > per_packet || length < frame_prefix_bytes) {
          frame.complete = false;
        } else {
          frame.bytes.assign(payload.begin() + frame_prefix_bytes, payload.begin() + static_cast<std::ptrdiff_t>(length));
        }
      } else {
        frame.complete = false;
      }
      result.push_back(std::move(frame));
    }
    return result;
  }

  audio_reassembler_t::audio_reassembler_t(std::optional<key_t> key, std::uint32_t key_id):
      key {key},
      key_id {key_id} {
  }

  std::optional<std::vector<std::uint8_t>> audio_reassembler_t::decrypt(std::uint16_t sequence, std::span<const std::uint8_t> payload) {
    if (!key) {
      return std::vector<std::uint8_t> {payload.begin(), payload.end()};
    }
    // The IV is the key id plus the sequence number as a big-endian 32-bit value, wrapping on
    // overflow, then 12 zero bytes. Key id 0x01020304 and sequence 5 give 01 02 03 09.
    std::array<std::uint8_t, 16> iv {};
    const auto base = key_id + sequence;
    iv[0] = static_cast<std::uint8_t>(base >> 24);
    iv[1] = static_cast<std::uint8_t>(base >> 16);
    iv[2] = static_cast<std::uint8_t>(base >> 8);
    iv[3] = static_cast<std::uint8_t>(base);
    return cbc_decrypt(*key, iv, payload);
  }

  void audio_reassembler_t::add(std::span<const std::uint8_t> datagram, bool dropped) {
    if (datagram.size() < 12 || datagram[0] != 0x80) {
      problems.push_back("audio datagram without an RTP header");
      return;
    }
    const auto *bytes = datagram.data();
    const auto sequence = read_be16(bytes + 2);
    // Payload type 97 carries data and 127 parity; anything else is reported below.
    if (bytes[1] == 97) {
      if (read_be32(bytes + 8) != 0) {
        problems.push_back("audio SSRC not zero");
      }
      audio_packet_t packet {sequence, read_be32(bytes + 4), {datagram.begin() + 12, datagram.end()}, {}, false};
      auto plain = decrypt(sequence, packet.wire_payload);
      if (!plain) {
        problems.push_back("audio payload does not decrypt");
        return;
      }
      packet.payload = std::move(*plain);
      // Groups are four consecutive sequence numbers starting at a multiple of four: 4711 belongs
      // to group 4708 as shard 3. The stored shard is the wire payload, since parity covers the
      // bytes as sent.
      auto &group = groups[static_cast<std::uint16_t>(sequence & ~3)];
      group.all_data[sequence % 4] = packet.wire_payload;
      if (!dropped) {
        group.data[sequence % 4] = packet.wire_payload;
        received[sequence] = std::move(packet);
      }
      check_group(static_cast<std::uint16_t>(sequence & ~3), group);
      return;
    }
    if (bytes[1] != 127 || datagram.size() < 24) {
      problems.push_back("audio datagram of payload type " + std::to_string(bytes[1]));
      return;
    }
    // After the 12-byte RTP header come the parity shard number, the protected payload type, the
    // group's base sequence, its base timestamp and four zero bytes; the parity itself starts at
    // byte 24.
    const int shard = bytes[12];
    const auto base = read_be16(bytes + 14);
    if (read_be32(bytes + 4) != 0 || read_be32(bytes + 8) != 0 || read_be32(bytes + 20) != 0 || bytes[13] != 97 || shard > 1) {
      problems.push_back("audio FEC header fields wrong");
      return;
    }
    // For base 4708 the parity packets are numbered 4712 and 4713. The cast covers the wrap: base
    // 65532 leads to 0 and 1.
    if (base % 4 != 0 || sequence != static_cast<std::uint16_t>(base + 4 + shard)) {
      problems.push_back("audio FEC sequence " + std::to_string(sequence) + " for base " + std::to_string(base));
    }
    auto &group = groups[base];
    group.base_timestamp = read_be32(bytes + 16);
    group.parity_header_seen = true;
    group.all_parity[shard + 4] = {datagram.begin() + 24, datagram.end()};
    if (!dropped) {
      group.parity[shard + 4] = {datagram.begin() + 24, datagram.end()};
    }
    check_group(base, group);
  }

  // Called after each accepted datagram and returns at once until all four data and both parity
  // shards are there, so data and parity may arrive in either order.
  void audio_reassembler_t::check_group(std::uint16_t base, group_t &group) {
    if (group.all_data.size() != 4 || group.all_parity.size() != 2) {
      return;
    }
    // Keys come from the sequence modulo 4, so four entries must be shards 0 to 3.
    const auto size = group.all_data.at(3).size();
    for (const auto &[index, payload] : group.all_data) {
      if (payload.size() != size) {
        problems.push_back("audio group " + std::to_string(base) + " has payloads of different sizes");
        return;
      }
    }
    std::vector<std::vector<std::uint8_t>> shards;
    for (int index = 0; index < 4; ++index) {
      shards.push_back(group.all_data.at(index));
    }
    // Two zeroed shards give the encoder room for its parity, which is then compared with what was
    // received.
    shards.emplace_back(size);
    shards.emplace_back(size);
    std::vector<std::uint8_t *> pointers;
    for (auto &shard : shards) {
      pointers.push_back(shard.data());
    }
    auto codec = audio_codec();
    fec_encode(codec.get(), pointers.data(), 6, static_cast<int>(size));
    if (shards[4] != group.all_parity.at(4) || shards[5] != group.all_parity.at(5)) {
      problems.push_back("audio parity of group " + std::to_string(base) + " does not match its data");
      return;
    }
    ++verified_groups;
  }

  std::map<std::uint16_t, audio_packet_t> audio_reassembler_t::packets() const {
    auto result = received;
    for (const auto &[base, group] : groups) {
      // A full group needs no repair, and one with nothing kept offers no shard size to start
      // from.
      if (group.data.size() == 4 || group.data.empty()) {
        continue;
      }
      const auto size = group.data.begin()->second.size();
      std::vector<std::vector<std::uint8_t>> shards(6, std::vector<std::uint8_t>(size));
      std::vector<std::uint8_t> marks(6, 1);
      for (const auto &[index, payload] : group.data) {
        shards[static_cast<std::size_t>(index)] = payload;
        marks[static_cast<std::size_t>(index)] = 0;
      }
      for (int shard = 4; shard < 6; ++shard) {
        auto found = group.parity.find(shard);
        // Parity of another length cannot belong to shards of this size, so it stays marked as
        // missing.
        if (found != group.parity.end() && found->second.size() == size) {
          shards[static_cast<std::size_t>(shard)] = found->second;
          marks[static_cast<std::size_t>(shard)] = 0;
        }
      }
      std::vector<std::uint8_t *> pointers;
      for (auto &shard : shards) {
        pointers.push_back(shard.data());
      }
      auto codec = audio_codec();
      if (fec_decode(codec.get(), pointers.data(), marks.data(), 6, static_cast<int>(size)) != 0) {
        continue;
      }
      for (int index = 0; index < 4; ++index) {
        if (marks[static_cast<std::size_t>(index)] == 0) {
          continue;
        }
        const auto sequence = static_cast<std::uint16_t>(base + index);
        // decrypt() is not declared const although it only reads the key and key id, so the cast
        // changes no state. Restored shards are wire payloads and need the IV of their own
        // sequence number.
        auto plain = const_cast<audio_reassembler_t *>(this)->decrypt(sequence, shards[static_cast<std::size_t>(index)]);
        if (plain) {
          // Parity covers the payload but not the RTP header, so a restored packet has timestamp 0
          // and is flagged as recovered.
          result[sequence] = audio_packet_t {sequence, 0, shards[static_cast<std::size_t>(index)], std::move(*plain), true};
        }
      }
    }
    return result;
  }

  // Binding with port 0 lets the system choose a free port. The thread starts last, when the
  // socket and callback are in place.
  udp_receiver_t::udp_receiver_t(on_datagram_t on_datagram):
      descriptor {socket(AF_INET, SOCK_DGRAM, 0)},
      on_datagram {std::move(on_datagram)} {
    const int receive_buffer = 8 * 1024 * 1024;
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    thread = std::thread {&udp_receiver_t::run, this};
  }

  // The order matters: the thread must have ended before the descriptor is closed, or it could
  // poll a number already reused elsewhere.
  udp_receiver_t::~udp_receiver_t() {
    stopping = true;
    thread.join();
    close(descriptor);
  }

  // Goes out through the receiving socket, so the host sees local_port() as the source and can
  // send its datagrams there.
  void udp_receiver_t::ping(std::uint16_t port, const std::string &payload) {
    std::string datagram = payload.empty() ? std::string {"PING"} : payload + "0000";
    sockaddr_in host {};
    host.sin_family = AF_INET;
    host.sin_port = htons(port);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(descriptor, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&host), sizeof(host));
  }

  std::uint16_t udp_receiver_t::local_port() const {
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
  }

  // The 20 ms poll timeout bounds how long an idle thread takes to notice `stopping`. The buffer
  // is reused for each datagram, so the callback must copy whatever it wants to keep.
  void udp_receiver_t::run() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping) {
      pollfd waiting {descriptor, POLLIN, 0};
      if (poll(&waiting, 1, 20) <= 0) {
        continue;
      }
      const auto size = recv(descriptor, buffer.data(), buffer.size(), 0);
      if (size < 0) {
        continue;
      }
      ++received_count;
      on_datagram({buffer.data(), static_cast<std::size_t>(size)});
    }
  }
}  // namespace test_support
