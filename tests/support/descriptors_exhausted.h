/**
 * @file tests/support/descriptors_exhausted.h
 * @brief Runs the process out of file descriptors for a while, so that a
 *        server's accept fails as it does on a loaded machine.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace test_support {
  /**
   * Takes every file descriptor the process may still open while it lives:
   * lowers the soft limit just above the descriptors in use and fills the
   * rest. Its destruction closes them and puts the limit back.
   */
  class descriptors_exhausted_t {
  public:
    descriptors_exhausted_t() {
      getrlimit(RLIMIT_NOFILE, &saved);
      int highest = 0;
      for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
      }
      rlimit lowered = saved;
      lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
      setrlimit(RLIMIT_NOFILE, &lowered);
      for (int fd = dup(STDIN_FILENO); fd >= 0; fd = dup(STDIN_FILENO)) {
        filler.push_back(fd);
      }
    }

    ~descriptors_exhausted_t() {
      for (int fd : filler) {
        close(fd);
      }
      setrlimit(RLIMIT_NOFILE, &saved);
    }

    descriptors_exhausted_t(const descriptors_exhausted_t &) = delete;
    descriptors_exhausted_t &operator=(const descriptors_exhausted_t &) = delete;

  private:
    rlimit saved {};
    std::vector<int> filler;
  };
}  // namespace test_support
