/**
 * @file src/audio/audio.cpp
 * @brief The Opus stream table.
 */
#include "src/audio/audio.h"

namespace audio {
  namespace {
    constexpr std::uint8_t identity_mapping[8] {0, 1, 2, 3, 4, 5, 6, 7};
  }  // namespace

  // Coupled streams carry two channels each; high quality gives every
  // surround channel a stream of its own.
  const std::array<opus_layout_t, 6> opus_layouts {{
    {48000, 2, 1, 1, identity_mapping, 96000},
    {48000, 2, 1, 1, identity_mapping, 512000},
    {48000, 6, 4, 2, identity_mapping, 256000},
    {48000, 6, 6, 0, identity_mapping, 1536000},
    {48000, 8, 5, 3, identity_mapping, 450000},
    {48000, 8, 8, 0, identity_mapping, 2048000},
  }};

  int layout_index(int channels, bool high_quality) {
    int index;
    switch (channels) {
      case 2:
        index = 0;
        break;
      case 6:
        index = 2;
        break;
      case 8:
        index = 4;
        break;
      default:
        return 0;
    }
    return high_quality ? index + 1 : index;
  }
}  // namespace audio
