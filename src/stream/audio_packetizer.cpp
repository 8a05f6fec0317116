/**
 * @file src/stream/audio_packetizer.cpp
 * @brief One Opus packet into an RTP datagram, and every fourth into its
 *        group's two parity datagrams.
 */
#include "src/stream/packetizer.h"

#include <array>
#include <cstring>

#include "src/core/byte_order.h"
#include "src/core/logging.h"
#include "src/fec/fec.h"

namespace stream {
  namespace {
    using namespace std::literals;

    /** Row i gives parity shard i from data shards 0-3. */
    constexpr std::array<std::uint8_t, audio_fec_parity_shards * audio_fec_data_shards> audio_fec_matrix {
      0x77, 0x40, 0x38, 0x0E,
      0xC7, 0xA7, 0x0D, 0x6C,
    };

    /** Bytes a payload takes in its shard: AES-CBC with padding rounds up to the next whole block. */
    std::size_t shard_bytes_needed(std::size_t payload_size, bool encrypted) {
      // An encrypted payload of 150 bytes takes 160, but one of 160 takes 176: the padding adds a
      // whole block when the last one is already full.
      return encrypted ? (payload_size / 16 + 1) * 16 : payload_size;
    }

    std::span<const std::uint8_t> as_bytes(const void *data, std::size_t size) {
      return {static_cast<const std::uint8_t *>(data), size};
    }

    // `sequence` is the number of the group's last packet. The four data shards are still where
    // `send_audio_packet` wrote them; the codec works on the first `length` bytes of each, the
    // length of that last packet.
    void send_parity(session_t &session, std::uint16_t sequence, std::size_t length, audio_fec_codec_t &fec, datagram_sink_t &sink) {
      auto &audio = session.audio;
      if (fec.codec == nullptr || fec_encode(fec.codec, audio.shards_p.data(), static_cast<std::int32_t>(audio_fec_total_shards), static_cast<std::int32_t>(length)) != 0) {
        BOOST_LOG(error) << "Audio FEC encoding failed, parity of ["sv << (sequence & ~3) << "] not sent"sv;
        return;
      }
      for (int shard = 0; shard < audio_fec_parity_shards; ++shard) {
        audio.fec_packet.fecShardIndex = static_cast<std::uint8_t>(shard);
        // Parity is numbered on from the group's last packet without advancing
        // `audio.sequenceNumber`: after packet 7 come parity 8 and 9, while the next audio packet
        // is 8 as well.
        audio.fec_packet.rtp.sequenceNumber = byte_order::to_be16(static_cast<std::uint16_t>(sequence + 1 + shard));
        sink.send_one(as_bytes(&audio.fec_packet, sizeof(audio.fec_packet)), {audio.shards_p[audio_fec_data_shards + shard], length});
        BOOST_LOG(verbose) << "Audio FEC ["sv << (sequence & ~3) << ' ' << shard << "] ::  send..."sv;
      }
    }
  }  // namespace

  audio_fec_codec_t::audio_fec_codec_t():
      codec {fec_create(audio_fec_data_shards, audio_fec_parity_shards)} {
    if (!codec) {
      BOOST_LOG(error) << "Couldn't create the audio FEC codec"sv;
      // The object stays usable without a codec: `send_parity` checks for null, so audio goes out
      // without parity.
      return;
    }
    // Replaces the coefficients `fec_create` left there; parity can repair a loss only when the
    // receiver computes with the same ones.
    std::memcpy(codec->parity_matrix, audio_fec_matrix.data(), audio_fec_matrix.size());
  }

  audio_fec_codec_t::~audio_fec_codec_t() {
    fec_release(codec);
  }

  audio_send_e send_audio_packet(std::span<const std::uint8_t> payload, session_t &session, audio_fec_codec_t &fec, datagram_sink_t &sink) {
    auto &audio = session.audio;
    const bool encrypted = (session.config.encryptionEnabled & ENC_FLAG_AUDIO) != 0;
    // Checked before anything is written, as the plain copy below does not look at the room in the
    // fixed-size shard.
    if (shard_bytes_needed(payload.size(), encrypted) > audio_fec_shard_bytes) {
      BOOST_LOG(error) << "Audio packet of "sv << payload.size() << " bytes does not fit its "sv << audio_fec_shard_bytes << "-byte FEC shard, dropped"sv;
      return audio_send_e::dropped;
    }

    const std::uint16_t sequence = audio.sequenceNumber;
    const std::uint32_t timestamp = audio.timestamp;
    // The payload is built in its group's slot, since parity is computed from all four later:
    // packet 6 goes to slot 2. The wrap from 65535 to 0 keeps the cycle, as 65536 is a multiple of
    // four.
    auto *shard = audio.shards_p[sequence % audio_fec_data_shards];
    int length = 0;
    if (encrypted) {
      std::array<std::uint8_t, 16> iv {};
      byte_order::store_be32(iv.data(), audio.avRiKeyId + sequence);
      length = audio.cipher.encrypt({reinterpret_cast<const char *>(payload.data()), payload.size()}, shard, iv);
    } else {
      std::memcpy(shard, payload.data(), payload.size());
      length = static_cast<int>(payload.size());
    }
    // Nothing has been advanced yet, so the next packet takes the same sequence number and
    // overwrites this slot.
    if (length < 0) {
      return audio_send_e::encryption_failed;
    }

    BOOST_LOG(verbose) << "Audio [seq "sv << sequence << ", pts "sv << timestamp << "] ::  send..."sv;
    audio.sequenceNumber = static_cast<std::uint16_t>(sequence + 1);
    audio.timestamp = timestamp + static_cast<std::uint32_t>(session.config.audio.packetDuration);

    rtp_header_t header {0x80, AUDIO_DATA_PAYLOAD_TYPE, byte_order::to_be16(sequence), byte_order::to_be32(timestamp), 0};
    sink.send_one(as_bytes(&header, sizeof(header)), {shard, static_cast<std::size_t>(length)});

    // Both parity headers carry the numbers of the group's first packet, so they are stored now
    // and used three packets later: for packets 4 to 7 the base is 4.
    if (sequence % audio_fec_data_shards == 0) {
      audio.fec_packet.baseSequenceNumber = byte_order::to_be16(sequence);
      audio.fec_packet.baseTimestamp = byte_order::to_be32(timestamp);
    }
    if (sequence % audio_fec_data_shards == audio_fec_data_shards - 1) {
      // A parity failure is logged there and does not change the result, as the audio packet
      // itself has gone out.
      send_parity(session, sequence, static_cast<std::size_t>(length), fec, sink);
    }
    return audio_send_e::sent;
  }
}  // namespace stream
