/**
 * @file tests/platform/windows/time/local_time_test.cpp
 * @brief The local calendar time of a moment, and none for a moment no
 *        calendar holds.
 */
#include "src/platform/local_time.h"

#include <climits>
#include <ctime>

#include <gtest/gtest.h>

namespace {
  // Checks platf::local_time() field by field against localtime_r(), which uses the same system
  // time zone, and expects an empty optional where the year cannot be held.
  TEST(platform_local_time, gives_the_calendar_of_the_system_time_zone) {
    // 2147483647 is the largest signed 32-bit count; 4102444800 lies beyond it, so narrowing to 32
    // bits would show here.
    const std::time_t moments[] = {0, 86399, 1700000000, 2147483647, 4102444800};
    for (auto moment : moments) {
      SCOPED_TRACE(moment);
      std::tm expected {};
      ASSERT_NE(localtime_r(&moment, &expected), nullptr);
      const auto calendar = platf::local_time(moment);
      ASSERT_TRUE(calendar.has_value());
      EXPECT_EQ(calendar->tm_year, expected.tm_year);
      EXPECT_EQ(calendar->tm_yday, expected.tm_yday);
      EXPECT_EQ(calendar->tm_hour, expected.tm_hour);
      EXPECT_EQ(calendar->tm_min, expected.tm_min);
      EXPECT_EQ(calendar->tm_sec, expected.tm_sec);
    }
  }

  TEST(platform_local_time, gives_none_for_a_moment_beyond_any_calendar) {
    // These seconds span some 292 billion years, more than the int in tm_year can count.
    EXPECT_FALSE(platf::local_time(LLONG_MAX).has_value());
  }
}  // namespace
