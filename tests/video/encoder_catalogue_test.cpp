/**
 * @file tests/video/encoder_catalogue_test.cpp
 * @brief What the encoder catalogue hands an FFmpeg encoder for a stream:
 *        the codec entry its video format selects, and the options its lists
 *        add in their order ("level" of AMD's HEVC encoder, the profiles of
 *        Quick Sync, the software presets).
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/dict.h>
}

#include "src/config/config.h"
#include "src/video/encoder.h"
#include "tests/support/log_capture.h"

namespace {
  // Runs one table of streams through codec_for_format() and apply_codec_options(), and checks
  // which codec entry is chosen and what value one named option gets. For each row the test sets
  // the global software preset, fills a zeroed stream configuration, selects the entry and has the
  // options written into an FFmpeg dictionary, which a unique_ptr with its own deleter frees. The
  // fixture copies config::video beforehand and puts it back afterwards, because the rows change
  // that global and later tests in the same program would see it.
  struct dictionary_deleter_t {
    void operator()(AVDictionary *dictionary) const {
      // av_dict_free wants the address of the pointer and nulls it; here that is only the local
      // copy. unique_ptr does not call the deleter for a null dictionary.
      av_dict_free(&dictionary);
    }
  };

  using dictionary_t = std::unique_ptr<AVDictionary, dictionary_deleter_t>;

  /** The options the entry's lists give the stream on its first opening (no fallback). */
  dictionary_t first_opening_options(const video::config_t &stream, const video::encoder_codec_t &entry) {
    // FFmpeg allocates the dictionary when the first option is set, so this stays null if the
    // lists add nothing. The lookup in the test accepts a null dictionary as an empty one.
    AVDictionary *options = nullptr;
    video::apply_codec_options(&options, stream, entry, false);
    return dictionary_t {options};
  }

  class encoder_catalogue: public testing::Test {
  protected:
    // GoogleTest runs this even when an ASSERT has left the test body early, so the preset of the
    // last row cannot leak into another test.
    void TearDown() override {
      config::video = saved_video;
    }

    // Copied while the fixture object is constructed, thus before the test body changes anything.
    config::video_t saved_video = config::video;
  };

  // Level rows, worked: 3840x2160 is 8,294,400 samples, so 60 fps gives 497,664,000 a second,
  // below the 534,773,760 of level 5.1. 120 fps gives 995,328,000, below the 1,069,547,520 of 5.2,
  // and 144 fps exceeds that, so "auto" stays. 1920x1080 at 240 fps has the same rate as the first
  // and gets 5.1. A picture of 4096x2304 is too large at any rate.
  TEST_F(encoder_catalogue, a_stream_gets_its_codec_entry_and_the_options_of_its_lists) {
    using video::amdvce;
    using video::quicksync;
    using video::software;

    struct case_t {
      const char *name;
      video::encoder_t *encoder;
      // 0 is H.264, 1 HEVC and 2 AV1; other values must fall back to H.264.
      int video_format;
      int width, height, framerate;
      // In the rows 1 means HDR and 4:4:4 respectively, and 0 means SDR and 4:2:0.
      int dynamic_range, chroma_sampling;
      const char *sw_preset;
      /** The FFmpeg encoder of the entry selected; "" for one without. */
      const char *encoder_name;
      // The one option looked up; the row says nothing about others in the dictionary.
      const char *option;
      /** The option's value; none when it is not set at all. */
      const char *value;
      // True when selecting the entry must also log the fallback error.
      bool unknown_format;
    };

    // 4096x2176 is the largest picture of level 5.1 and 5.2 (8,912,896 luma
    // samples); at 60 fps it reaches 5.1's rate exactly, at 120 fps 5.2's.
    const case_t cases[] = {
      {"level: 3840x2160 at 60 fps", &amdvce, 1, 3840, 2160, 60, 0, 0, "", "hevc_amf", "level", "5.1", false},
      {"level: 3840x2160 at 120 fps", &amdvce, 1, 3840, 2160, 120, 0, 0, "", "hevc_amf", "level", "5.2", false},
      {"level: 3840x2160 at 144 fps", &amdvce, 1, 3840, 2160, 144, 0, 0, "", "hevc_amf", "level", "auto", false},
      {"level: 3840x2160 at 300 fps", &amdvce, 1, 3840, 2160, 300, 0, 0, "", "hevc_amf", "level", "auto", false},
      {"level: 4096x2304 at 1 fps, picture too large", &amdvce, 1, 4096, 2304, 1, 0, 0, "", "hevc_amf", "level", "auto", false},
      {"level: 1920x1080 at 240 fps", &amdvce, 1, 1920, 1080, 240, 0, 0, "", "hevc_amf", "level", "5.1", false},
      {"level: 4096x2176 at 60 fps, both bounds of 5.1", &amdvce, 1, 4096, 2176, 60, 0, 0, "", "hevc_amf", "level", "5.1", false},
      {"level: 4096x2176 at 61 fps", &amdvce, 1, 4096, 2176, 61, 0, 0, "", "hevc_amf", "level", "5.2", false},
      {"level: 4096x2176 at 120 fps, the rate bound of 5.2", &amdvce, 1, 4096, 2176, 120, 0, 0, "", "hevc_amf", "level", "5.2", false},
      {"level: 4096x2176 at 121 fps", &amdvce, 1, 4096, 2176, 121, 0, 0, "", "hevc_amf", "level", "auto", false},
      {"level: 4096x2177 at 1 fps, one row too many", &amdvce, 1, 4096, 2177, 1, 0, 0, "", "hevc_amf", "level", "auto", false},
      // 8,912,896,000 samples a second wrap to 322,961,408 in 32 bits, which would read as 5.1.
      {"level: 4096x2176 at 1000 fps, a rate past 32 bits", &amdvce, 1, 4096, 2176, 1000, 0, 0, "", "hevc_amf", "level", "auto", false},
      {"level: only HEVC has it", &amdvce, 0, 3840, 2160, 60, 0, 0, "", "h264_amf", "level", nullptr, false},

      {"profile: Quick Sync HEVC, SDR 4:2:0", &quicksync, 1, 1920, 1080, 60, 0, 0, "", "hevc_qsv", "profile", "1", false},
      {"profile: Quick Sync HEVC, HDR 4:2:0", &quicksync, 1, 1920, 1080, 60, 1, 0, "", "hevc_qsv", "profile", "2", false},
      {"profile: Quick Sync HEVC, SDR 4:4:4", &quicksync, 1, 1920, 1080, 60, 0, 1, "", "hevc_qsv", "profile", "4", false},
      {"profile: Quick Sync HEVC, HDR 4:4:4 replaces the HDR profile", &quicksync, 1, 1920, 1080, 60, 1, 1, "", "hevc_qsv", "profile", "4", false},
      {"profile: Quick Sync AV1, HDR 4:4:4 replaces the HDR profile", &quicksync, 2, 1920, 1080, 60, 1, 1, "", "av1_qsv", "profile", "2", false},
      {"profile: Quick Sync H.264, SDR 4:4:4", &quicksync, 0, 1920, 1080, 60, 0, 1, "", "h264_qsv", "profile", "244", false},
      {"profile: Quick Sync H.264 has none for HDR", &quicksync, 0, 1920, 1080, 60, 1, 0, "", "h264_qsv", "profile", nullptr, false},

      {"preset: libx264 without a software preset", &software, 0, 1920, 1080, 60, 0, 0, "", "libx264", "preset", nullptr, false},
      {"preset: libx265 without a software preset", &software, 1, 1920, 1080, 60, 0, 0, "", "libx265", "preset", nullptr, false},
      {"preset: libx264 with a software preset", &software, 0, 1920, 1080, 60, 0, 0, "fast", "libx264", "preset", "fast", false},
      {"preset: libx265 with a software preset", &software, 1, 1920, 1080, 60, 0, 0, "fast", "libx265", "preset", "fast", false},

      {"format: the software descriptor has no AV1 encoder", &software, 2, 1920, 1080, 60, 0, 0, "", "", "svtav1-params", "keyint=-1:pred-struct=1:force-key-frames=1:mbr=0", false},
      {"format: 3 is unknown and gets H.264", &software, 3, 1920, 1080, 60, 0, 0, "fast", "libx264", "preset", "fast", true},
      {"format: -1 is unknown and gets H.264", &quicksync, -1, 1920, 1080, 60, 0, 1, "", "h264_qsv", "profile", "244", true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Assigned in each row, the empty ones too, so a "fast" from an earlier row does not carry
      // over. It has to precede apply_codec_options().
      config::video.sw_preset = c.sw_preset;
      video::config_t stream {};
      stream.videoFormat = c.video_format;
      stream.width = c.width;
      stream.height = c.height;
      stream.framerate = c.framerate;
      stream.dynamicRange = c.dynamic_range;
      stream.chromaSamplingType = c.chroma_sampling;

      // Made anew for each row and before the selection, so an error logged for an earlier row
      // cannot satisfy this one.
      const test_support::log_capture_t log;
      const auto &entry = c.encoder->codec_for_format(stream);
      EXPECT_EQ(c.encoder_name, entry.name);
      const auto unknown_line = "Error: Unknown video format " + std::to_string(c.video_format) + ", falling back to H.264\n";
      EXPECT_EQ(c.unknown_format, log.contains(unknown_line)) << log.text();
      // The check above only looks for the line with this row's number. This one also catches the
      // message with a different number.
      if (!c.unknown_format) {
        EXPECT_FALSE(log.contains("Unknown video format")) << log.text();
      }

      const auto options = first_opening_options(stream, entry);
      // The entry found belongs to the dictionary, so `options` must outlive `set`.
      const auto *set = av_dict_get(options.get(), c.option, nullptr, 0);
      if (c.value == nullptr) {
        // The message after << is evaluated only when the check fails, that is when `set` is not
        // null, so reading its value there is valid.
        EXPECT_EQ(nullptr, set) << c.option << " = " << set->value;
        continue;
      }
      // ASSERT because the next line dereferences `set`; a failure ends the test and skips the
      // remaining rows.
      ASSERT_NE(nullptr, set) << c.option << " is not set";
      EXPECT_STREQ(c.value, set->value);
    }
  }
}  // namespace
