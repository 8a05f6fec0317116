/**
 * @file tests/core/rate_limited_log_test.cpp
 * @brief The rate-limited log line on a manual clock.
 */
#include "src/core/rate_limited_log.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace {
  using namespace std::chrono_literals;

  // Counts matches that do not overlap, because the search resumes behind each one: "aa" occurs
  // twice in "aaaa". The part must not be empty, or the search would stay in place and the loop
  // would never end.
  std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  TEST(rate_limited_log, writes_the_first_at_once_and_then_one_summary_per_interval) {
    test_support::manual_clock_t clock;
    test_support::log_capture_t log;
    logging::rate_limited_log_t refusals {warning, "Refused :: ", 60s, clock.source()};

    refusals.occurred("ok");
    EXPECT_EQ(count_of(log.text(), "Refused :: "), 1u);
    EXPECT_TRUE(log.contains("Warning: Refused :: ok\n"));

    // Within the interval: counted, not written.
    for (int i = 0; i < 99; ++i) {
      // The 99 steps add up to 49.5 seconds, which stays inside the 60 second interval.
      clock.advance(500ms);
      refusals.occurred("ok");
    }
    EXPECT_EQ(count_of(log.text(), "Refused :: "), 1u);

    // The first one after the interval writes the summary of what was held back.
    clock.advance(11s);
    // Now 60.5 seconds have passed since the written line. The summary carries the text of this
    // newest event and counts the 99 before it, but not itself.
    refusals.occurred("self-signed certificate");
    EXPECT_EQ(count_of(log.text(), "Refused :: "), 2u);
    EXPECT_TRUE(log.contains("Warning: Refused :: self-signed certificate (and 99 more within 60 seconds of the previous line)\n")) << log.text();

    // A quiet interval then one more: written at once, with nothing held back.
    clock.advance(61s);
    refusals.occurred("ok");
    EXPECT_EQ(count_of(log.text(), "Refused :: "), 3u);
    // Looks at the end of the log, since the same line was already written at the start and a
    // plain search would find that one.
    EXPECT_TRUE(log.text().ends_with("Warning: Refused :: ok\n")) << log.text();
  }

  TEST(rate_limited_log, the_interval_counts_from_the_last_written_line) {
    struct case_t {
      const char *name;
      std::chrono::nanoseconds after_first;
      bool written;
    };
    // The interval is inclusive: a second event exactly 10 seconds after the first is written, one
    // nanosecond earlier it is held back.
    const case_t cases[] = {
      {"just before the interval", 10s - 1ns, false},
      {"at the interval", 10s, true},
      {"after the interval", 25s, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh clock, log and limiter for each case, so no held-back count carries over into the
      // next one.
      test_support::manual_clock_t clock;
      test_support::log_capture_t log;
      logging::rate_limited_log_t line {info, "Event: ", 10s, clock.source()};
      line.occurred("first");
      clock.advance(c.after_first);
      line.occurred("second");
      EXPECT_EQ(c.written, log.contains("Info: Event: second\n")) << log.text();
    }
  }
}  // namespace
