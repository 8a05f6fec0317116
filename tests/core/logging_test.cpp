/**
 * @file tests/core/logging_test.cpp
 * @brief Log lines, the log file's life cycle and the FFmpeg and
 *        display-library bridges, with the line clock fixed.
 */
#include "src/core/logging.h"

#include "display_library/logging.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

namespace {
  using namespace std::chrono;
  using namespace std::chrono_literals;

  // 2026-03-02 14:05:09.042 UTC; the tests run with TZ set to UTC.
  const system_clock::time_point default_time = sys_days {2026y / 3 / 2} + 14h + 5min + 9s + 42ms;
  const std::string default_stamp = "[2026-03-02 14:05:09.042]: ";

  system_clock::time_point fixed_time = default_time;

  system_clock::time_point fixed_clock() {
    return fixed_time;
  }

  std::string read_whole_file(const std::filesystem::path &path) {
    std::ifstream file {path, std::ios::binary};
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

  /** Each test gets its own folder for the log file and a fixed line clock. */
  class logging_test: public testing::Test {
  protected:
    void SetUp() override {
      setenv("TZ", "UTC0", 1);
      tzset();
      fixed_time = default_time;
      logging::set_format_clock(&fixed_clock);

      char folder_template[] = "/tmp/lumivane_logging_test_XXXXXX";
      ASSERT_NE(mkdtemp(folder_template), nullptr);
      folder = folder_template;
      log_path = folder / "lumivane.log";
    }

    void TearDown() override {
      guard.reset();
      logging::set_format_clock(nullptr);
      display_device::Logger::get().setCustomCallback({});
      display_device::Logger::get().setLogLevel(display_device::Logger::LogLevel::info);
      std::filesystem::remove_all(folder);
    }

    void start(int min_log_level) {
      guard = logging::start_logging(min_log_level, log_path.string());
      ASSERT_TRUE(guard);
    }

    std::string logged() {
      logging::flush_all();
      return read_whole_file(log_path);
    }

    std::filesystem::path folder;
    std::filesystem::path log_path;
    std::unique_ptr<logging::log_guard_t> guard;
  };

  TEST_F(logging_test, writes_whole_lines_to_console_and_file) {
    testing::internal::CaptureStdout();
    start(0);
    BOOST_LOG(verbose) << "v";
    BOOST_LOG(debug) << "d " << 1;
    BOOST_LOG(info) << "Value [" << 42 << ']';
    BOOST_LOG(warning) << "ends with a line feed\n";
    BOOST_LOG(error) << "";
    BOOST_LOG(fatal) << "f";
    const auto file = logged();
    const auto console = testing::internal::GetCapturedStdout();

    const std::string expected =
      default_stamp + "Verbose: v\n" +
      default_stamp + "Debug: d 1\n" +
      default_stamp + "Info: Value [42]\n" +
      default_stamp + "Warning: ends with a line feed\n" +
      default_stamp + "Error: \n" +
      default_stamp + "Fatal: f\n";
    EXPECT_EQ(file, expected);
    EXPECT_EQ(console, expected);
  }

  TEST_F(logging_test, time_stamp_is_local_time_with_three_digit_milliseconds) {
    struct case_t {
      const char *name;
      system_clock::time_point time;
      const char *timezone;
      std::string stamp;
    };
    const case_t cases[] = {
      {"milliseconds padded", sys_days {2024y / 1 / 5} + 3h + 4min + 5s + 7ms, "UTC0", "[2024-01-05 03:04:05.007]: "},
      {"nanoseconds truncated", sys_days {2024y / 12 / 31} + 23h + 59min + 59s + 999999999ns, "UTC0", "[2024-12-31 23:59:59.999]: "},
      {"whole second", sys_days {2000y / 2 / 29}, "UTC0", "[2000-02-29 00:00:00.000]: "},
      {"local zone applied", sys_days {2024y / 6 / 1} + 22h + 30min + 100ms, "XYZ-3", "[2024-06-02 01:30:00.100]: "},
    };
    start(0);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      setenv("TZ", c.timezone, 1);
      tzset();
      fixed_time = c.time;
      BOOST_LOG(info) << c.name;
      EXPECT_EQ(logged(), c.stamp + "Info: " + c.name + "\n");
      guard = logging::start_logging(0, log_path.string());
    }
  }

