/**
 * @file tests/stream/rtsp_commands_test.cpp
 * @brief What DESCRIBE and SETUP answer, and how ANNOUNCE reads a client's
 *        stream parameters, as plain functions.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/platform/input.h"
#include "src/stream/rtsp_commands.h"
#include "src/video/video_capabilities.h"
#include "tests/support/rtsp_client.h"

namespace {
  using overrides_t = std::vector<std::pair<std::string, std::string>>;

  /** Probe results and FEC share put back after each test. */
  class rtsp_commands: public ::testing::Test {
  protected:
    // The functions under test read these process-wide globals, so a codec mode or FEC share left
    // over from one table would change the payloads, statuses and bitrates that later tests
    // expect. The 14988 kbit/s in announce_reads_what_clients_send, for one, holds only at a FEC
    // share of 20.
    void TearDown() override {
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      video::last_probe_rfi_support = false;
      config::stream.fec_percentage = 20;
    }

    /** ANNOUNCE as a client sends it, with a "Host" option, read for `launch`. */
    rtsp_stream::announce_outcome_t announce(const overrides_t &overrides, int encryption_mode = 0, const std::string &host = "127.0.0.1") {
      // Each pair gives an attribute of the client's usual SDP another value. The tables write
      // "<absent>" as the value for an attribute the client leaves out.
      auto sdp = test_support::rtsp_client_t::announce_sdp(overrides);
      std::string text = "ANNOUNCE rtsp://127.0.0.1:48010/streamid=control/13/0 RTSP/1.0\r\nCSeq: 6\r\nContent-type: application/sdp\r\nContent-length: " + std::to_string(sdp.size()) + "\r\nHost: " + host + "\r\n\r\n" + sdp;
      RTSP_MESSAGE msg {};
      // This is EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value,
      // which does not compile in a function that returns an outcome.
      EXPECT_EQ(0, rtsp_parse_message(&msg, text.data(), static_cast<int>(text.size())));
      auto outcome = rtsp_stream::read_announce(&msg, launch, encryption_mode);
      // Callers look at the outcome after the message's fields are released here, so an outcome
      // has to hold its values itself and must not point into the message.
      rtsp_free_message_fields(&msg);
      return outcome;
    }

    // GoogleTest builds a new fixture for each test, so the launch starts fresh there. Within one
    // test it carries over from one announce() to the next, which is why the tables that change it
    // set it again for every row.
    rtsp_stream::launch_session_t launch;
  };

  // The digits are channels, streams, coupled streams and then one mapping digit per channel.
  // 642012453 reads as 6 channels, 4 streams, 2 coupled and the mapping 0 1 2 4 5 3. Streams and
  // coupled streams add up to the channels: 4 + 2 = 6, and 5 + 3 = 8 in 85301245367. The stereo
  // layout is expected twice.
  const std::string layout_lines =
    "a=fmtp:97 surround-params=21101\n"
    "a=fmtp:97 surround-params=21101\n"
    "a=fmtp:97 surround-params=642012453\n"
    "a=fmtp:97 surround-params=660012345\n"
    "a=fmtp:97 surround-params=85301245367\n"
    "a=fmtp:97 surround-params=88001234567\n";

  // Whole payloads are compared, so the order of the lines and their plain LF ends count as much
  // as their content. A codec line is left out for mode 1 alone: mode 0, where nothing was probed,
  // still announces HEVC and AV1.
  TEST_F(rtsp_commands, describe_announces_encryption_codecs_and_layouts) {
    struct case_t {
      const char *name;
      int encryption_mode;
      int hevc_mode;
      int av1_mode;
      bool rfi;
      std::string surround_params;
      std::string payload;
    };
    // The input features are the platform's own, whatever the scene offers.
    const std::string flags = "a=x-lv-general.featureFlags:" + std::to_string(platf::input_caps()) + "\n";
    // The encryption numbers are bit sets: 1 is control, 2 video and 4 audio. Mode 0 therefore
    // supports control and audio (1 + 4 = 5), modes 1 and 2 add video (7), and only mode 2
    // requests all three. The layout "x" in the last row shows that DESCRIBE prints the launch's
    // text as it stands, without checking it.
    const case_t cases[] = {
      {"mode 0, nothing probed", 0, 0, 0, false, "", flags + "a=x-lv-general.encryptionSupported:5\na=x-lv-general.encryptionRequested:1\nsprop-parameter-sets=AAAAAU\na=rtpmap:98 AV1/90000\n" + layout_lines},
      {"mode 1, H.264 only", 1, 1, 1, false, "", flags + "a=x-lv-general.encryptionSupported:7\na=x-lv-general.encryptionRequested:1\n" + layout_lines},
      {"mode 2, HEVC and RFI", 2, 3, 1, true, "", flags + "a=x-lv-general.encryptionSupported:7\na=x-lv-general.encryptionRequested:7\na=x-nv-video[0].refPicInvalidation:1\nsprop-parameter-sets=AAAAAU\n" + layout_lines},
      {"launch layout printed twice", 0, 1, 2, false, "x", flags + "a=x-lv-general.encryptionSupported:5\na=x-lv-general.encryptionRequested:1\na=rtpmap:98 AV1/90000\na=fmtp:97 surround-params=x\na=fmtp:97 surround-params=x\n" + layout_lines},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      video::active_hevc_mode = c.hevc_mode;
      video::active_av1_mode = c.av1_mode;
      video::last_probe_rfi_support = c.rfi;
      // Assigned in every row, the empty ones included, so that no layout of an earlier row stays
      // in the launch and adds its two lines.
      launch.surround_params = c.surround_params;
      EXPECT_EQ(c.payload, rtsp_stream::describe_payload(launch, c.encryption_mode));
    }
  }

  // The stream's name is what follows "streamid=", up to the next slash or the end of the target.
  // It is matched with its case, so "Video" names no stream, and neither does the empty name in
  // "streamid=/0/0".
  TEST_F(rtsp_commands, setup_names_the_port_of_each_stream) {
    struct case_t {
      const char *target;
      // Counted from the host's base port, so 9 means base port + 9. The server answers a SETUP
      // without a value here with 404.
      std::optional<int> offset;
    };
    const case_t cases[] = {
      {"rtsp://h:48010/streamid=audio/0/0", 11},
      {"rtsp://h:48010/streamid=video/0/0", 9},
      {"streamid=control/13/0", 10},
      {"streamid=video", 9},
      {"streamid=Video/0/0", std::nullopt},
      {"rtsp://h:48010/", std::nullopt},
      {"", std::nullopt},
      {"streamid=/0/0", std::nullopt},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.target);
      EXPECT_EQ(c.offset, rtsp_stream::setup_port_offset(c.target));
    }
  }

  TEST_F(rtsp_commands, announce_reads_what_clients_send) {
    auto outcome = announce({});
    // ASSERT stops the test here, because the fields of a refused ANNOUNCE's config would say
    // nothing about what the client sent.
    ASSERT_EQ(200, outcome.status);
    const auto &config = outcome.config;
    EXPECT_EQ(1920, config.video.width);
    EXPECT_EQ(1080, config.video.height);
    EXPECT_EQ(60, config.video.framerate);
    EXPECT_EQ(6000, config.video.framerateX100);
    // Worked through: 20000 less the FEC share of 20 percent is 16000, less 512 for audio is
    // 15488, less 500 for other traffic is 14988.
    EXPECT_EQ(14988, config.video.bitrate);  // high-quality stereo takes 512 kbit/s
    EXPECT_EQ(1392, config.packetSize);
    EXPECT_EQ(2, config.minRequiredFecPackets);
    EXPECT_EQ(13, config.useReliableUdp);
    EXPECT_EQ(3, config.clientFeatureFlags);
    // Bit 0x20 of 167 asks for encrypted audio; nothing else was turned on.
    EXPECT_EQ(stream::ENC_FLAG_AUDIO, config.encryptionEnabled);
    EXPECT_EQ(2, config.audio.numChannels);
    EXPECT_EQ(3, config.audio.channelMask);
    EXPECT_EQ(5, config.audio.packetDuration);
    // The client named no any-address as host: high-quality stereo.
    EXPECT_EQ(audio::FLAG_HIGH_QUALITY, config.audio.flags);
    // Clients that send no "x-lv-*" attributes get 4:2:0 without intra refresh.
    EXPECT_EQ(0, config.video.chromaSamplingType);
    EXPECT_EQ(0, config.video.enableIntraRefresh);
    EXPECT_FALSE(config.gcmap);
  }

  // The configured rate covers the whole connection, so the video gets what is left after FEC,
  // audio and a last deduction. Without a configured rate, or with 0, the client's maximum bitrate
  // is taken unchanged.
  TEST_F(rtsp_commands, announce_adjusts_the_configured_bitrate) {
    struct case_t {
      const char *configured;
      int fec_percentage;
      int bitrate;
    };
    // Row one: 20000 less 20 percent is 16000, less 2 x 96 for audio is 15808, less 500 is 15308.
    // Row two: 4000 becomes 3200, then 3008, and the last step takes a tenth, 300, instead of 500,
    // which leaves 2708. At a FEC share of 100 no FEC part is taken off: 20000 - 192 - 500 =
    // 19308.
    const case_t cases[] = {
      {"20000", 20, 15308},
      {"4000", 20, 2708},
      {"20000", 100, 19308},
      {"0", 20, 20000},
      {"<absent>", 20, 20000},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string {c.configured} + " at FEC " + std::to_string(c.fec_percentage));
      config::stream.fec_percentage = c.fec_percentage;
      // "Host" naming the any-address keeps normal-quality stereo (96 kbit/s per channel).
      auto outcome = announce({{"x-ml-video.configuredBitrateKbps", c.configured}}, 0, "0.0.0.0:48010");
      ASSERT_EQ(200, outcome.status);
      EXPECT_EQ(c.bitrate, outcome.config.video.bitrate);
    }
  }

  // Each row changes one attribute of an announcement that is otherwise accepted, so the status
  // can be put down to that attribute.
  TEST_F(rtsp_commands, announce_refuses_missing_and_out_of_range_numbers) {
    struct case_t {
      const char *name;
      overrides_t overrides;
      int status;
    };
    // Several limits are tried from both sides: 16384 passes and 16385 does not, likewise 1000 and
    // 1001, and 65459 and 65460. Text that is not a plain decimal number has to be refused before
    // its value is judged: summed up digit by digit as decimal_from_view does, "6x" would be 60 +
    // 72 = 132, a frame rate within range. An empty value is accepted for the refresh rate, and an
    // attribute the host does not read may hold anything.
    const case_t cases[] = {
      {"maxFPS missing", {{"x-nv-video[0].maxFPS", "<absent>"}}, 400},
      {"packetSize missing", {{"x-nv-video[0].packetSize", "<absent>"}}, 400},
      {"reference frames missing", {{"x-nv-video[0].maxNumReferenceFrames", "<absent>"}}, 400},
      {"width 0", {{"x-nv-video[0].clientViewportWd", "0"}}, 400},
      {"width 16384", {{"x-nv-video[0].clientViewportWd", "16384"}}, 200},
      {"height 16385", {{"x-nv-video[0].clientViewportHt", "16385"}}, 400},
      {"frame rate 1000", {{"x-nv-video[0].maxFPS", "1000"}}, 200},
      {"frame rate 1001", {{"x-nv-video[0].maxFPS", "1001"}}, 400},
      {"frame rate negative", {{"x-nv-video[0].maxFPS", "-60"}}, 400},
      {"bitrate 2000001", {{"x-nv-vqos[0].bw.maximumBitrateKbps", "2000001"}}, 400},
      {"configured bitrate 2000001", {{"x-ml-video.configuredBitrateKbps", "2000001"}}, 400},
      {"packet size 16", {{"x-nv-video[0].packetSize", "16"}}, 400},
      {"packet size 65459", {{"x-nv-video[0].packetSize", "65459"}}, 200},
      {"packet size 65460", {{"x-nv-video[0].packetSize", "65460"}}, 400},
      {"slices 0", {{"x-nv-video[0].videoEncoderSlicesPerFrame", "0"}}, 400},
      {"slices 256", {{"x-nv-video[0].videoEncoderSlicesPerFrame", "256"}}, 400},
      {"reference frames 17", {{"x-nv-video[0].maxNumReferenceFrames", "17"}}, 400},
      {"FEC minimum 256", {{"x-nv-vqos[0].fec.minRequiredFecPackets", "256"}}, 400},
      {"codec 3", {{"x-nv-vqos[0].bitStreamFormat", "3"}}, 400},
      {"packet duration 0", {{"x-nv-aqos.packetDuration", "0"}}, 400},
      {"packet duration 101", {{"x-nv-aqos.packetDuration", "101"}}, 400},
      {"channels 9", {{"x-nv-audio.surround.numChannels", "9"}}, 400},
      {"width wrapping to 1920 in 32 bits", {{"x-nv-video[0].clientViewportWd", "4294969216"}}, 400},
      {"width 2^64 + 1920, wrapping to 1920 in 64 bits", {{"x-nv-video[0].clientViewportWd", "18446744073709553536"}}, 400},
      {"digits that are not digits", {{"x-nv-video[0].maxFPS", "6x"}}, 400},
      {"width in exponent notation", {{"x-nv-video[0].clientViewportWd", "1e3"}}, 400},
      {"width in letters", {{"x-nv-video[0].clientViewportWd", "abc"}}, 400},
      {"width in hexadecimal", {{"x-nv-video[0].clientViewportWd", "0x780"}}, 400},
      {"width with a plus sign", {{"x-nv-video[0].clientViewportWd", "+1920"}}, 400},
      {"width with a fraction", {{"x-nv-video[0].clientViewportWd", "1920.0"}}, 400},
      {"width with a space inside", {{"x-nv-video[0].clientViewportWd", "19 20"}}, 400},
      {"a lone minus sign", {{"x-nv-video[0].encoderCscMode", "-"}}, 400},
      {"channel mask in letters", {{"x-nv-audio.surround.channelMask", "abc"}}, 400},
      {"feature flags in exponent notation", {{"x-nv-general.featureFlags", "1e3"}}, 400},
      {"refresh rate in letters", {{"x-nv-video[0].clientRefreshRateX100", "sixty"}}, 400},
      {"negative colour space mode", {{"x-nv-video[0].encoderCscMode", "-1"}}, 200},
      {"empty refresh rate", {{"x-nv-video[0].clientRefreshRateX100", ""}}, 200},
      {"attributes the host does not read", {{"x-nv-vqos[0].bw.flags", "abc"}}, 200},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.status, announce(c.overrides).status);
    }
  }

  // The two refusals differ: 400 for a codec whose mode is 1, and 403 when encryption mode 2 is
  // not met. Mode 2 asks for video and audio, so 6 passes without the control bit while 3 fails
  // for want of audio.
  TEST_F(rtsp_commands, announce_refuses_disabled_codecs_and_unencrypted_clients) {
    struct case_t {
      const char *name;
      int hevc_mode;
      int av1_mode;
      const char *codec;
      int encryption_mode;
      const char *encryption_enabled;
      const char *feature_flags;
      int status;
    };
    // Feature flags 167 are 135 with bit 0x20 added. That bit turns on audio encryption, so an
    // enabled value of 2, video alone, becomes 2 + 4 = 6 and satisfies mode 2.
    const case_t cases[] = {
      {"HEVC disabled", 1, 0, "1", 0, "0", "135", 400},
      {"HEVC 8-bit", 2, 0, "1", 0, "0", "135", 200},
      {"AV1 disabled", 0, 1, "2", 0, "0", "135", 400},
      {"mandatory, control only", 0, 0, "0", 2, "1", "135", 403},
      {"mandatory, control and video", 0, 0, "0", 2, "3", "135", 403},
      {"mandatory, video and audio", 0, 0, "0", 2, "6", "135", 200},
      {"mandatory, all", 0, 0, "0", 2, "7", "135", 200},
      {"mandatory, video with audio from the feature bit", 0, 0, "0", 2, "2", "167", 200},
      {"offered, nothing", 0, 0, "0", 1, "0", "135", 200},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      video::active_hevc_mode = c.hevc_mode;
      video::active_av1_mode = c.av1_mode;
      // All three attributes are sent in every row, so no outcome depends on what the client's
      // usual SDP holds for them.
      auto outcome = announce({{"x-nv-vqos[0].bitStreamFormat", c.codec}, {"x-lv-general.encryptionEnabled", c.encryption_enabled}, {"x-nv-general.featureFlags", c.feature_flags}}, c.encryption_mode);
      EXPECT_EQ(c.status, outcome.status);
    }
  }

  // For stereo the quality comes from the "Host" option and the quality attribute is passed over;
  // for 5.1 it is the other way round. A launch layout that does not fit is dropped without
  // refusing the ANNOUNCE, so the status stays 200 and only the flag is missing.
  TEST_F(rtsp_commands, announce_audio_follows_host_option_and_launch_layout) {
    struct case_t {
      const char *name;
      const char *channels;
      const char *quality;
      std::string host;
      std::string surround_params;
      std::uint32_t flags;
    };
    const auto hq = audio::FLAG_HIGH_QUALITY;
    const auto custom = audio::FLAG_SURROUND_PARAMS;
    // A layout counts if its first digit is the announced channel count, streams and coupled
    // streams add up to it, and exactly that many mapping digits follow, each below it. 642012345
    // fits 6 channels; 642012346 maps to 6, beyond 0 to 5; 652012345 has 5 + 2 = 7.
    const case_t cases[] = {
      {"stereo, any-address host", "2", "1", "0.0.0.0:48010", "", 0},
      {"stereo, named host", "2", "0", "192.168.1.2", "", hq},
      {"stereo, short host", "2", "0", "0.0.0", "", hq},
      {"5.1 keeps its quality attribute", "6", "0", "192.168.1.2", "", 0},
      {"5.1 valid layout", "6", "1", "h", "642012345", hq | custom},
      {"5.1 mapping digit out of range", "6", "1", "h", "642012346", hq},
      {"5.1 layout one short", "6", "1", "h", "64201234", hq},
      {"5.1 layout of 7.1", "6", "1", "h", "85301234567", hq},
      {"5.1 counts that do not add up", "6", "1", "h", "652012345", hq},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      launch.surround_params = c.surround_params;
      auto outcome = announce({{"x-nv-audio.surround.numChannels", c.channels}, {"x-nv-audio.surround.AudioQuality", c.quality}}, 0, c.host);
      ASSERT_EQ(200, outcome.status);
      // The whole set of flags is compared, so a bit that should not be there fails the row too.
      EXPECT_EQ(c.flags, outcome.config.audio.flags);
      if (c.flags & custom) {
        const auto &params = outcome.config.audio.surroundParams;
        EXPECT_EQ(6, params.channels);
        EXPECT_EQ(4, params.streams);
        EXPECT_EQ(2, params.coupled);
        // The last of six mapping entries, so the digits were read through to the end of
        // 642012345.
        EXPECT_EQ(5, params.mapping[5]);
      }
    }

    // The table's last layout is still in the launch. The any-address host below keeps the
    // high-quality flag off, so the two flags from the launch stand alone.
    launch.surround_params.clear();
    launch.host_audio = true;
    launch.continuous_audio = true;
    auto outcome = announce({}, 0, "0.0.0.0");
    EXPECT_EQ(audio::FLAG_HOST_AUDIO | audio::FLAG_CONTINUOUS_AUDIO, outcome.config.audio.flags);
  }

  TEST_F(rtsp_commands, announce_keeps_refresh_rates_near_the_frame_rate) {
    struct case_t {
      const char *refresh;
      int kept;
    };
    // At 60 frames per second the rate in hundredths is 6000. 6060 lies one percent above it and
    // is kept; 6061 is past that and becomes 0, as does 12000.
    const case_t cases[] = {{"5994", 5994}, {"12000", 0}, {"", 0}, {"-5", -5}, {"6060", 6060}, {"6061", 0}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.refresh);
      auto outcome = announce({{"x-nv-video[0].clientRefreshRateX100", c.refresh}});
      ASSERT_EQ(200, outcome.status);
      EXPECT_EQ(c.kept, outcome.config.video.framerateX100);
    }
  }

  TEST_F(rtsp_commands, announce_attribute_lines) {
    // Unlike announce(), this sends the payload as given and no "Host" option, so single line ends
    // and missing attributes can be tried.
    auto read = [this](const std::string &payload) {
      std::string text = "ANNOUNCE x RTSP/1.0\r\nCSeq: 1\r\n\r\n" + payload;
      RTSP_MESSAGE msg {};
      EXPECT_EQ(0, rtsp_parse_message(&msg, text.data(), static_cast<int>(text.size())));
      auto outcome = rtsp_stream::read_announce(&msg, launch, 0);
      rtsp_free_message_fields(&msg);
      return outcome;
    };
    // Everything ANNOUNCE needs except maxFPS. Each read below adds that attribute in some form,
    // so the status tells whether the added line was recognised.
    const std::string required =
      "a=x-nv-audio.surround.numChannels:2\n"
      "a=x-nv-audio.surround.channelMask:3\n"
      "a=x-nv-audio.surround.AudioQuality:0\n"
      "a=x-nv-video[0].packetSize:1024\n"
      "a=x-nv-video[0].clientViewportHt:720\n"
      "a=x-nv-video[0].clientViewportWd:1280\n"
      "a=x-nv-vqos[0].bw.maximumBitrateKbps:5000\n"
      "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\n"
      "a=x-nv-video[0].maxNumReferenceFrames:1\n";

    auto outcome = read(required + "a=x-nv-video[0].maxFPS:60 \r\na=x-nv-video[0].maxFPS:30\r\n\r\n");
    ASSERT_EQ(200, outcome.status);
    EXPECT_EQ(60, outcome.config.video.framerate);  // the first of a name wins, its trailing space removed
    EXPECT_EQ(1024, outcome.config.packetSize);
    EXPECT_EQ(1, outcome.config.useReliableUdp);  // defaults fill what was not sent
    EXPECT_EQ(4, outcome.config.audioQosTrafficType);
    EXPECT_EQ(5, outcome.config.videoQosTrafficType);
    // No configured bitrate was sent, so the maximum of 5000 is used without deductions.
    EXPECT_EQ(5000, outcome.config.video.bitrate);

    // A last line without a line end is no line.
    EXPECT_EQ(400, read(required + "a=x-nv-video[0].maxFPS:60").status);
    // "s=" lines and lines that are not attributes are ignored.
    EXPECT_EQ(400, read(required + "s=x-nv-video[0].maxFPS:60\nx-nv-video[0].maxFPS:60\n").status);
  }
}  // namespace
