/**
 * @file fuzz/rtsp_message_fuzz.cpp
 * @brief The RTSP message parser, then the ANNOUNCE reader on what it parsed.
 *
 * The input is the text of one RTSP request as a client sends it. A message
 * that parses is written back out and parsed again, and is read as an
 * ANNOUNCE for a launch with a surround layout, under each encryption mode.
 * Checked: written text parses again with the same payload length; an
 * accepted ANNOUNCE has every number within the bounds the host enforces.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/stream/rtsp_commands.h"
#include "src/stream/rtsp_message.h"

namespace {
  void check_written_text_parses(RTSP_MESSAGE &msg) {
    int length = 0;
    char *text = rtsp_serialize_message(&msg, &length);
    fuzz_support::check(text != nullptr, "a parsed message could not be written");
    RTSP_MESSAGE again {};
    const int status = rtsp_parse_message(&again, text, length);
    fuzz_support::check(status == 0, "written text does not parse again");
    fuzz_support::check(again.payload_length == msg.payload_length, "the payload changed its length on the way out and back");
    rtsp_free_message_fields(&again);
    std::free(text);
  }

  void check_announce(RTSP_MESSAGE &msg) {
    rtsp_stream::launch_session_t launch;
    launch.surround_params = "642012345";
    for (int mode = 0; mode <= 2; ++mode) {
      auto outcome = rtsp_stream::read_announce(&msg, launch, mode);
      if (outcome.status != 200) {
        continue;
      }
      const auto &config = outcome.config;
      fuzz_support::check(config.video.width >= 1 && config.video.width <= 16384, "width out of bounds");
      fuzz_support::check(config.video.height >= 1 && config.video.height <= 16384, "height out of bounds");
      fuzz_support::check(config.video.framerate >= 1 && config.video.framerate <= 1000, "frame rate out of bounds");
      fuzz_support::check(config.packetSize >= 17 && config.packetSize <= 65459, "packet size out of bounds");
      fuzz_support::check(config.audio.numChannels >= 1 && config.audio.numChannels <= 8, "channels out of bounds");
      fuzz_support::check(config.audio.packetDuration >= 1 && config.audio.packetDuration <= 100, "packet duration out of bounds");
      fuzz_support::check(config.video.videoFormat >= 0 && config.video.videoFormat <= 2, "codec out of bounds");
    }
  }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool silenced = fuzz_support::silence_logging();
  (void) silenced;
  if (size > 64 * 1024) {
    return 0;
  }
  RTSP_MESSAGE msg {};
  if (rtsp_parse_message(&msg, reinterpret_cast<const char *>(data), static_cast<int>(size)) != 0) {
    return 0;
  }
  check_written_text_parses(msg);
  if (msg.type == TYPE_REQUEST) {
    check_announce(msg);
  }
  rtsp_free_message_fields(&msg);
  return 0;
}
