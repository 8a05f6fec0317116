/**
 * @file src/stream/stream_config.h
 * @brief The stream parameters a client negotiates in ANNOUNCE.
 */
#pragma once

#include <optional>

#include "src/audio/audio.h"
#include "src/video/video_capabilities.h"

namespace stream {
  /** Encryption flag bits of DESCRIBE and ANNOUNCE. */
  inline constexpr int ENC_FLAG_CONTROL = 0x01;
  inline constexpr int ENC_FLAG_VIDEO = 0x02;
  inline constexpr int ENC_FLAG_AUDIO = 0x04;

  /** One session's negotiated parameters; passed by value. */
  struct config_t {
    audio::config_t audio;
    video::config_t video;
    /** Video packet size in bytes. */
    int packetSize;
    /** Least parity packets per FEC block. */
    int minRequiredFecPackets;
    /** The client's feature bits ("x-ml-general.featureFlags"). */
    int clientFeatureFlags;
    /** The control protocol type. */
    int useReliableUdp;
    int audioQosTrafficType;
    int videoQosTrafficType;
    /** `ENC_FLAG_*` bits the client turned on. */
    int encryptionEnabled;
    std::optional<int> gcmap;
  };
}  // namespace stream
