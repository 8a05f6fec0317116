/**
 * @file src/stream/rtsp_announce.cpp
 * @brief ANNOUNCE: the client's stream parameters, their checks, and the
 *        streaming session made from them.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/net/network.h"
#include "src/stream/rtsp_commands.h"
#include "src/stream/rtsp_server.h"

namespace rtsp_stream {
  namespace {
    using attributes_t = std::unordered_map<std::string_view, std::string_view>;

    /** Bounds of the numbers a client sends, checked before any of them is used. */
    struct bound_t {
      // Used as the lookup key in the attribute map. An attribute that is absent there is skipped
      // by the bound check, not refused.
      std::string_view name;
      // Both ends are inclusive: a value equal to low or high passes.
      std::int64_t low;
      std::int64_t high;
    };

    // Two million fits an int with room to spare, so the later narrowing casts of both bitrates
    // keep their value.
    constexpr std::int64_t max_bitrate_kbps = 2'000'000;

    // Rows are checked in this order and the first broken one is named in the log. Later code
    // leans on these limits: maxFPS of at least 1 keeps the refresh rate ratio from dividing by
    // zero, and the bitrate limits keep the arithmetic in adjusted_bitrate within an int.
    constexpr std::array<bound_t, 12> attribute_bounds {{
      {"x-nv-video[0].clientViewportWd", 1, 16384},
      {"x-nv-video[0].clientViewportHt", 1, 16384},
      {"x-nv-video[0].maxFPS", 1, 1000},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", 1, max_bitrate_kbps},
      // 0 means the client configured none.
      {"x-ml-video.configuredBitrateKbps", 0, max_bitrate_kbps},
      // The largest payload that, once encrypted and framed, still fits one UDP datagram.
      {"x-nv-video[0].packetSize", 17, 65459},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", 1, 255},
      {"x-nv-video[0].maxNumReferenceFrames", 0, 16},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", 0, 255},
      {"x-nv-vqos[0].bitStreamFormat", 0, 2},
      {"x-nv-aqos.packetDuration", 1, 100},
      {"x-nv-audio.surround.numChannels", 1, 8},
    }};

    // Serves twice: read_announce fills in what the client left out, and malformed_number takes
    // the names from here and from required_attributes as the list of values to check. A new
    // attribute that is read as a number belongs in one of the two tables; otherwise its text goes
    // unchecked, and a missing one reads as 0.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 15> attribute_defaults {{
      {"x-nv-aqos.packetDuration", "5"},
      {"x-nv-general.useReliableUdp", "1"},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "0"},
      {"x-ml-general.featureFlags", "0"},
      {"x-nv-aqos.qosTrafficType", "4"},
      {"x-nv-vqos[0].qosTrafficType", "5"},
      {"x-lv-general.encryptionEnabled", "0"},
      {"x-nv-general.featureFlags", "135"},
      {"x-nv-video[0].clientRefreshRateX100", "0"},
      {"x-nv-video[0].encoderCscMode", "0"},
      {"x-nv-vqos[0].bitStreamFormat", "0"},
      {"x-nv-video[0].dynamicRangeMode", "0"},
      {"x-lv-video[0].chromaSamplingType", "0"},
      {"x-lv-video[0].intraRefresh", "0"},
      {"x-ml-video.configuredBitrateKbps", "0"},
    }};

    /** The attributes that have no default: without one of them the request is refused. */
    constexpr std::array<std::string_view, 10> required_attributes {
      "x-nv-audio.surround.numChannels",
      "x-nv-audio.surround.channelMask",
      "x-nv-audio.surround.AudioQuality",
      "x-nv-video[0].packetSize",
      "x-nv-video[0].clientViewportHt",
      "x-nv-video[0].clientViewportWd",
      "x-nv-video[0].maxFPS",
      "x-nv-vqos[0].bw.maximumBitrateKbps",
      "x-nv-video[0].videoEncoderSlicesPerFrame",
      "x-nv-video[0].maxNumReferenceFrames",
    };

    /** The "a=name:value" lines of the payload; the first of a name wins. */
    attributes_t read_attributes(std::string_view payload) {
      // Keys and values are views into the payload, so the request must outlive the map.
      attributes_t attributes;
      while (true) {
        // A line counts once a CR or LF closes it; the loop ends when no line end is left.
        auto line_end = payload.find_first_of("\r\n");
        if (line_end == std::string_view::npos) {
          break;
        }
        auto line = payload.substr(0, line_end);
        // Skips a whole run of CR and LF, so "\r\n" and blank lines act as one break. When nothing
        // follows, the payload becomes empty and the next search ends the loop.
        auto next = payload.find_first_not_of("\r\n", line_end);
        payload = next == std::string_view::npos ? std::string_view {} : payload.substr(next);

        // The length test comes first so that the cuts at offset 2 below stay inside the line.
        if (line.size() < 2 || line.starts_with("s=") || !line.starts_with("a=")) {
          continue;
        }
        // The first colon splits the line, so a value may hold further colons.
        // "a=x-nv-video[0].maxFPS:60 " gives the name "x-nv-video[0].maxFPS" and, after the trim
        // below, the value "60".
        auto colon = line.find(':');
        std::string_view name;
        std::string_view value;
        // Without a colon the whole line, "a=" included, becomes the value. For an attribute read
        // as a number this then fails the decimal check instead of passing as 0.
        if (colon == std::string_view::npos) {
          name = line.substr(2);
          value = line;
        } else {
          name = line.substr(2, colon - 2);
          value = line.substr(colon + 1);
        }
        // One trailing space is dropped because the decimal check must consume the whole value; a
        // second space would stay and make the number malformed.
        if (value.ends_with(' ')) {
          value.remove_suffix(1);
        }
        // emplace leaves an existing entry alone, which is what makes the first line of a name
        // win.
        attributes.emplace(name, value);
      }
      return attributes;
    }

    // Does not check the digits itself: decimal_from_view turns other characters into some number
    // too. Values must have passed malformed_number before they get here.
    std::int64_t number_of(std::string_view value) {
      return value.empty() ? 0 : decimal_from_view(value.data(), value.data() + value.size());
    }

    /** Decimal digits with an optional leading minus that fit 64 bits, or an empty value (read as 0). */
    bool is_decimal_number(std::string_view value) {
      // An empty value passes here and still meets the bounds as 0: an empty maxFPS is refused
      // there, since 0 is below its low of 1.
      if (value.empty()) {
        return true;
      }
      std::int64_t number = 0;
      // from_chars stops at the first character that does not belong, so the end must be compared
      // as well: "1e3" parses as 1 and stops at the 'e'. A leading plus or space is refused, and a
      // number beyond 64 bits comes back as an error.
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      return error == std::errc {} && end == value.data() + value.size();
    }

    /** The first attribute read as a number whose value is written otherwise ("1e3", "abc"), or none. */
    std::optional<std::string_view> malformed_number(const attributes_t &attributes) {
      // An absent attribute is not malformed; the check for required names deals with that case.
      auto malformed = [&attributes](std::string_view name) {
        auto found = attributes.find(name);
        return found != attributes.end() && !is_decimal_number(found->second);
      };
      // The two tables together name each attribute that read_announce reads, so after both loops
      // the conversions there work on decimal text or an empty value.
      for (auto name : required_attributes) {
        if (malformed(name)) {
          return name;
        }
      }
      for (const auto &default_value : attribute_defaults) {
        if (malformed(default_value.first)) {
          return default_value.first;
        }
      }
      return std::nullopt;
    }

    /** The first bound an attribute breaks, or none. */
    const bound_t *broken_bound(const attributes_t &attributes) {
      for (const auto &bound : attribute_bounds) {
        auto found = attributes.find(bound.name);
        if (found == attributes.end()) {
          continue;
        }
        auto value = number_of(found->second);
        if (value < bound.low || value > bound.high) {
          // Points into the constant table, so the result stays valid after the return.
          return &bound;
        }
      }
      return nullptr;
    }

    /** Stereo quality follows the "Host" option: a client that names the any-address gets normal quality. */
    void apply_host_option(PRTSP_MESSAGE req, audio::config_t &audio) {
      const char *host = rtsp_find_option(req->options, "Host");
      // For other channel counts, or without a Host option, the flag stays as the AudioQuality
      // attribute set it. For stereo with a Host, the code below overrides that attribute in both
      // directions.
      if (audio.numChannels != 2 || !host) {
        return;
      }
      BOOST_LOG(debug) << "Found Host: " << logging::client_text_in_brackets(host);
      std::string_view text {host};
      if (text.size() < 7 || text.find("0.0.0.0") == std::string_view::npos) {
        audio.flags |= audio::FLAG_HIGH_QUALITY;
      } else {
        audio.flags &= ~audio::FLAG_HIGH_QUALITY;
      }
    }

    /** A launch's own surround layout: channel count, streams, coupled streams, then one mapping digit per channel. */
    void apply_surround_params(const std::string &params, audio::config_t &audio) {
      // Stereo has no layout of its own here. The length test also guarantees that the three count
      // digits read below exist.
      if (audio.numChannels == 2 || params.size() <= 3) {
        return;
      }
      // A character below '0' wraps to a large value, '/' to 255 for example, and so fails the
      // comparisons with the channel count.
      auto digit = [&params](std::size_t i) {
        return static_cast<std::uint8_t>(params[i] - '0');
      };
      const int channels = audio.numChannels;
      // For six channels "642012345" passes: 6 channels, 4 streams plus 2 coupled make 6, and the
      // length is 6 + 3 = 9. The exact length is what lets the loop below read one digit per
      // channel without a further check.
      bool valid = (params[0] == '6' || params[0] == '8') && digit(0) == channels && digit(1) + digit(2) == channels &&
                   params.size() == static_cast<std::size_t>(channels) + 3;
      // Each mapping digit must be below the channel count, 0 to 5 for six channels. The loop does
      // not start when the counts were already wrong.
      for (int channel = 0; valid && channel < channels; ++channel) {
        valid = digit(3 + channel) < channels;
      }
      // The flag goes back on only after the whole text has been accepted. A bad text does not
      // refuse the ANNOUNCE: the session goes on without a layout of its own, and surroundParams
      // stays untouched.
      audio.flags &= ~audio::FLAG_SURROUND_PARAMS;
      if (!valid) {
        return;
      }
      audio.surroundParams.channels = channels;
      audio.surroundParams.streams = digit(1);
      audio.surroundParams.coupled = digit(2);
      for (int channel = 0; channel < channels; ++channel) {
        audio.surroundParams.mapping[channel] = digit(3 + channel);
      }
      audio.flags |= audio::FLAG_SURROUND_PARAMS;
    }

    /** The client's configured bitrate less the FEC share, the audio share and overhead. */
    int adjusted_bitrate(std::int64_t configured_kbps, const audio::config_t &audio) {
      // Worked example with 20 percent FEC and high quality stereo: 20000 / 1.25 = 16000, less 2 x
      // 256 = 512 gives 15488, less 500 gives 14988 Kbps. The quality flag enters the sum, so
      // apply_host_option has to run first.
      BOOST_LOG(debug) << "Client configured bitrate is " << configured_kbps << " Kbps";
      auto bitrate = configured_kbps;
      const int fec_percentage = config::stream.fec_percentage;
      // At 80 percent a fifth of the bitrate remains. Above 80 the step is left out, which also
      // keeps 100 percent from dividing by zero.
      if (fec_percentage <= 80) {
        bitrate = static_cast<std::int64_t>(static_cast<float>(bitrate) / (100.0f / static_cast<float>(100 - fec_percentage)));
      }
      const std::int64_t audio_share = (audio.flags & audio::FLAG_HIGH_QUALITY ? 256 : 96) * std::int64_t {audio.numChannels};
      // Audio takes at most a fifth. With 800 Kbps left and normal quality stereo, the share of
      // 192 is cut to 160, which leaves 640.
      bitrate -= std::min(bitrate / 5, audio_share);
      // Overhead is a tenth up to 4999 and a flat 500 from 5000 on, so the two rules meet without
      // a jump; 640 loses 64 and ends at 576.
      bitrate -= bitrate > 4999 ? 500 : bitrate / 10;
      BOOST_LOG(debug) << "Final adjusted video encoding bitrate is " << bitrate << " Kbps";
      return static_cast<int>(bitrate);
    }

    /** `video.framerateX100` from the client's refresh rate: kept only when within 1% of the frame rate. */
    int usable_refresh_rate(std::int64_t refresh_x100, int framerate) {
      // 0, the default, means no refresh rate was given and is passed on as it is.
      if (refresh_x100 <= 0) {
        return static_cast<int>(refresh_x100);
      }
      // For 60 frames a second, 5994 gives 59.94 / 60 = 0.999 and is kept, while 11988 gives 1.998
      // and becomes 0. The frame rate is at least 1 because the bounds were checked before.
      const double ratio = static_cast<double>(refresh_x100) / 100.0 / framerate;
      return ratio < 0.99 || ratio > 1.01 ? 0 : static_cast<int>(refresh_x100);
    }

    // Covers the statuses that read_announce and start_listed_session return; 400 and any other
    // number take the default text.
    const char *status_text(int status) {
      switch (status) {
        case 200:
          return "OK";
        case 403:
          return "Forbidden";
        case 500:
          return "Internal Server Error";
        case 503:
          return "Service Unavailable";
        default:
          return "BAD REQUEST";
      }
    }
  }  // namespace

  // The outcome starts at 400, so each early return below refuses the request without setting a
  // status; just the encryption refusal sets its own. The order is fixed: add defaults, check
  // presence, check digits, check bounds, and then convert, because each step relies on the ones
  // before it.
  announce_outcome_t read_announce(PRTSP_MESSAGE req, const launch_session_t &launch_session, int encryption_mode) {
    announce_outcome_t outcome;
    auto attributes = read_attributes({req->payload ? req->payload : "", req->payload ? static_cast<std::size_t>(req->payload_length) : 0});
    // Added after the client's own lines, so a default fills gaps and does not replace a value
    // that was sent.
    for (const auto &[name, value] : attribute_defaults) {
      attributes.emplace(name, value);
    }

    // Tests presence alone. contains is used because indexing the map would insert the missing
    // name with an empty value.
    for (auto name : required_attributes) {
      if (!attributes.contains(name)) {
        return outcome;
      }
    }
    // Must come before the bounds, whose conversion accepts any characters.
    if (auto name = malformed_number(attributes)) {
      BOOST_LOG(warning) << "ANNOUNCE: " << *name << " is not a decimal number " << logging::client_text_in_brackets(attributes[*name]);
      return outcome;
    }
    // Comes before the casts to int below, so the attributes in the bounds table are compared as
    // 64-bit values and not after narrowing.
    if (auto bound = broken_bound(attributes)) {
      BOOST_LOG(warning) << "ANNOUNCE: " << bound->name << " out of range " << logging::client_text_in_brackets(attributes[bound->name]);
      return outcome;
    }

    // Indexing inserts an empty value for an unknown name and would read it as 0, so a misspelt
    // name here goes unnoticed.
    auto read = [&attributes](std::string_view name) {
      return number_of(attributes[name]);
    };
    auto &config = outcome.config;
    auto &audio = config.audio;
    auto &video = config.video;
    audio.numChannels = static_cast<int>(read("x-nv-audio.surround.numChannels"));
    audio.channelMask = static_cast<int>(read("x-nv-audio.surround.channelMask"));
    audio.packetDuration = static_cast<int>(read("x-nv-aqos.packetDuration"));
    audio.flags = launch_session.host_audio ? std::uint32_t {audio::FLAG_HOST_AUDIO} : 0u;
    // Provisional for stereo: apply_host_option may still change the flag.
    if (read("x-nv-audio.surround.AudioQuality") != 0) {
      audio.flags |= audio::FLAG_HIGH_QUALITY;
    }
    config.useReliableUdp = static_cast<int>(read("x-nv-general.useReliableUdp"));
    config.packetSize = static_cast<int>(read("x-nv-video[0].packetSize"));
    config.minRequiredFecPackets = static_cast<int>(read("x-nv-vqos[0].fec.minRequiredFecPackets"));
    config.clientFeatureFlags = static_cast<int>(read("x-ml-general.featureFlags"));
    config.audioQosTrafficType = static_cast<int>(read("x-nv-aqos.qosTrafficType"));
    config.videoQosTrafficType = static_cast<int>(read("x-nv-vqos[0].qosTrafficType"));
    config.encryptionEnabled = static_cast<int>(read("x-lv-general.encryptionEnabled"));
    // This bit asks for audio encryption separately from encryptionEnabled, and the two are
    // merged. The default of 135 is 128 + 7, so the bit is clear for a client that sends no flags.
    if (read("x-nv-general.featureFlags") & 0x20) {
      config.encryptionEnabled |= stream::ENC_FLAG_AUDIO;
    }
    video.height = static_cast<int>(read("x-nv-video[0].clientViewportHt"));
    video.width = static_cast<int>(read("x-nv-video[0].clientViewportWd"));
    video.framerate = static_cast<int>(read("x-nv-video[0].maxFPS"));
    // Needs video.framerate from the line above as its divisor.
    video.framerateX100 = usable_refresh_rate(read("x-nv-video[0].clientRefreshRateX100"), video.framerate);
    video.bitrate = static_cast<int>(read("x-nv-vqos[0].bw.maximumBitrateKbps"));
    video.slicesPerFrame = static_cast<int>(read("x-nv-video[0].videoEncoderSlicesPerFrame"));
    video.numRefFrames = static_cast<int>(read("x-nv-video[0].maxNumReferenceFrames"));
    video.encoderCscMode = static_cast<int>(read("x-nv-video[0].encoderCscMode"));
    video.videoFormat = static_cast<int>(read("x-nv-vqos[0].bitStreamFormat"));
    video.dynamicRange = static_cast<int>(read("x-nv-video[0].dynamicRangeMode"));
    video.chromaSamplingType = static_cast<int>(read("x-lv-video[0].chromaSamplingType"));
    video.enableIntraRefresh = static_cast<int>(read("x-lv-video[0].intraRefresh"));

    // Runs once the channel count and AudioQuality are in place, and before adjusted_bitrate,
    // which charges 256 or 96 Kbps per channel according to the flag set here.
    apply_host_option(req, audio);
    apply_surround_params(launch_session.surround_params, audio);
    if (launch_session.continuous_audio) {
      BOOST_LOG(info) << "Client requested continuous audio";
      audio.flags |= audio::FLAG_CONTINUOUS_AUDIO;
    }
    // A configured bitrate replaces the one taken from maximumBitrateKbps above; 0 keeps that one.
    if (auto configured = read("x-ml-video.configuredBitrateKbps")) {
      video.bitrate = adjusted_bitrate(configured, audio);
    }

    // Mode 1 stands for a disabled codec, and describe_payload leaves the codec out in the same
    // case. A client that asks for it anyway gets 400.
    if (video.videoFormat == 1 && video::active_hevc_mode == 1) {
      BOOST_LOG(warning) << "HEVC is disabled, yet the client requested HEVC";
      return outcome;
    }
    if (video.videoFormat == 2 && video::active_av1_mode == 1) {
      BOOST_LOG(warning) << "AV1 is disabled, yet the client requested AV1";
      return outcome;
    }
    const int both_media = stream::ENC_FLAG_VIDEO | stream::ENC_FLAG_AUDIO;
    // Tested after the feature flag bit has been merged in, so audio encryption requested that way
    // counts. Both bits are needed: video alone is refused under mode 2.
    if (encryption_mode == 2 && (config.encryptionEnabled & both_media) != both_media) {
      BOOST_LOG(error) << "Rejecting client that cannot comply with mandatory encryption requirement";
      outcome.status = 403;
      return outcome;
    }
    outcome.status = 200;
    return outcome;
  }

  /**
   * Makes the launch's session, puts it into the server's set and starts it,
   * all under the set's lock: a stop of every session (a cancel) then finds
   * it either not yet there or started, never half-way, and two ANNOUNCEs
   * never both take the last place. A client streams one session at a time:
   * its new session ends its older ones once it has started, so the end of
   * the last running stream (display revert, tuning undone) never runs in
   * between. Beyond `max_live_sessions` of other clients nothing is made.
   * @return 200; 503 (logged, rate-limited) at the cap; 500 (logged) when the
   *         start failed, leaving the set as it was.
   */
  static int start_listed_session(rtsp_server_t &server, const stream::config_t &config, const launch_session_ptr &launch, const std::string &client_address, const boost::asio::ip::address &local) {
    // Held until the return, through the start of the new session and the joins of the old ones,
    // so other users of the set wait that long.
    std::lock_guard lock {server.session_mutex};
    // Taken before the new session is inserted, so the loop at the end cannot stop the session
    // that was just made.
    const auto places = server.taken_places(launch->client_identity);
    if (places.by_others >= max_live_sessions) {
      server.session_cap_log->occurred('[' + client_address + ']');
      return 503;
    }

    auto stream_session = stream::session::alloc(config, launch);
    server.sessions.insert(stream_session);
    BOOST_LOG(info) << "New streaming session started [active sessions: " << server.sessions.size() << ']';
    // On failure the return comes before the loop below, so the client's older sessions keep
    // running.
    if (stream::session::start(*stream_session, client_address, local) != 0) {
      BOOST_LOG(error) << "Failed to start a streaming session";
      server.sessions.erase(stream_session);
      return 500;
    }
    // Stop, join, then erase: a session leaves the set after it has ended, so the set does not
    // lose sight of one that is still running.
    for (const auto &replaced : places.of_the_client) {
      stream::session::stop(*replaced);
      stream::session::join(*replaced);
      server.sessions.erase(replaced);
    }
    return 200;
  }

  // Answers exactly once on each path. The work is split so that read_announce decides without
  // side effects and start_listed_session alone touches the server's set.
  void handle_announce(rtsp_server_t &server, tcp::socket &sock, const launch_session_ptr &session, msg_t &&req) {
    boost::system::error_code ec;
    const auto remote = sock.remote_endpoint(ec).address();
    const auto local = sock.local_endpoint(ec).address();
    const auto sequence = std::to_string(req->sequence_number);
    // Points into the sequence string, which therefore has to live until the last answer is sent.
    OPTION_ITEM cseq {0, const_cast<char *>("CSeq"), const_cast<char *>(sequence.c_str()), nullptr};
    auto answer = [&](int status) {
      respond(sock, *session, &cseq, status, status_text(status), req->sequence_number, {});
    };

    // One launch gives one streaming session. The test comes before any parsing, so a repeated
    // ANNOUNCE cannot replace the running session.
    if (session->has_streaming_session) {
      server.second_announce_log->occurred("launch session [" + std::to_string(session->session_id) + "] already has its streaming session");
      answer(403);
      return;
    }
    auto outcome = read_announce(req.get(), *session, net::encryption_mode_for(remote));
    if (outcome.status != 200) {
      answer(outcome.status);
      return;
    }

    const auto status = start_listed_session(server, outcome.config, session, net::address_text(remote), local);
    // Set on success alone: after a 503, a 500 or a refused request the client may send another
    // ANNOUNCE for the same launch.
    if (status == 200) {
      session->has_streaming_session = true;
    }
    // By now the set's lock is released, so a slow client delays its own connection and not the
    // users of the set.
    answer(status);
  }
}  // namespace rtsp_stream
