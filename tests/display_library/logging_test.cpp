/**
 * @file tests/display_library/logging_test.cpp
 * @brief The display library's logger: level test, callback and default line.
 */
#include "display_library/logging.h"

#include "display_library/detail/log_line.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  using level_e = display_device::Logger::LogLevel;

  /** Whether `line` is a time stamp "[YYYY-MM-DD HH:MM:SS.mmm] " followed by `rest`. */
  bool is_stamped(const std::string &line, const std::string &rest) {
    // A 0 stands for some digit, and the other characters must match as they are. Digits are not
    // checked for range, so a month of 99 would pass.
    const std::string shape = "[0000-00-00 00:00:00.000] ";
    // With the lengths known to be equal, the start position for compare cannot lie past the end
    // of the line, which would throw, and the loop below stays in bounds.
    if (line.size() != shape.size() + rest.size() || line.compare(shape.size(), std::string::npos, rest) != 0) {
      return false;
    }
    for (std::size_t index = 0; index < shape.size(); ++index) {
      const bool digit_expected = shape[index] == '0';
      const bool is_digit = line[index] >= '0' && line[index] <= '9';
      if (digit_expected ? !is_digit : line[index] != shape[index]) {
        return false;
      }
    }
    return true;
  }

  // getline drops the line breaks, and a final one adds no empty entry.
  std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream stream {text};
    for (std::string line; std::getline(stream, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  // The logger is shared by the whole process, so the level or callback of one test would carry
  // over into the next. Both are therefore reset before and after.
  class display_logger_test: public testing::Test {
  protected:
    void SetUp() override {
      // The expected stamps are fixed texts. Pinning the zone to UTC keeps a formatter that uses
      // local time from shifting them on a machine set to another zone.
      setenv("TZ", "UTC0", 1);
      tzset();
      reset_logger();
    }

    void TearDown() override {
      reset_logger();
    }

    static void reset_logger() {
      auto &logger = display_device::Logger::get();
      logger.setLogLevel(level_e::info);
      logger.setCustomCallback({});
    }
  };

  TEST_F(display_logger_test, line_format) {
    struct case_t {
      const char *name;
      level_e level;
      system_clock::time_point time;
      const char *message;
      std::string line;
    };
    const auto day = sys_days {2024y / 3 / 9};
    // Tags are padded to nine characters so that messages line up: INFO: gets four spaces and
    // WARNING: one. Milliseconds are cut off, not rounded: 59 s plus 999999 us gives 59.999 and
    // does not roll over into the next day.
    const case_t cases[] = {
      {"warning", level_e::warning, day + 14h + 5min + 7s + 42ms, "msg", "[2024-03-09 14:05:07.042] WARNING: msg"},
      {"milliseconds 7", level_e::info, day + 7ms, "m", "[2024-03-09 00:00:00.007] INFO:    m"},
      {"milliseconds 999", level_e::info, day + 23h + 59min + 59s + 999999us, "m", "[2024-03-09 23:59:59.999] INFO:    m"},
      {"verbose", level_e::verbose, day, "m", "[2024-03-09 00:00:00.000] VERBOSE: m"},
      {"debug", level_e::debug, day, "m", "[2024-03-09 00:00:00.000] DEBUG:   m"},
      {"error", level_e::error, day, "m", "[2024-03-09 00:00:00.000] ERROR:   m"},
      {"fatal", level_e::fatal, day, "m", "[2024-03-09 00:00:00.000] FATAL:   m"},
      {"no tag above fatal", static_cast<level_e>(6), day, "m", "[2024-03-09 00:00:00.000] m"},
      {"empty message", level_e::info, day, "", "[2024-03-09 00:00:00.000] INFO:    "},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(display_device::detail::formatLogLine(c.level, c.message, c.time), c.line);
    }
  }

  TEST_F(display_logger_test, default_output_honours_minimum_level) {
    testing::internal::CaptureStdout();
    DD_LOG(debug) << "hidden";
    DD_LOG(info) << "shown " << 42 << ' ' << true;
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_stamped(output, "INFO:    shown 42 1\n")) << output;
  }

  TEST_F(display_logger_test, levels_printed_per_minimum) {
    struct case_t {
      level_e minimum;
      std::size_t lines;
    };
    // Levels run from 0 for verbose to 5 for fatal, and those at or above the minimum are printed.
    // Info is 2, so levels 2 to 5 pass and make four lines.
    const case_t cases[] = {{level_e::verbose, 6}, {level_e::info, 4}, {level_e::fatal, 1}};
    for (const auto &c : cases) {
      SCOPED_TRACE(static_cast<int>(c.minimum));
      display_device::Logger::get().setLogLevel(c.minimum);
      testing::internal::CaptureStdout();
      for (int level = 0; level <= 5; ++level) {
        display_device::Logger::get().write(static_cast<level_e>(level), "x");
      }
      EXPECT_EQ(split_lines(testing::internal::GetCapturedStdout()).size(), c.lines);
    }
  }

  TEST_F(display_logger_test, level_above_fatal_printed_without_tag) {
    display_device::Logger::get().setLogLevel(level_e::fatal);
    testing::internal::CaptureStdout();
    // Level 6 is above the minimum of 5, so the message passes the level test although no tag
    // exists for it.
    display_device::Logger::get().write(static_cast<level_e>(6), "beyond");
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_stamped(output, "beyond\n")) << output;
  }

  TEST_F(display_logger_test, empty_writer_still_writes_a_line) {
    // The writer hands over its text when it is destroyed, so its inner scope must close before
    // the captured output is collected.
    testing::internal::CaptureStdout();
    { display_device::LogWriter writer {level_e::error}; }
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_stamped(output, "ERROR:   \n")) << output;
  }

  TEST_F(display_logger_test, disabled_level_builds_no_text) {
    int evaluated = 0;
    const auto count = [&evaluated] {
      return ++evaluated;
    };
    testing::internal::CaptureStdout();
    // The operands after DD_LOG are not evaluated for a disabled level, so count runs once, for
    // the warning. Callers must not put a needed side effect into such an expression.
    DD_LOG(verbose) << count();
    DD_LOG(warning) << count();
    // The text is not needed, but the capture has to be ended because gtest allows one stdout
    // capture at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(evaluated, 1);
  }

  TEST_F(display_logger_test, callback_receives_bare_message_instead_of_stdout) {
    std::vector<std::pair<level_e, std::string>> received;
    auto &logger = display_device::Logger::get();
    logger.setLogLevel(level_e::warning);
    // The lambda refers to a local variable, so it must be gone from the logger before anything is
    // logged after this body ends.
    logger.setCustomCallback([&received](level_e level, const std::string &message) {
      received.emplace_back(level, message);
    });

    testing::internal::CaptureStdout();
    DD_LOG(info) << "below minimum";
    DD_LOG(warning) << "watch " << 1;
    logger.write(level_e::fatal, "line\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const std::vector<std::pair<level_e, std::string>> expected {
      {level_e::warning, "watch 1"},
      {level_e::fatal, "line\n"},
    };
    EXPECT_EQ(received, expected);

    logger.setCustomCallback({});
    testing::internal::CaptureStdout();
    DD_LOG(error) << "back to default";
    const auto output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(is_stamped(output, "ERROR:   back to default\n")) << output;
    EXPECT_EQ(received.size(), 2u);
  }

  TEST_F(display_logger_test, concurrent_writers_produce_whole_lines) {
    constexpr int thread_count = 4;
    constexpr int lines_per_thread = 200;
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int thread_index = 0; thread_index < thread_count; ++thread_index) {
      threads.emplace_back([thread_index] {
        for (int line = 0; line < lines_per_thread; ++line) {
          DD_LOG(info) << "thread " << thread_index << " line " << line << " of a longer message";
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
    const auto lines = split_lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), std::size_t {thread_count * lines_per_thread});
    // Holds the line number awaited from each thread: threads may interleave, but the lines of one
    // thread must come in the order written.
    std::vector<int> next_line(thread_count, 0);
    for (const auto &line : lines) {
      // The stamp takes 26 characters, the padded tag 9 and the word thread with its space 7, so
      // the thread number stands at index 42. It is read as one digit, which limits thread_count
      // to 10. A shorter line gives -1 and fails the next check before the number is used as an
      // index.
      const auto thread_index = line.size() > 42 ? line[42] - '0' : -1;
      ASSERT_TRUE(thread_index >= 0 && thread_index < thread_count) << line;
      const auto expected = "INFO:    thread " + std::to_string(thread_index) + " line " + std::to_string(next_line[thread_index]++) + " of a longer message";
      ASSERT_TRUE(is_stamped(line, expected)) << line;
    }
  }
}  // namespace
