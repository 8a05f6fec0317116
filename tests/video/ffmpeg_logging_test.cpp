/**
 * @file tests/video/ffmpeg_logging_test.cpp
 * @brief FFmpeg's messages in the host's log, with the line clock fixed.
 */
#include "src/video/ffmpeg_logging.h"

#include <cstdio>
#include <string>
#include <utility>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "tests/support/log_file_fixture.h"

namespace {
  using test_support::default_stamp;

  // Sends messages through av_log and compares the whole text of the host's log, so a missing,
  // extra or misrouted line fails. Each test calls start() with a minimum level first, then logs,
  // then reads the result with logged(). The override of install_bridges() is what attaches FFmpeg
  // to the log. FFmpeg's level, its callback and its line state are global to the process, which
  // is why the tests set the level through start() instead of assuming one.
  class ffmpeg_logging_test: public test_support::log_file_test {
  protected:
    void install_bridges(int min_log_level) override {
      logging::setup_ffmpeg_logging(min_log_level);
    }
  };

  TEST_F(ffmpeg_logging_test, ffmpeg_level_set_from_minimum_level) {
    // The change lies between 0 and 1: up to 0 FFmpeg is set to its debug level, from 1 on it is
    // quiet.
    const std::pair<int, int> cases[] = {{-1, AV_LOG_DEBUG}, {0, AV_LOG_DEBUG}, {1, AV_LOG_QUIET}, {2, AV_LOG_QUIET}, {6, AV_LOG_QUIET}};
    for (const auto &[min_log_level, ffmpeg_level] : cases) {
      SCOPED_TRACE(min_log_level);
      start(min_log_level);
      EXPECT_EQ(av_log_get_level(), ffmpeg_level);
    }
  }

  TEST_F(ffmpeg_logging_test, ffmpeg_messages_routed_by_level) {
    struct case_t {
      int ffmpeg_level;
      const char *prefix;
    };
    // FFmpeg's levels lie 8 apart with lower ones more severe, and callers may use values between
    // them. The "+ 1" rows test each upper bound: AV_LOG_ERROR is 16 and still an error, 17 is
    // already a warning.
    const case_t cases[] = {
      {AV_LOG_PANIC, "Error: "},
      {AV_LOG_FATAL, "Error: "},
      {AV_LOG_ERROR, "Error: "},
      {AV_LOG_ERROR + 1, "Warning: "},
      {AV_LOG_WARNING, "Warning: "},
      {AV_LOG_WARNING + 1, "Info: "},
      {AV_LOG_INFO, "Info: "},
      {AV_LOG_INFO + 1, "Debug: "},
      {AV_LOG_VERBOSE, "Debug: "},
      {AV_LOG_VERBOSE + 1, "Verbose: "},
      {AV_LOG_DEBUG, "Verbose: "},
      {AV_LOG_TRACE, "Verbose: "},
    };
    start(0);
    std::string expected;
    for (const auto &c : cases) {
      av_log(nullptr, c.ffmpeg_level, "ffmpeg level %d\n", c.ffmpeg_level);
      expected += default_stamp + c.prefix + "ffmpeg level " + std::to_string(c.ffmpeg_level) + "\n";
    }
    EXPECT_EQ(logged(), expected);
  }

  TEST_F(ffmpeg_logging_test, ffmpeg_verbose_messages_written_as_debug_while_ffmpeg_is_quiet) {
    // At minimum 1 FFmpeg's own level is quiet, yet the message arrives: that level is applied by
    // FFmpeg's default callback, not by av_log. The host's minimum then drops the second message,
    // which maps to "Verbose".
    start(1);
    av_log(nullptr, AV_LOG_VERBOSE, "encoder detail\n");
    av_log(nullptr, AV_LOG_DEBUG, "too detailed\n");
    EXPECT_EQ(logged(), default_stamp + "Debug: encoder detail\n");
  }

  TEST_F(ffmpeg_logging_test, ffmpeg_context_prefix_only_at_line_start) {
    // av_log takes any structure whose first member points to an AVClass.
    struct context_t {
      const AVClass *av_class;
    };
    AVClass probe_class {};
    probe_class.class_name = "probe";
    probe_class.item_name = av_default_item_name;
    probe_class.version = LIBAVUTIL_VERSION_INT;
    context_t context {&probe_class};
    char prefix[64];
    // Built at run time, since both the address and the way %p prints it vary.
    std::snprintf(prefix, sizeof(prefix), "[probe @ %p] ", static_cast<void *>(&context));

    start(2);
    av_log(nullptr, AV_LOG_INFO, "line start\n");
    // Has no newline, so the next piece continues FFmpeg's line and gets no prefix, although the
    // host's log writes each piece as its own line. The second piece ends the line, and the prefix
    // returns.
    av_log(&context, AV_LOG_INFO, "first piece, ");
    av_log(&context, AV_LOG_INFO, "second piece\n");
    av_log(&context, AV_LOG_INFO, "next line\n");
    EXPECT_EQ(logged(),
              default_stamp + "Info: line start\n" +
                default_stamp + "Info: " + prefix + "first piece, \n" +
                default_stamp + "Info: second piece\n" +
                default_stamp + "Info: " + prefix + "next line\n");
  }

  TEST_F(ffmpeg_logging_test, long_ffmpeg_message_cut_to_buffer) {
    start(2);
    const std::string long_text(2000, 'a');
    av_log(nullptr, AV_LOG_INFO, "%s\n", long_text.c_str());
    // 1023 characters are a 1024-byte buffer less its terminator. The message's own newline is cut
    // off too; the one expected here ends the log line.
    EXPECT_EQ(logged(), default_stamp + "Info: " + std::string(1023, 'a') + "\n");
  }

  TEST_F(ffmpeg_logging_test, level_six_silences_ffmpeg) {
    start(6);
    // Even the most severe level, which maps to "Error", must leave no line.
    av_log(nullptr, AV_LOG_PANIC, "ffmpeg panic\n");
    EXPECT_EQ(logged(), "");
  }
}  // namespace
