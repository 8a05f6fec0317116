/**
 * @file tests/process/app_end_worker_test.cpp
 * @brief An application found ended is ended and undone off the task pool's
 *        worker, so that input keeps reaching the devices while its undo
 *        command runs.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>
#include <winsim/core.h>
#include <winsim/input.h>
#include <winsim/process.h>

#include "src/core/globals.h"
#include "src/input/input.h"
#include "src/process/process.h"
#include "tests/input/packet_builders.h"
#include "tests/support/temp_folder.h"

namespace {
  using namespace std::chrono_literals;

  std::string quoted(const std::string &text) {
    return "\\\"" + text + "\\\"";
  }

  TEST(app_end_worker, input_reaches_the_devices_while_an_undo_command_blocks) {
    winsim::reset_all();
    test_support::temp_folder_t folder;
    const auto gate = folder.path() / "gate";
    ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
    const auto apps = folder.write("apps.json", R"({"env": {}, "apps": [{"name": "Game", "auto-detach": false, "cmd": ")" + quoted(EXIT_AFTER_PROGRAM) + R"( 0 0", "prep-cmd": [{"undo": "/bin/cat )" + quoted(gate.string()) + R"("}]}]})");
    proc::refresh(apps.string());
    const auto id = std::stoi(proc::launcher.get_apps().front().id);

    task_pool.start(1);
    auto input_guard = input::init();
    auto proc_guard = proc::init();
    auto session = input::alloc(std::make_shared<safe::mail_raw_t>());

    ASSERT_EQ(0, proc::launcher.execute(id, {}));
    ASSERT_TRUE(winsim::process::wait_for_exit(winsim::process::creations().back().process_id, 10s));
    EXPECT_EQ(id, proc::launcher.running_app_id());  // queues the check that finds it ended
    const int writer = open(gate.c_str(), O_WRONLY);  // returns once the undo command waits at the gate
    ASSERT_GE(writer, 0);

    input::passthrough(session, test_support::arrival_packet(0, 1));
    // Tasks run in order on the one worker: this one runs after the packet.
    const bool served = task_pool.push([] {}).wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(served) << "input waited for the undo command";
    EXPECT_EQ(1u, winsim::input::vigem_targets().size());
    EXPECT_EQ(id, proc::launcher.running_app_id()) << "published until its undo command has ended";

    close(writer);
    proc_guard.reset();  // waits for the ending under way
    EXPECT_EQ(0, proc::launcher.running_app_id());
    session.reset();
    task_pool.stop();
    task_pool.join();
    input_guard.reset();
    winsim::reset_all();
  }
}  // namespace
