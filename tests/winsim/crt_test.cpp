/**
 * @file tests/winsim/crt_test.cpp
 * @brief What the substitute adds to the C library as the Windows C runtime
 *        has it: localtime_s.
 */
#include <cerrno>
#include <climits>
#include <ctime>

#include <gtest/gtest.h>

namespace {
  TEST(winsim_localtime_s, gives_the_local_calendar_time) {
    // The moments include the last second of the first UTC day, the largest 32-bit time and one
    // beyond it. The expected fields come from localtime_r, so the test holds in any time zone.
    const time_t moments[] = {0, 86399, 1700000000, 2147483647, 4102444800};
    for (auto moment : moments) {
      SCOPED_TRACE(moment);
      std::tm expected {};
      ASSERT_NE(localtime_r(&moment, &expected), nullptr);
      std::tm calendar {};
      ASSERT_EQ(localtime_s(&calendar, &moment), 0);
      EXPECT_EQ(calendar.tm_year, expected.tm_year);
      EXPECT_EQ(calendar.tm_yday, expected.tm_yday);
      EXPECT_EQ(calendar.tm_hour, expected.tm_hour);
      EXPECT_EQ(calendar.tm_min, expected.tm_min);
      EXPECT_EQ(calendar.tm_sec, expected.tm_sec);
      EXPECT_EQ(calendar.tm_isdst, expected.tm_isdst);
    }
  }

  TEST(winsim_localtime_s, refuses_what_it_cannot_convert_and_marks_the_result) {
    std::tm calendar {};
    const time_t moment = 0;
    EXPECT_EQ(localtime_s(nullptr, &moment), EINVAL);

    EXPECT_EQ(localtime_s(&calendar, nullptr), EINVAL);
    EXPECT_EQ(calendar.tm_year, -1);
    EXPECT_EQ(calendar.tm_mday, -1);

    // Cleared, so that the -1 left by the call before can't pass for a new result.
    calendar = {};
    // So many seconds lead to a year that doesn't fit in the int tm_year.
    const time_t beyond_any_calendar = LLONG_MAX;
    EXPECT_EQ(localtime_s(&calendar, &beyond_any_calendar), EINVAL);
    EXPECT_EQ(calendar.tm_hour, -1);
  }
}  // namespace
