/**
 * @file tests/gamestream/state_file_lock_test.cpp
 * @brief Two processes rewriting the one client state file at once: the
 *        host pairing clients and another process saving credentials.
 */
#include <filesystem>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/config/config.h"
#include "src/gamestream/client_store.h"
#include "src/gamestream/httpshared.h"
#include "tests/support/temp_folder.h"

namespace {
  namespace pt = boost::property_tree;

  // Also fixes the expected end state: 150 devices, and "user149" as the last saved name.
  constexpr int saves_per_process = 150;

  /// The other process: saves the credentials again and again, then ends.
  [[noreturn]] void save_credentials_repeatedly(const std::string &path) {
    // Failures are counted and reported through the exit code, since a failed check in the child
    // would not reach the parent's test result.
    int failures = 0;
    for (int i = 0; i < saves_per_process; ++i) {
      failures += httpshared::save_credentials(path, "user" + std::to_string(i), "pw") != 0;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }

  TEST(state_file_lock, pairings_and_a_credentials_save_in_another_process_lose_nothing) {
    test_support::temp_folder_t folder;
    const auto path = (folder.path() / "lumivane_state.json").string();
    config::nvhttp.file_state = path;
    config::general.credentials_file = path;
    config::general.flags = 0;
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::named_devices.clear();
      nvhttp::load_client_state();
    }

    // The block above has released the mutex by now; if it were held during the fork, the child's
    // copy would stay locked for good.
    const pid_t saver = ::fork();
    ASSERT_NE(saver, -1);
    if (saver == 0) {
      save_credentials_repeatedly(path);
    }
    int paired = 0;
    for (int i = 0; i < saves_per_process; ++i) {
      // This mutex excludes only threads of this process, as the child has its own copy. Keeping
      // the two processes apart is up to the functions that rewrite the file.
      std::lock_guard lock {nvhttp::client_store_mutex};
      paired += nvhttp::add_paired_client("device " + std::to_string(i), "cert");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "every credentials save succeeded";
    EXPECT_EQ(paired, saves_per_process);

    pt::ptree tree;
    pt::read_json(path, tree);
    // If either process wrote back content it had read before the other's save, a device would be
    // missing here or an older user name would remain below.
    EXPECT_EQ(tree.get_child("root.named_devices").size(), static_cast<std::size_t>(saves_per_process)) << "no pairing lost";
    EXPECT_EQ(tree.get<std::string>("username"), "user" + std::to_string(saves_per_process - 1)) << "no credentials lost";

    std::lock_guard lock {nvhttp::client_store_mutex};
    nvhttp::named_devices.clear();
    nvhttp::client_cert_store.clear();
  }
}  // namespace
