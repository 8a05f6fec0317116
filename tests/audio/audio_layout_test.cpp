/**
 * @file tests/audio/audio_layout_test.cpp
 * @brief Choosing the Opus stream layout for a client's request.
 */
#include "src/audio/audio.h"

#include <gtest/gtest.h>

namespace {
  // Rows come in pairs, normal quality first: 2 channels take rows 0 and 1, 6 take 2 and 3, 8 take
  // 4 and 5. The last two cases pin the fallback: 4 or 0 channels give row 0, even if high quality
  // was asked.
  TEST(audio_layout, channel_count_and_quality_select_the_row) {
    struct case_t {
      int channels;
      bool high_quality;
      int index;
    };
    for (auto [channels, high_quality, index] : {
           case_t {2, false, 0},
           case_t {2, true, 1},
           case_t {6, false, 2},
           case_t {6, true, 3},
           case_t {8, false, 4},
           case_t {8, true, 5},
           case_t {4, true, 0},
           case_t {0, false, 0},
         }) {
      EXPECT_EQ(audio::layout_index(channels, high_quality), index) << channels << " channels, high quality " << high_quality;
    }
  }

  TEST(audio_layout, every_row_covers_its_channels_with_its_streams) {
    for (const auto &layout : audio::opus_layouts) {
      EXPECT_EQ(layout.sample_rate, 48000);
      // Coupled streams are counted among the streams too, so 4 streams of which 2 are coupled
      // give 4 + 2 = 6 channels.
      EXPECT_EQ(layout.streams + layout.coupled, layout.channels) << "a coupled stream carries two channels";
      for (int channel = 0; channel < layout.channels; ++channel) {
        EXPECT_EQ(layout.mapping[channel], channel);
      }
    }
    EXPECT_EQ(audio::opus_layouts[0].bitrate, 96000);
    EXPECT_EQ(audio::opus_layouts[5].bitrate, 2048000);
  }
}  // namespace