  TEST_F(logging_test, minimum_level_filters_records_and_always_truncates_the_file) {
    severity_logger_t *const loggers[] = {&verbose, &debug, &info, &warning, &error, &fatal};
    for (int min_log_level = 0; min_log_level <= 6; ++min_log_level) {
      SCOPED_TRACE(min_log_level);
      std::ofstream(log_path) << "line of an earlier run\n";
      start(min_log_level);
      for (auto *logger : loggers) {
        BOOST_LOG(*logger) << "x";
      }
      std::string expected;
      const char *const prefixes[] = {"Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "};
      for (int level = min_log_level; level <= 5; ++level) {
        expected += default_stamp + prefixes[level] + "x\n";
      }
      EXPECT_EQ(logged(), expected);
      EXPECT_TRUE(std::filesystem::exists(log_path));
      guard.reset();
    }
  }

  TEST_F(logging_test, second_start_replaces_sink_and_truncates_file) {
    auto first_guard = logging::start_logging(2, log_path.string());
    BOOST_LOG(info) << "first run";
    EXPECT_EQ(logged(), default_stamp + "Info: first run\n");

    start(2);
    BOOST_LOG(info) << "second run";
    EXPECT_EQ(logged(), default_stamp + "Info: second run\n");

    // The first guard no longer owns the sink: releasing it keeps the second one.
    first_guard.reset();
    BOOST_LOG(info) << "still logging";
    EXPECT_EQ(logged(), default_stamp + "Info: second run\n" + default_stamp + "Info: still logging\n");
  }

  TEST_F(logging_test, records_after_the_guard_is_released_miss_the_file) {
    start(2);
    BOOST_LOG(info) << "kept";
    guard.reset();
    BOOST_LOG(info) << "after removal";
    logging::flush_all();
    EXPECT_EQ(read_whole_file(log_path), default_stamp + "Info: kept\n");
  }

  TEST_F(logging_test, flush_and_remove_without_sink_return_at_once) {
    logging::flush_all();
    logging::remove_sink();
    logging::remove_sink();
    logging::flush_all();
    SUCCEED();
  }

