/**
 * @file tests/test_main.cpp
 * @brief The `main` of every test program: runs the selected tests and
 *        exits with `skipped_exit_code` when some of them skipped and none
 *        failed, so that CTest reports the run as skipped instead of passed.
 */
#include <gtest/gtest.h>

namespace {
  /** The exit code CTest takes for a skipped test (its SKIP_RETURN_CODE, tests/declare_suites.cmake). */
  constexpr int skipped_exit_code = 77;
}  // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return skipped_exit_code;
  }
  return result;
}
