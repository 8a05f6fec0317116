/**
 * @file tests/display/display_logging_test.cpp
 * @brief The display library's messages in the host's log, with the line
 *        clock fixed.
 */
#include "src/display/display_logging.h"

#include <string>

#include <gtest/gtest.h>

#include "display_library/logging.h"
#include "tests/support/log_file_fixture.h"

namespace {
  using test_support::default_stamp;

  // Connects the display library's logger to the log file of the base fixture, so that the tests
  // can compare what was written.
  class display_logging_test: public test_support::log_file_test {
  protected:
    void install_bridges(int min_log_level) override {
      logging::setup_quorvant_logging(min_log_level);
    }

    // The logger is one object for the whole process, so the callback and level would carry over
    // into later tests. Both are put back before the base tears down its own part.
    void TearDown() override {
      display_device::Logger::get().setCustomCallback({});
      display_device::Logger::get().setLogLevel(display_device::Logger::LogLevel::info);
      log_file_test::TearDown();
    }
  };

  TEST_F(display_logging_test, display_library_minimum_level_clamped) {
    using level_e = display_device::Logger::LogLevel;
    struct case_t {
      int min_log_level;
      level_e lowest_enabled;
    };
    // Levels run from verbose at 0 to fatal at 5, so -5 is raised to 0 and 6 is lowered to 5.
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
      // Nothing lies below verbose. For the others the next lower level must be off: with a
      // minimum of 3, warning is on and info at 2 is off.
      if (c.lowest_enabled != level_e::verbose) {
        EXPECT_FALSE(display_logger.isLogLevelEnabled(static_cast<level_e>(static_cast<int>(c.lowest_enabled) - 1)));
      }
    }
  }

  TEST_F(display_logging_test, display_library_messages_forwarded_at_same_level) {
    start(0);
    auto &display_logger = display_device::Logger::get();
    // Runs one step past fatal: the message at 6 has no line in the expected text.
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

  TEST_F(display_logging_test, level_six_keeps_only_fatal_messages_which_the_sink_drops) {
    // The library's own minimum is clamped to fatal, so it still lets this message through and the
    // empty log is the sink's doing.
    start(6);
    DD_LOG(fatal) << "display fatal";
    EXPECT_EQ(logged(), "");
  }
}  // namespace