  TEST_F(logging_test, unopenable_log_file_leaves_console_output) {
    log_path = folder / "missing folder" / "lumivane.log";
    testing::internal::CaptureStdout();
    start(2);
    BOOST_LOG(warning) << "console only";
    logging::flush_all();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), default_stamp + "Warning: console only\n");
    EXPECT_FALSE(std::filesystem::exists(log_path));
  }

  TEST_F(logging_test, is_enabled_follows_minimum_level) {
    start(2);
    EXPECT_FALSE(logging::is_enabled(debug));
    EXPECT_TRUE(logging::is_enabled(info));
    EXPECT_TRUE(logging::is_enabled(fatal));
    start(6);
    EXPECT_FALSE(logging::is_enabled(fatal));
    EXPECT_EQ(logged(), "");
  }

  TEST_F(logging_test, ffmpeg_level_set_from_minimum_level) {
    const std::pair<int, int> cases[] = {{-1, AV_LOG_DEBUG}, {0, AV_LOG_DEBUG}, {1, AV_LOG_QUIET}, {2, AV_LOG_QUIET}, {6, AV_LOG_QUIET}};
    for (const auto &[min_log_level, ffmpeg_level] : cases) {
      SCOPED_TRACE(min_log_level);
      start(min_log_level);
      EXPECT_EQ(av_log_get_level(), ffmpeg_level);
    }
  }

  TEST_F(logging_test, ffmpeg_messages_routed_by_level) {
    struct case_t {
      int ffmpeg_level;
      const char *prefix;
    };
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

  TEST_F(logging_test, ffmpeg_verbose_messages_written_as_debug_while_ffmpeg_is_quiet) {
    start(1);
    av_log(nullptr, AV_LOG_VERBOSE, "encoder detail\n");
    av_log(nullptr, AV_LOG_DEBUG, "too detailed\n");
    EXPECT_EQ(logged(), default_stamp + "Debug: encoder detail\n");
  }

  TEST_F(logging_test, ffmpeg_context_prefix_only_at_line_start) {
    struct context_t {
      const AVClass *av_class;
    };
    AVClass probe_class {};
    probe_class.class_name = "probe";
    probe_class.item_name = av_default_item_name;
    probe_class.version = LIBAVUTIL_VERSION_INT;
    context_t context {&probe_class};
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "[probe @ %p] ", static_cast<void *>(&context));

    start(2);
    av_log(nullptr, AV_LOG_INFO, "line start\n");
    av_log(&context, AV_LOG_INFO, "first piece, ");
    av_log(&context, AV_LOG_INFO, "second piece\n");
    av_log(&context, AV_LOG_INFO, "next line\n");
    EXPECT_EQ(logged(),
              default_stamp + "Info: line start\n" +
                default_stamp + "Info: " + prefix + "first piece, \n" +
                default_stamp + "Info: second piece\n" +
                default_stamp + "Info: " + prefix + "next line\n");
  }

  TEST_F(logging_test, long_ffmpeg_message_cut_to_buffer) {
    start(2);
    const std::string long_text(2000, 'a');
    av_log(nullptr, AV_LOG_INFO, "%s\n", long_text.c_str());
    EXPECT_EQ(logged(), default_stamp + "Info: " + std::string(1023, 'a') + "\n");
  }

  TEST_F(logging_test, display_library_minimum_level_clamped) {
    using level_e = display_device::Logger::LogLevel;
    struct case_t {
      int min_log_level;
      level_e lowest_enabled;
    };
    const case_t cases[] = {
      {-5, level_e::verbose},
      {0, level_e::verbose},
      {3, level_e::warning},
      {5, level_e::fatal},
      {6, level_e::fatal},
    };
    auto &display_logger = display_device::Logger::get();
    for (const auto &c : cases) {
      SCOPED_TRACE(c.min_log_level);
      start(c.min_log_level);
      EXPECT_TRUE(display_logger.isLogLevelEnabled(c.lowest_enabled));
      if (c.lowest_enabled != level_e::verbose) {
        EXPECT_FALSE(display_logger.isLogLevelEnabled(static_cast<level_e>(static_cast<int>(c.lowest_enabled) - 1)));
      }
    }
  }

  TEST_F(logging_test, display_library_messages_forwarded_at_same_level) {
    start(0);
    auto &display_logger = display_device::Logger::get();
    for (int level = 0; level <= 6; ++level) {
      display_logger.write(static_cast<display_device::Logger::LogLevel>(level), "display level " + std::to_string(level));
    }
    DD_LOG(warning) << "through the macro";
    EXPECT_EQ(logged(),
              default_stamp + "Verbose: display level 0\n" +
                default_stamp + "Debug: display level 1\n" +
                default_stamp + "Info: display level 2\n" +
                default_stamp + "Warning: display level 3\n" +
                default_stamp + "Error: display level 4\n" +
                default_stamp + "Fatal: display level 5\n" +
                default_stamp + "Warning: through the macro\n");
  }

  TEST_F(logging_test, level_six_silences_display_library_and_ffmpeg) {
    std::ofstream(log_path) << "line of an earlier run\n";
    start(6);
    DD_LOG(fatal) << "display fatal";
    av_log(nullptr, AV_LOG_PANIC, "ffmpeg panic\n");
    BOOST_LOG(fatal) << "host fatal";
    EXPECT_EQ(logged(), "");
  }

  TEST(logging, in_brackets_encloses_text) {
    EXPECT_EQ(logging::in_brackets(""), "[]");
    EXPECT_EQ(logging::in_brackets("h264_nvenc"), "[h264_nvenc]");
    EXPECT_EQ(logging::in_brackets(std::string("a]b")), "[a]b]");
    EXPECT_EQ(logging::in_brackets(L"Speakers"), L"[Speakers]");
  }

  TEST(logging, print_usage_text) {
    testing::internal::CaptureStdout();
    logging::print_usage("lumivane");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Usage: lumivane [options] [/path/to/configuration_file] [--cmd]\n"
              "    Any configurable option can be overwritten with: \"name=value\"\n"
              "\n"
              "    Note: The configuration will be created if it doesn't exist.\n"
              "\n"
              "    --help                    | print help\n"
              "    --creds username password | set user credentials for the Web manager\n"
              "    --version                 | print the version of lumivane\n"
              "\n"
              "    flags\n"
              "        -0 | Read PIN from stdin\n"
              "        -1 | Do not load previously saved state and do retain any state after shutdown\n"
              "           | Effectively starting as if for the first time without overwriting any pairings with your devices\n"
              "        -2 | Force replacement of headers in video stream\n"
              "        -p | Enable/Disable UPnP\n"
              "\n");
  }
}  // namespace
