/**
 * @file tests/video/video_parameter_sets_test.cpp
 * @brief The parameter-set rewrites on real libx264 and libx265 first
 *        packets: `old` is the packet's own bytes, `new` carries the fixed
 *        VUI as FFmpeg's own syntax tracer reads it, and the stream with the
 *        replacements applied decodes to the same pictures.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavutil/opt.h>
}

#include "src/video/cbs.h"

namespace {
  // Checks that the rewrites of H.264 and HEVC parameter sets change the colour and timing
  // description of a stream and nothing that decoding depends on. Frames go through a real
  // encoder, the rewrite takes the first packet and returns pairs of old and new bytes, and the
  // new bytes are spliced in. The result is then read twice, by FFmpeg's syntax tracer for single
  // fields and by a decoder for the pictures. Hand-written HEVC headers cover syntax that the
  // encoder leaves out, and cut or foreign input covers the failure side. The encoder context must
  // live until the rewrite has run, since the rewrite takes it as input.
  constexpr int width = 320;
  constexpr int height = 240;

  // The defaults mean that the encoder decides: refs is passed on only above 0, x265_params only
  // when not null, and a bit rate of 0 also leaves the rate limit and buffer at 0.
  struct encoder_settings_t {
    const char *encoder;
    AVPixelFormat pixel_format = AV_PIX_FMT_YUV420P;
    int refs = 0;
    const char *x265_params = nullptr;
    std::int64_t bit_rate = 0;
  };

  /** An open encoder context with full-range Rec. 709 colour; the caller frees it. */
  AVCodecContext *open_encoder(const encoder_settings_t &settings) {
    const AVCodec *codec = avcodec_find_encoder_by_name(settings.encoder);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->time_base = AVRational {1, 60};
    context->framerate = AVRational {60, 1};
    context->pix_fmt = settings.pixel_format;
    if (settings.refs > 0) {
      context->refs = settings.refs;
    }
    // Far longer than the few frames encoded here, so the GOP length never forces a second key
    // frame. No global-header flag is set, so the parameter sets arrive inside the first packet,
    // where the rewrites look for them.
    context->gop_size = 1000;
    context->max_b_frames = 0;
    context->bit_rate = settings.bit_rate;
    context->rc_max_rate = settings.bit_rate;
    // The buffer holds a tenth of a second: 1'000'000 bit/s gives 100'000 bits. The HRD case
    // depends on this, because x265 writes HRD parameters only with a rate limit and a buffer.
    context->rc_buffer_size = static_cast<int>(settings.bit_rate / 10);
    context->color_range = AVCOL_RANGE_JPEG;
    context->color_primaries = AVCOL_PRI_BT709;
    context->color_trc = AVCOL_TRC_BT709;
    context->colorspace = AVCOL_SPC_BT709;
    std::string x265_params = "log-level=error";
    if (settings.x265_params) {
      x265_params += ':';
      x265_params += settings.x265_params;
    }
    // The result is ignored on purpose of sharing this function: libx264 has no such option, so
    // the call fails there and changes nothing.
    av_opt_set(context->priv_data, "x265-params", x265_params.c_str(), 0);
    EXPECT_EQ(0, avcodec_open2(context, codec, nullptr));
    return context;
  }

  /** Frame `index` of a picture whose gradient moves each frame. */
  AVFrame *moving_frame(AVPixelFormat format, int index) {
    AVFrame *frame = av_frame_alloc();
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->pts = index;
    av_frame_get_buffer(frame, 0);
    // Every format other than 8-bit 4:2:0 is treated as three planes of 16-bit samples. A format
    // with another layout would need its own branch here and in decode.
    const bool wide = format != AV_PIX_FMT_YUV420P;
    for (int plane = 0; plane < 3; ++plane) {
      const int rows = plane ? height / 2 : height;
      const int columns = plane ? width / 2 : width;
      for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
          // Luma runs from 16 to 215 and moves by 4 each frame; chroma stays at the neutral 128,
          // so the pictures are grey.
          const int value = plane ? 128 : 16 + (row + column + 4 * index) % 200;
          if (wide) {
            // The row offset is in bytes and is added before the cast; the column then counts
            // 16-bit samples. Times 4 turns an 8-bit level into a 10-bit one: 16 becomes 64 and
            // 128 becomes 512.
            reinterpret_cast<std::uint16_t *>(frame->data[plane] + row * frame->linesize[plane])[column] = static_cast<std::uint16_t>(value * 4);
          } else {
            frame->data[plane][row * frame->linesize[plane] + column] = static_cast<std::uint8_t>(value);
          }
        }
      }
    }
    return frame;
  }

  /** The packets of `count` moving frames; the first carries the parameter sets. */
  std::vector<std::string> encode_packets(AVCodecContext *context, int count) {
    std::vector<std::string> packets;
    AVPacket *packet = av_packet_alloc();
    // Takes packets until the encoder asks for more input or reports its end. The bytes are copied
    // before the unref gives the packet's buffer back.
    const auto drain = [&] {
      while (avcodec_receive_packet(context, packet) == 0) {
        packets.emplace_back(reinterpret_cast<const char *>(packet->data), static_cast<std::size_t>(packet->size));
        av_packet_unref(packet);
      }
    };
    for (int index = 0; index < count; ++index) {
      AVFrame *frame = moving_frame(context->pix_fmt, index);
      avcodec_send_frame(context, frame);
      av_frame_free(&frame);
      drain();
    }
    // A null frame makes the encoder hand out what its look-ahead still holds; with only a few
    // frames that can be everything. The context takes no more frames after this.
    avcodec_send_frame(context, nullptr);
    drain();
    av_packet_free(&packet);
    return packets;
  }

  /** The decoded pictures' planes, with the colour fields of the last picture. */
  struct decoded_t {
    std::vector<std::string> pictures;
    AVColorRange color_range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries color_primaries = AVCOL_PRI_UNSPECIFIED;
  };

  decoded_t decode(const char *decoder, const std::vector<std::string> &packets) {
    decoded_t decoded;
    const AVCodec *codec = avcodec_find_decoder_by_name(decoder);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    avcodec_open2(context, codec, nullptr);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    const auto drain = [&] {
      while (avcodec_receive_frame(context, frame) == 0) {
        std::string planes;
        // Mirrors moving_frame: one byte per sample for 8-bit 4:2:0, two otherwise.
        const int bytes_per_sample = frame->format == AV_PIX_FMT_YUV420P ? 1 : 2;
        for (int plane = 0; plane < 3; ++plane) {
          const int rows = plane ? frame->height / 2 : frame->height;
          // Only the visible part of a row is copied, 320 bytes of luma at 8 bits and 640 at 10.
          // The padding up to linesize has no defined content and would make equal pictures
          // compare unequal.
          const int row_bytes = (plane ? frame->width / 2 : frame->width) * bytes_per_sample;
          for (int row = 0; row < rows; ++row) {
            planes.append(reinterpret_cast<const char *>(frame->data[plane] + row * frame->linesize[plane]), static_cast<std::size_t>(row_bytes));
          }
        }
        decoded.pictures.push_back(std::move(planes));
        decoded.color_range = frame->color_range;
        decoded.color_primaries = frame->color_primaries;
      }
    };
    for (const auto &bytes : packets) {
      // av_new_packet adds the zeroed padding that FFmpeg's bitstream readers may touch beyond the
      // data, which a std::string does not provide.
      av_new_packet(packet, static_cast<int>(bytes.size()));
      std::memcpy(packet->data, bytes.data(), bytes.size());
      avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return decoded;
  }

  // The log callback gets no pointer from its installer, so the target text is passed through this
  // global. It must be set for as long as collect_trace is installed, and two traces cannot run at
  // the same time.
  std::string *trace_text = nullptr;

  // Collects messages of every level, since FFmpeg applies its log level in the default callback
  // and not before it. A message longer than 1023 characters is cut.
  void collect_trace(void *, int, const char *format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof(line), format, arguments);
    *trace_text += line;
  }

  /**
   * @brief The syntax elements of a packet as FFmpeg's trace_headers filter
   *        reads them: every value of each name, in stream order; empty when
   *        the filter refuses the packet.
   */
  std::map<std::string, std::vector<long long>> traced_syntax(AVCodecID codec_id, const std::string &bytes) {
    std::string text;
    trace_text = &text;
    av_log_set_callback(&collect_trace);
    AVBSFContext *filter = nullptr;
    av_bsf_alloc(av_bsf_get_by_name("trace_headers"), &filter);
    // The codec has to be known before av_bsf_init, because the filter picks its header parser
    // from it.
    filter->par_in->codec_id = codec_id;
    av_bsf_init(filter);
    AVPacket *packet = av_packet_alloc();
    av_new_packet(packet, static_cast<int>(bytes.size()));
    std::memcpy(packet->data, bytes.data(), bytes.size());
    bool accepted = av_bsf_send_packet(filter, packet) == 0 && av_bsf_receive_packet(filter, packet) == 0;
    av_packet_free(&packet);
    av_bsf_free(&filter);
    // The default callback comes back before the pointer is cleared; the other way round, a
    // message in between would write through null.
    av_log_set_callback(&av_log_default_callback);
    trace_text = nullptr;

    std::map<std::string, std::vector<long long>> syntax;
    // A packet can pass the filter while the log reports a unit that could not be read, so both
    // signs count as a refusal.
    if (!accepted || text.find("Failed to read") != std::string::npos) {
      return syntax;
    }
    std::istringstream lines {text};
    std::string line;
    while (std::getline(lines, line)) {
      // A traced element ends in its value, with the position, the name and the raw bits before
      // it: "40 video_format 101 = 5" adds 5 under video_format. Lines without the separator, such
      // as unit headings, are skipped.
      const auto equals = line.rfind(" = ");
      if (equals == std::string::npos) {
        continue;
      }
      std::istringstream fields {line};
      std::string position;
      std::string name;
      fields >> position >> name;
      // Values of one name are appended, so a field found in both VPS and SPS gives two entries,
      // in the order of the units.
      syntax[name].push_back(std::stoll(line.substr(equals + 3)));
    }
    return syntax;
  }

  /**
   * @brief The packet without its SEI units. x265's buffering-period SEI
   *        refers to HRD parameters that the rewritten SPS leaves out, so the
   *        tracer would refuse the SEI (decoders skip it).
   */
  std::string without_hevc_sei(const std::string &packet) {
    std::string kept;
    std::size_t start = packet.find(std::string {"\0\0\1", 3});
    while (start != std::string::npos) {
      const auto next = packet.find(std::string {"\0\0\1", 3}, start + 3);
      auto end = next == std::string::npos ? packet.size() : next;
      // Zeros before the next start code belong to that code's four-byte form or are padding, not
      // to this unit. The last unit keeps its end as it is.
      while (next != std::string::npos && end > start + 3 && packet[end - 1] == 0) {
        --end;
      }
      // The type is bits 1 to 6 of the first header byte: 0x4e >> 1 is 39, a prefix SEI, and 40 is
      // a suffix SEI.
      const int type = (static_cast<std::uint8_t>(packet[start + 3]) >> 1) & 0x3f;
      if (type != 39 && type != 40) {
        // Each kept unit gets a four-byte start code, whatever form it had before; the PPS search
        // in a later test relies on that extra zero.
        kept += std::string {"\0", 1};
        kept += packet.substr(start, end - start);
      }
      start = next;
    }
    return kept;
  }

  // Splices the new bytes over the first place where the old ones occur; the lengths may differ.
  // The old side must not be empty, since an empty string is found at position 0 and the new bytes
  // would be inserted there. Callers check this first.
  std::string replaced(std::string packet, const cbs::nal_pair_t &pair) {
    const auto position = packet.find(pair.old);
    EXPECT_NE(std::string::npos, position);
    if (position != std::string::npos) {
      packet.replace(position, pair.old.size(), pair._new);
    }
    return packet;
  }

  /** Checks what the rewritten VUI must hold for a full-range Rec. 709 context. */
  void expect_fixed_colour(const std::map<std::string, std::vector<long long>> &syntax) {
    // One-element vectors also demand that each field occurs exactly once in the packet. A missing
    // field makes at() throw, which fails the test. Value 1 is Rec. 709 in the three colour
    // fields, and video format 5 is "unspecified".
    const std::vector<long long> one {1};
    EXPECT_EQ(one, syntax.at("vui_parameters_present_flag"));
    EXPECT_EQ(std::vector<long long> {5}, syntax.at("video_format"));
    EXPECT_EQ(one, syntax.at("video_full_range_flag"));
    EXPECT_EQ(one, syntax.at("colour_primaries"));
    EXPECT_EQ(one, syntax.at("transfer_characteristics"));
    EXPECT_EQ(one, syntax.at("matrix_coefficients"));
    EXPECT_EQ(one, syntax.at("bitstream_restriction_flag"));
    EXPECT_EQ(one, syntax.at("motion_vectors_over_pic_boundaries_flag"));
  }

  TEST(video_parameter_sets, h264_sps_rewrite_keeps_old_bytes_and_adds_vui) {
    // 0 keeps the encoder's own number of reference frames, 1 forces a single one, so the
    // buffering check below runs with two different settings.
    for (const int refs : {0, 1}) {
      SCOPED_TRACE(refs);
      AVCodecContext *context = open_encoder({"libx264", AV_PIX_FMT_YUV420P, refs});
      auto packets = encode_packets(context, 4);
      ASSERT_FALSE(packets.empty());
      const auto pair = cbs::rewrite_h264_sps(context, packets[0]);
      avcodec_free_context(&context);
      ASSERT_FALSE(pair.old.empty());
      ASSERT_FALSE(pair._new.empty());
      EXPECT_TRUE(cbs::sps_has_vui(pair._new, 0));

      // Decoded before the splice, because packets[0] is overwritten next and the original
      // pictures could no longer be produced.
      const auto original = decode("h264", packets);
      packets[0] = replaced(packets[0], pair);
      const auto syntax = traced_syntax(AV_CODEC_ID_H264, packets[0]);
      ASSERT_FALSE(syntax.empty());
      expect_fixed_colour(syntax);
      EXPECT_EQ(std::vector<long long> {16}, syntax.at("log2_max_mv_length_horizontal"));
      EXPECT_EQ(std::vector<long long> {0}, syntax.at("max_num_reorder_frames"));
      // Together with no reordering, a picture buffer no larger than the reference count lets a
      // decoder output pictures without waiting for more of them.
      EXPECT_EQ(syntax.at("max_num_ref_frames"), syntax.at("max_dec_frame_buffering"));
      if (refs > 0) {
        EXPECT_EQ(std::vector<long long> {refs}, syntax.at("max_num_ref_frames"));
      }
      EXPECT_EQ(std::vector<long long> {0}, syntax.at("timing_info_present_flag"));

      const auto rewritten = decode("h264", packets);
      EXPECT_EQ(original.pictures, rewritten.pictures);
      EXPECT_EQ(AVCOL_RANGE_JPEG, rewritten.color_range);
    }
  }

  TEST(video_parameter_sets, hevc_vps_and_sps_rewrite_on_libx265_streams) {
    struct case_t {
      const char *name;
      encoder_settings_t settings;
    };
    // Each case makes x265 write another optional part of the SPS or VPS in front of or next to
    // the VUI, which the rewrite has to read through to reach the fields behind it.
    const case_t cases[] = {
      {"Main", {"libx265"}},
      {"Main with B-frames (predicted short-term sets)", {"libx265", AV_PIX_FMT_YUV420P, 0, "bframes=4:b-pyramid=1:rc-lookahead=8"}},
      {"Main with scaling lists", {"libx265", AV_PIX_FMT_YUV420P, 0, "scaling-list=default"}},
      {"Main with HRD", {"libx265", AV_PIX_FMT_YUV420P, 0, "hrd=1", 1'000'000}},
      {"Main10", {"libx265", AV_PIX_FMT_YUV420P10LE}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      AVCodecContext *context = open_encoder(c.settings);
      auto packets = encode_packets(context, 4);
      ASSERT_FALSE(packets.empty());
      const auto [vps, sps] = cbs::rewrite_hevc_vps_sps(context, packets[0]);
      avcodec_free_context(&context);
      ASSERT_FALSE(vps.old.empty());
      ASSERT_FALSE(vps._new.empty());
      ASSERT_FALSE(sps.old.empty());
      ASSERT_FALSE(sps._new.empty());
      EXPECT_TRUE(cbs::sps_has_vui(packets[0], 1));

      // The unchanged packet is traced too, because the expected values of the copied fields
      // depend on what x265 wrote.
      const auto before = traced_syntax(AV_CODEC_ID_HEVC, without_hevc_sei(packets[0]));
      ASSERT_FALSE(before.empty());
      const auto original = decode("hevc", packets);
      packets[0] = replaced(replaced(packets[0], vps), sps);
      const auto syntax = traced_syntax(AV_CODEC_ID_HEVC, without_hevc_sei(packets[0]));
      ASSERT_FALSE(syntax.empty());
      expect_fixed_colour(syntax);
      // Two values, one from the profile data of the VPS and one from that of the SPS; flag 4 must
      // be set in both.
      EXPECT_EQ((std::vector<long long> {1, 1}), syntax.at("general_profile_compatibility_flag[4]"));
      EXPECT_EQ(before.at("general_profile_idc"), syntax.at("general_profile_idc"));
      // The new VUI takes its timing from the VPS. When the VPS has none, the VUI must say so too,
      // and the fields in the branch below do not exist in the stream.
      EXPECT_EQ(before.at("vps_timing_info_present_flag"), syntax.at("vui_timing_info_present_flag"));
      if (before.at("vps_timing_info_present_flag")[0]) {
        EXPECT_EQ(before.at("vps_num_units_in_tick"), syntax.at("vui_num_units_in_tick"));
        EXPECT_EQ(before.at("vps_time_scale"), syntax.at("vui_time_scale"));
        EXPECT_EQ(std::vector<long long> {0}, syntax.at("vui_hrd_parameters_present_flag"));
      }
      EXPECT_EQ(std::vector<long long> {15}, syntax.at("log2_max_mv_length_vertical"));
      // Slices choose their reference set by its number in the SPS, so a changed count would break
      // the pictures after the first.
      EXPECT_EQ(before.at("num_short_term_ref_pic_sets"), syntax.at("num_short_term_ref_pic_sets"));

      const auto rewritten = decode("hevc", packets);
      // The count is compared on its own first, so a lost picture shows up as two numbers and not
      // only as a dump of planes.
      EXPECT_EQ(original.pictures.size(), rewritten.pictures.size());
      EXPECT_EQ(original.pictures, rewritten.pictures);
      EXPECT_EQ(AVCOL_RANGE_JPEG, rewritten.color_range);
      EXPECT_EQ(AVCOL_PRI_BT709, rewritten.color_primaries);
    }
  }

  /** Writes syntax elements MSB first, for parameter sets that no encoder here writes. */
  struct syntax_writer_t {
    std::vector<std::uint8_t> bytes;
    // Bits already taken in the last byte, 0 to 7; 0 means that the next bit opens a new byte.
    int used = 0;

    // Appends the low `count` bits of `value`: bits(5, 3) on an empty writer gives the byte 0xa0
    // and leaves used at 3. The count may be 0, which writes nothing, and must not exceed 32.
    syntax_writer_t &bits(std::uint32_t value, int count) {
      for (int index = count - 1; index >= 0; --index) {
        if (used == 0) {
          bytes.push_back(0);
        }
        bytes.back() |= static_cast<std::uint8_t>(((value >> index) & 1) << (7 - used));
        used = (used + 1) % 8;
      }
      return *this;
    }

    // Unsigned Exp-Golomb code: as many zeros as value + 1 has bits after its leading one, then
    // value + 1 itself. For 3 that is 4, binary 100, so length becomes 2 and 00100 is written; 0
    // becomes the single bit 1.
    syntax_writer_t &ue(std::uint32_t value) {
      int length = 0;
      while (((std::uint64_t {value} + 1) >> (length + 1)) != 0) {
        ++length;
      }
      return bits(0, length).bits(value + 1, length + 1);
    }

    // Signed values alternate around zero before the unsigned code is used: 1 becomes 1, -1
    // becomes 2, 2 becomes 3 and 8 becomes 15.
    syntax_writer_t &se(std::int32_t value) {
      return ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : static_cast<std::uint32_t>(-2 * value));
    }

    /** The NAL unit with start code, `header` and emulation prevention. */
    std::string nal(std::uint8_t type) {
      // Closes the payload with a one bit and zeros up to the byte boundary. This changes the
      // writer, so nal() has to be the last call and may be made only once.
      bits(1, 1);
      if (used != 0) {
        bits(0, 8 - used);
      }
      std::string unit {"\0\0\0\1", 4};
      // The HEVC type sits one bit up in the first header byte: 32 gives 0x40 for a VPS and 33
      // gives 0x42 for an SPS. The second byte says layer 0 and the lowest temporal level.
      unit += static_cast<char>(type << 1);
      unit += '\1';
      int zeros = 0;
      for (const auto byte : bytes) {
        // Inside a unit, two zeros followed by a byte of 3 or less could be taken for a start code
        // or an escape, so 00 00 01 is written as 00 00 03 01. The zero count restarts after the
        // inserted byte.
        if (zeros >= 2 && byte <= 3) {
          unit += '\3';
          zeros = 0;
        }
        unit += static_cast<char>(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
      }
      return unit;
    }
  };

  // Used for both VPS and SPS, so the two agree. The first of the 32 compatibility bits is flag 0,
  // so 0x60000000 sets flags 1 and 2 and leaves flag 4 clear, which the rewrite then has to set.
  void main_profile_tier_level(syntax_writer_t &out) {
    out.bits(1, 8);  // profile space 0, tier 0, Main
    out.bits(0x60000000, 32);  // compatible with Main and Main 10
    out.bits(0x9, 4).bits(0, 32).bits(0, 12);  // progressive, frame only
    out.bits(63, 8);  // level 2.1
  }

  void hrd_with_sub_pictures(syntax_writer_t &out) {
    out.bits(1, 1).bits(1, 1);  // NAL and VCL HRD
    out.bits(1, 1).bits(23, 8).bits(4, 5).bits(1, 1).bits(4, 5);  // sub-picture parameters
    out.bits(2, 4).bits(3, 4).bits(5, 4).bits(23, 5).bits(23, 5).bits(23, 5);
    out.bits(0, 1).bits(0, 1).bits(1, 1);  // not fixed rate: low delay, one CPB
    // One round for the NAL and one for the VCL parameters, as both flags above are set. The
    // sub-picture flag makes each entry four values long instead of two, followed by its
    // constant-rate flag.
    for (int hrd = 0; hrd < 2; ++hrd) {
      out.ue(62499).ue(124999).ue(30000).ue(40000).bits(1, 1);
    }
  }

  /** A VPS for the x265 slices with timing and HRD parameters. */
  std::string vps_with_timing() {
    // The result is the same at each call, so the test can build the VPS again and compare it with
    // the old bytes that the rewrite reports.
    syntax_writer_t out;
    out.bits(0, 4).bits(3, 2).bits(0, 6).bits(0, 3).bits(1, 1).bits(0xffff, 16);
    main_profile_tier_level(out);
    out.bits(1, 1).ue(3).ue(0).ue(1);  // sub-layer ordering
    out.bits(0, 6).ue(0);  // one layer set
    // 1001 units at a scale of 60000 is about 59.94 pictures a second.
    out.bits(1, 1).bits(1001, 32).bits(60000, 32).bits(1, 1).ue(1);  // timing, POC proportional
    out.ue(1).ue(0);  // one HRD for layer set 0
    hrd_with_sub_pictures(out);
    out.bits(0, 1);  // vps_extension_flag
    return out.nal(32);
  }

  /**
   * @brief An SPS for x265's 320x240 Main slices that uses what x265 leaves
   *        out: explicit scaling lists, PCM, short-term sets predicted from
   *        each other, long-term pictures, a VUI with every part and HRD,
   *        and a range extension.
   */
  std::string sps_with_whole_syntax() {
    syntax_writer_t out;
    out.bits(0, 4).bits(0, 3).bits(1, 1);
    main_profile_tier_level(out);
    // Picture size, 4:2:0, 8-bit depth and the block sizes below have to fit the slices x265
    // coded. The last value, 4, makes the order count 4 + 4 = 8 bits wide.
    out.ue(0).ue(1).ue(320).ue(240).bits(0, 1).ue(0).ue(0).ue(4);
    out.bits(1, 1).ue(3).ue(0).ue(1);
    out.ue(0).ue(3).ue(0).ue(3).ue(0).ue(0);
    out.bits(1, 1).bits(1, 1);  // explicit scaling lists
    for (int size_id = 0; size_id < 4; ++size_id) {
      // The largest size has only matrices 0 and 3, so the step is 3 there and 1 for the others.
      for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
        if (matrix_id % 2 == 1) {
          out.bits(0, 1).ue(1);  // copied from the previous matrix
          continue;
        }
        out.bits(1, 1);
        // The 16x16 and 32x32 lists carry a separate DC value in front of their coefficients.
        if (size_id > 1) {
          out.se(8);
        }
        // The count is 16 for 4x4 and 64 for 8x8; larger sizes are capped at 64 coded values.
        // After the first, the differences repeat 0, +1, -1, which add up to zero, so the
        // coefficients stay in range.
        for (int coefficient = 0; coefficient < std::min(64, 1 << (4 + (size_id << 1))); ++coefficient) {
          out.se(coefficient == 0 ? 8 : (coefficient % 3) - 1);
        }
      }
    }
    out.bits(0, 1).bits(1, 1);  // no AMP, SAO
    out.bits(1, 1).bits(7, 4).bits(7, 4).ue(0).ue(1).bits(0, 1);  // PCM
    // Three short-term sets follow; the second and third are written as changes to the one before.
    out.ue(3);
    out.ue(2).ue(1).ue(0).bits(1, 1).ue(1).bits(1, 1).ue(0).bits(1, 1);  // {-1, -3, +1}
    // Four flags, for -1, -3, +1 and the set's own picture. Shifted by -1 the first three become
    // -2, -4 and 0; 0 is the current picture and falls out, and the last one is dropped. The set
    // is {-2, -4}.
    out.bits(1, 1).bits(1, 1).ue(0).bits(1, 1).bits(0, 1).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);  // predicted, shifted by -1
    out.bits(1, 1).bits(0, 1).ue(1);  // predicted, shifted by +2
    // Shifted by +2, the entries -2 and -4 give 0 and -2, and the set's own picture gives +2, so
    // the result is {-2, +2}. Entries 0 and 2 are unused by the current picture but stay in the
    // set.
    for (int entry = 0; entry < 3; ++entry) {  // the previous set kept two pictures: three flags
      out.bits(entry % 2, 1);
      if (entry % 2 == 0) {
        out.bits(1, 1);
      }
    }
    // Both picture numbers, 17 and 200, take 8 bits because of the order count width chosen above;
    // changing one needs a change of the other.
    out.bits(1, 1).ue(2).bits(17, 8).bits(1, 1).bits(200, 8).bits(0, 1);  // long-term pictures
    out.bits(1, 1).bits(1, 1);
    out.bits(1, 1);  // VUI
    out.bits(1, 1).bits(255, 8).bits(4, 16).bits(3, 16);  // extended SAR
    out.bits(1, 1).bits(1, 1);
    // Format, range and colour values all differ from those expect_fixed_colour wants, so a VUI
    // left as it was cannot pass.
    out.bits(1, 1).bits(2, 3).bits(0, 1).bits(1, 1).bits(6, 8).bits(6, 8).bits(6, 8);
    out.bits(1, 1).ue(1).ue(1);
    out.bits(0, 3);
    out.bits(1, 1).ue(0).ue(0).ue(0).ue(0);  // default display window
    // Same rate as in the VPS, but not marked proportional to the order count. The VPS marks it,
    // so the test can tell which of the two the rewrite copied.
    out.bits(1, 1).bits(1001, 32).bits(60000, 32).bits(0, 1).bits(1, 1);
    hrd_with_sub_pictures(out);
    out.bits(1, 1).bits(0, 1).bits(1, 1).bits(1, 1).ue(0).ue(2).ue(1).ue(15).ue(15);
    out.bits(1, 1).bits(1, 1).bits(0, 3).bits(0, 4);  // range extension only
    out.bits(0x20, 9);  // its flags, one of them set
    return out.nal(33);
  }

  /**
   * @brief Syntax elements that the rewrite sets (VUI, HRD, the compatibility
   *        flag) or that move with them; with compatibility flag 4 set the
   *        tracer names the reserved constraint bits after the range
   *        extension profiles.
   */
  bool rewritten_by_design(const std::string &name) {
    // The field check skips any name that starts with one of these, so a short or broad prefix
    // here hides more fields from it.
    static const char *const prefixes[] = {
      "aspect_ratio", "sar_", "overscan", "video_", "colour_", "transfer_", "matrix_", "chroma_sample_loc", "chroma_loc",
      "neutral_", "field_seq", "frame_field", "default_display", "def_disp", "vui_", "nal_hrd", "vcl_hrd", "sub_pic",
      "tick_", "du_", "dpb_output", "bit_rate", "cpb_", "initial_cpb", "au_cpb", "fixed_pic", "elemental", "low_delay",
      "cbr_", "bitstream_restriction", "tiles_fixed", "motion_vectors", "restricted_ref", "min_spatial", "max_bytes",
      "max_bits", "log2_max_mv", "general_profile_compatibility_flag[4]", "rbsp_",
      "general_reserved",
    };
    for (const auto *prefix : prefixes) {
      // rfind with position 0 can match only at the start, so this is a starts-with test.
      if (name.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  TEST(video_parameter_sets, hevc_rewrite_keeps_every_field_it_does_not_set) {
    AVCodecContext *context = open_encoder({"libx265"});
    // One frame is enough and keeps the slices independent: a single picture without references
    // does not use the invented reference sets.
    const auto x265_packet = without_hevc_sei(encode_packets(context, 1).at(0));
    // 0x44 >> 1 is 34, the PPS. The length is given because the string begins with zero bytes.
    const auto pps = x265_packet.find(std::string {"\0\0\1\x44\x01", 5});
    ASSERT_NE(std::string::npos, pps);
    // The hand-written sets take the place of x265's VPS and SPS, and all from the PPS on is kept.
    // The step back by one takes in the first zero of its four-byte start code.
    const auto packet = vps_with_timing() + sps_with_whole_syntax() + x265_packet.substr(pps - 1);
    const auto before = traced_syntax(AV_CODEC_ID_HEVC, packet);
    ASSERT_FALSE(before.empty()) << "the synthetic parameter sets must be valid";
    ASSERT_EQ(std::vector<long long> {1}, before.at("vui_hrd_parameters_present_flag"));
    ASSERT_EQ(std::vector<long long> {1}, before.at("sps_range_extension_flag"));
    ASSERT_FALSE(before.at("inter_ref_pic_set_prediction_flag").empty());

    const auto [vps, sps] = cbs::rewrite_hevc_vps_sps(context, packet);
    avcodec_free_context(&context);
    // The old side has to be the whole unit with its start code, byte for byte, or the splice
    // would miss it.
    ASSERT_EQ(vps_with_timing(), vps.old);
    ASSERT_EQ(sps_with_whole_syntax(), sps.old);
    const auto rewritten = replaced(replaced(packet, vps), sps);
    const auto after = traced_syntax(AV_CODEC_ID_HEVC, rewritten);
    ASSERT_FALSE(after.empty());

    for (const auto &[name, values] : before) {
      if (!rewritten_by_design(name)) {
        // A field that has vanished compares with an empty list and fails under its name. Fields
        // that are new after the rewrite are not looked at here.
        EXPECT_EQ(values, after.count(name) ? after.at(name) : std::vector<long long> {}) << name;
      }
    }
    expect_fixed_colour(after);
    EXPECT_EQ((std::vector<long long> {1, 1}), after.at("general_profile_compatibility_flag[4]"));
    EXPECT_EQ(before.at("vps_num_units_in_tick"), after.at("vui_num_units_in_tick"));
    EXPECT_EQ(before.at("vps_time_scale"), after.at("vui_time_scale"));
    // The old VUI said 0 and the VPS says 1, so this value must have come from the VPS.
    EXPECT_EQ(std::vector<long long> {1}, after.at("vui_poc_proportional_to_timing_flag"));
    EXPECT_EQ(before.at("vps_num_ticks_poc_diff_one_minus1"), after.at("vui_num_ticks_poc_diff_one_minus1"));
    EXPECT_EQ(std::vector<long long> {0}, after.at("vui_hrd_parameters_present_flag"));
    // Only the VUI gives up its HRD parameters; those in the VPS stay.
    EXPECT_EQ(before.at("vps_num_hrd_parameters"), after.at("vps_num_hrd_parameters"));

    const auto original_pictures = decode("hevc", {packet});
    const auto rewritten_pictures = decode("hevc", {rewritten});
    EXPECT_EQ(1u, original_pictures.pictures.size());
    // The two decodes are compared with each other and not with the source picture, as the
    // invented scaling lists may alter how the slices are reconstructed.
    EXPECT_EQ(original_pictures.pictures, rewritten_pictures.pictures);
  }

  TEST(video_parameter_sets, truncated_or_foreign_input_gives_empty_results) {
    AVCodecContext *h264 = open_encoder({"libx264"});
    const auto h264_packet = encode_packets(h264, 1).at(0);
    avcodec_free_context(&h264);
    AVCodecContext *hevc = open_encoder({"libx265"});
    const auto hevc_packet = encode_packets(hevc, 1).at(0);
    avcodec_free_context(&hevc);

    // A start code with two bytes of an H.264 SPS, plain text, nothing at all, and a whole packet
    // of the other codec. The loops at the end pick these by index, so their order matters.
    std::vector<std::string> inputs = {std::string {"\0\0\0\1\x67\x64", 6}, std::string {"not a stream"}, std::string {}, h264_packet};
    // Every cut of the VPS and of the SPS, the rest of the packet kept: the reader must stop at the cut, never read past it.
    for (const auto *header : {"\0\0\1\x40\x01", "\0\0\1\x42\x01"}) {
      // The search string begins with zero bytes and needs its explicit length. Adding 3 puts
      // start on the unit's header.
      const auto start = hevc_packet.find(std::string {header, 5}) + 3;
      const auto end = hevc_packet.find(std::string {"\0\0\1", 3}, start);
      ASSERT_NE(std::string::npos, end);
      // The shortest cut keeps just the two header bytes. With start at 4 and end at 28, the
      // lengths run from 6 to 26, one input each.
      for (auto length = start + 2; length + 1 < end; ++length) {
        inputs.push_back(hevc_packet.substr(0, length) + hevc_packet.substr(end - 1));
      }
    }
    for (const auto &input : inputs) {
      // A zeroed context that was never opened, new for each input: the results must be empty
      // because of the input, with no encoder needed.
      AVCodecContext context {};
      const auto [vps, sps] = cbs::rewrite_hevc_vps_sps(&context, input);
      // Damage to either unit empties both pairs, even when the other unit is whole, so a caller
      // never gets half a rewrite.
      EXPECT_TRUE(vps.old.empty() && vps._new.empty() && sps.old.empty() && sps._new.empty()) << input.size();
    }
    for (const auto &input : {inputs[0], inputs[1], inputs[2], h264_packet}) {
      EXPECT_FALSE(cbs::sps_has_vui(input, 1));
    }
    // The counterpart for H.264, with the HEVC packet as the foreign stream.
    for (const auto &input : {inputs[0], inputs[1], inputs[2], hevc_packet}) {
      AVCodecContext context {};
      const auto pair = cbs::rewrite_h264_sps(&context, input);
      EXPECT_TRUE(pair.old.empty());
      EXPECT_TRUE(pair._new.empty());
    }
  }
}  // namespace
