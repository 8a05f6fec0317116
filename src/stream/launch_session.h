/**
 * @file src/stream/launch_session.h
 * @brief What a client's launch or resume request hands from the GameStream
 *        host to the RTSP server: the session keys, the tokens of its
 *        streams and its stream choices.
 *
 * A plain record with no code of its own, so that every side that reads it
 * (the GameStream host builds it, the RTSP server and streaming session read
 * it) includes only this header.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/core/crypto.h"

namespace rtsp_stream {
  /**
   * @brief One launch or resume, shared-owned: the request handler builds it,
   *        the RTSP server keeps it pending and every RTSP connection of the
   *        launch reads it.
   *
   * Not changed after it is posted, except `rtsp_send_counter`,
   * `has_streaming_session` and the cipher's contexts, which only the RTSP
   * handler thread touches.
   */
  struct launch_session_t {
    /** Process-wide count of launch sessions, the first being 1. */
    std::uint32_t session_id = 0;
    /** The 16-byte AES-128 key of the session. */
    crypto::aes_t aes_key;
    /** The first 4 bytes: the client's key id, big-endian; then zeros. */
    crypto::aes_t aes_iv;
    /** 16 upper-case hex digits the client puts in its UDP pings. */
    std::string ping_payload;
    /** The token the client's control connection presents. */
    std::uint32_t connect_data = 0;
    bool host_audio = false;
    std::string client_uniqueid;
    /**
     * Who launched: the paired client's certificate (hex of its digest).
     * Stock clients all send one uniqueid, so this is what tells two
     * clients' launches and streaming sessions apart.
     */
    std::string client_identity;
    int width = 0;
    int height = 0;
    int fps = 0;
    int gcmap = 0;
    int appid = 0;
    /** Low 16 bits: the channel count (2, 6 or 8). */
    int surround_audio_info = 0;
    std::string surround_params;
    bool continuous_audio = false;
    bool hdr_mode = false;
    bool sops = false;
    /** Present when the client speaks encrypted RTSP. */
    std::optional<crypto::aes_gcm_t> rtsp_cipher;
    /** "rtspenc://" with `rtsp_cipher`, else "rtsp://". */
    std::string url_scheme;
    /** The sequence number of the host's last encrypted RTSP frame. */
    std::uint32_t rtsp_send_counter = 0;
    /**
     * The launching client's address (unmapped text): while the launch is
     * pending, RTSP serves no other address.
     */
    std::string client_address;
    /**
     * Set by the ANNOUNCE that started this launch's streaming session: a
     * launch makes at most one. Only the RTSP handler thread touches it.
     */
    bool has_streaming_session = false;
  };
}  // namespace rtsp_stream
