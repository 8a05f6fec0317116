/**
 * @file tests/core/logging_test.cpp
 * @brief Log lines and the log file's life cycle, with the line clock fixed.
 */
#include "src/core/logging.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_file_fixture.h"

namespace {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  using test_support::default_stamp;
  using logging_test = test_support::log_file_test;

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

    // A message that brings its own line feed still gives one line, not an extra blank one, and an
    // empty message still gets its stamp and level.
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
    // The fraction is cut, not rounded: 999999999ns stays at .999 instead of rolling over into
    // 2025. In POSIX notation "XYZ-3" lies three hours east of UTC, so 22:30 on 1 June is stamped
    // 01:30 on 2 June.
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
      // Makes the C library take up the changed TZ variable; setenv alone does not promise that.
      tzset();
      test_support::fixed_log_time = c.time;
      BOOST_LOG(info) << c.name;
      EXPECT_EQ(logged(), c.stamp + "Info: " + c.name + "\n");
      // Restarting empties the file, so the next case can compare the whole content with its
      // single line. The new sink is started before the assignment releases the old guard, which
      // must therefore leave the new sink alone.
      guard = logging::start_logging(0, log_path.string());
    }
  }

  TEST_F(logging_test, minimum_level_filters_records_and_always_truncates_the_file) {
    severity_logger_t *const loggers[] = {&verbose, &debug, &info, &warning, &error, &fatal};
    // Levels run from 0 for verbose to 5 for fatal. The extra value 6 lies above them all and
    // turns every record off.
    for (int min_log_level = 0; min_log_level <= 6; ++min_log_level) {
      SCOPED_TRACE(min_log_level);
      // This line is absent from the expected text at each level, so even a start that lets no
      // record through must empty the file.
      std::ofstream(log_path) << "line of an earlier run\n";
      start(min_log_level);
      for (auto *logger : loggers) {
        BOOST_LOG(*logger) << "x";
      }
      std::string expected;
      const char *const prefixes[] = {"Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "};
      // With a minimum of 4 this expects the Error and Fatal lines; with 6 the loop does not run
      // and the file must be empty but present.
      for (int level = min_log_level; level <= 5; ++level) {
        expected += default_stamp + prefixes[level] + "x\n";
      }
      EXPECT_EQ(logged(), expected);
      EXPECT_TRUE(std::filesystem::exists(log_path));
      // Lets go of the log file before the next round writes to the same path directly.
      guard.reset();
    }
  }

  TEST_F(logging_test, second_start_replaces_sink_and_truncates_file) {
    // Held apart from the fixture's guard so that two guards exist at once and the older one can
    // be released last.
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
    // Releasing the guard detaches the file without clearing it, so the earlier line can still be
    // read back.
    EXPECT_EQ(logged(), default_stamp + "Info: kept\n");
  }

  // The calls only have to return: removing twice and flushing with nothing attached must neither
  // hang nor crash. SUCCEED() adds no check of its own.
  TEST_F(logging_test, flush_and_remove_without_sink_return_at_once) {
    logging::flush_all();
    logging::remove_sink();
    logging::remove_sink();
    logging::flush_all();
    SUCCEED();
  }

  TEST_F(logging_test, unopenable_log_file_leaves_console_output) {
    // The parent folder does not exist and starting the log does not create it, so opening the
    // file fails. That must not throw or silence the console.
    log_path = folder.path() / "missing folder" / "lumivane.log";
    testing::internal::CaptureStdout();
    start(2);
    BOOST_LOG(warning) << "console only";
    // Flushes before the capture is read, so that a record still on its way to the console is not
    // missed.
    logging::flush_all();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), default_stamp + "Warning: console only\n");
    EXPECT_FALSE(std::filesystem::exists(log_path));
  }

  TEST_F(logging_test, is_enabled_follows_minimum_level) {
    start(2);
    EXPECT_FALSE(logging::is_enabled(debug));
    EXPECT_TRUE(logging::is_enabled(info));
    EXPECT_TRUE(logging::is_enabled(fatal));
    // The answer follows the latest start, and 6 shuts out even fatal. Asking writes no record,
    // which is why the file is empty at the end.
    start(6);
    EXPECT_FALSE(logging::is_enabled(fatal));
    EXPECT_EQ(logged(), "");
  }

  TEST(logging, in_brackets_encloses_text) {
    EXPECT_EQ(logging::in_brackets(""), "[]");
    EXPECT_EQ(logging::in_brackets("h264_nvenc"), "[h264_nvenc]");
    // The text is enclosed as it stands: a bracket inside it is not escaped. Wide text gives a
    // wide result.
    EXPECT_EQ(logging::in_brackets(std::string("a]b")), "[a]b]");
    EXPECT_EQ(logging::in_brackets(L"Speakers"), L"[Speakers]");
  }

  TEST(logging, client_text_in_brackets_escapes_and_cuts) {
    // Control characters are escaped so that a line feed in client text cannot begin what looks
    // like a separate log record. The backslash is doubled to tell a real one from an escape,
    // while UTF-8 bytes pass unchanged. Up to 64 bytes are shown whole; of 30000, the first 64 are
    // kept and the other 29936 are counted.
    const struct {
      std::string text;
      std::string expected;
    } cases[] {
      {"0123456789ABCDEF", "[0123456789ABCDEF]"},
      {"", "[]"},
      {"a\n[2026-01-01 00:00:00.000]: Info: forged", "[a\\n[2026-01-01 00:00:00.000]: Info: forged]"},
      {std::string("nul\0end", 7), "[nul\\x00end]"},
      {"\x1b[31mred\r\t\\", "[\\x1b[31mred\\r\\t\\\\]"},
      {"\x7f", "[\\x7f]"},
      {"caf\xc3\xa9", "[caf\xc3\xa9]"},
      {std::string(64, 'x'), "[" + std::string(64, 'x') + "]"},
      {std::string(30000, 'x'), "[" + std::string(64, 'x') + "...(+29936 bytes)]"},
    };
    for (const auto &c : cases) {
      // Reports the length on failure, as one of the texts is 30000 characters long.
      EXPECT_EQ(logging::client_text_in_brackets(c.text), c.expected) << c.text.size();
    }
  }

  TEST(logging, print_usage_text) {
    testing::internal::CaptureStdout();
    logging::print_usage("lumivane");
    // The whole text is compared, so any change to an option or its spacing has to be made here
    // too. The given program name appears in both the usage line and the --version line.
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

