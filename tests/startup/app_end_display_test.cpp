/**
 * @file tests/startup/app_end_display_test.cpp
 * @brief Ending a launched application puts the substitute's displays back,
 *        whether it ends by itself or through the web interface's close,
 *        client disable, unpair and unpair-all requests; the display a
 *        client's launch configures stays, whenever the work of an ending
 *        that launch caused runs.
 */
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <winsim/core.h>
#include <winsim/display.h>
#include <winsim/process.h>

#include "display_library/audio_context_interface.h"
#include "src/config/config.h"
#include "src/display/display_device.h"
#include "src/gamestream/client_store.h"
#include "src/gamestream/nvhttp_pairing.h"
#include "src/process/process.h"
#include "src/startup/startup.h"
#include "src/stream/rtsp.h"
#include "tests/display_library/windows/display_scene.h"
#include "tests/support/certificate_batch.h"
#include "tests/support/display_session.h"
#include "tests/support/eventually.h"
#include "tests/support/gamestream_host.h"
#include "tests/support/manual_scheduler_clock.h"
#include "tests/webui/webui_fixture.h"

namespace {
  using namespace std::chrono_literals;
  using Prep = display_device::SingleDisplayConfiguration::DevicePreparation;

  // The Windows device names \\.\DISPLAY1 and \\.\DISPLAY2, with their backslashes escaped, under
  // which the tests look up the two simulated outputs.
  const std::u16string first_display = u"\\\\.\\DISPLAY1";
  const std::u16string second_display = u"\\\\.\\DISPLAY2";

  /** The host's launcher, display configuration and web interface over two substitute displays. */
  class app_end_display: public webui_test::webui_fixture_t {
  protected:
    // The order matters: the scene and the seams have to be in place before display_device::init
    // starts on them, and the hook is set once both the launcher and the display configuration
    // exist, since it carries an ending from the one to the other.
    void SetUp() override {
      webui_fixture_t::SetUp();
      winsim::reset_all();
      display_test::setScene({display_test::output(0), display_test::output(1)});
      // config::video is shared by the whole test program, so it is copied here before the change
      // and put back in TearDown.
      saved_video = config::video;
      // No delay between an ending and the revert, so the displays can return within the five
      // seconds of wait_for.
      config::video.dd_config_revert_delay = 0ms;
      // No clock is handed over, so the waits run in real time. launch_display passes a clock of
      // its own instead.
      display_device::set_glue_seams({[]() { return std::make_shared<display_device::NoopAudioContext>(); }, 1ms, nullptr});
      display_guard = display_device::init(folder.path() / "display_device.state", config::video, test_support::windows_display_backend());
      ASSERT_TRUE(display_guard);
      proc_guard = proc::init();
      proc::launcher.set_app_ended_hook(startup::on_app_ended);
      // The same name and password that post_json sends; the two have to be changed together.
      webui_test::set_credentials("admin", "pw");
      config::general.flags = config::flag::fresh_state;
    }

    // The application is ended while the hook and the display configuration still exist. The hook
    // is then cleared before display_guard goes, so that no later ending calls into a display
    // configuration that has been shut down.
    void TearDown() override {
      proc::launcher.terminate();
      proc_guard.reset();
      proc::launcher.set_app_ended_hook(nullptr);
      display_guard.reset();
      display_device::set_glue_seams({});
      {
        // The braces release the lock before the remaining cleanup runs.
        std::lock_guard lock {nvhttp::client_store_mutex};
        nvhttp::named_devices.clear();
        nvhttp::client_cert_store.clear();
      }
      config::video = saved_video;
      winsim::reset_all();
      webui_fixture_t::TearDown();
    }

    /** Launches the helper that exits after `milliseconds`, as the application. */
    int launch(int milliseconds) {
      // The backslash before each quote is meant for the JSON text this is pasted into: once
      // parsed, the command holds the program's path in plain quotes, so a path with blanks stays
      // one word.
      const auto command = std::string {R"(\")"} + EXIT_AFTER_PROGRAM + R"(\" )" + std::to_string(milliseconds) + " 0";
      const auto file = folder.write("apps.json", R"({"env":{},"apps":[{"name":"Game","auto-detach":false,"cmd":")" + command + R"("}]})");
      EXPECT_TRUE(proc::launcher.load_catalogue(file.string()));
      // The catalogue has one entry, so the front one is the game. Its id is kept as text, while
      // execute takes a number.
      const int id = std::stoi(proc::launcher.get_apps().front().id);
      EXPECT_EQ(0, proc::launcher.execute(id, {}));
      return id;
    }

    // The result of find_output is used without a null check, so the name must be one of the two
    // in the scene.
    static bool attached(const std::u16string &name) {
      return winsim::display::find_output(name)->attached;
    }

    // Looks only at the mode and not at whether the display is attached. The expected size is
    // 1280x720 for the client and 1920x1080 for the scene's original mode.
    static bool first_display_at(int width, int height) {
      const auto mode = winsim::display::find_output(first_display)->mode;
      return static_cast<int>(mode.width) == width && static_cast<int>(mode.height) == height;
    }

    /** Waits until the condition holds; false when it still does not after 5 seconds. */
    static bool wait_for(const std::function<bool()> &condition) {
      // 500 tries with 10 ms between them make the five seconds. The check after the loop covers a
      // change during the last sleep.
      for (int attempt = 0; attempt < 500; ++attempt) {
        if (condition()) {
          return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return condition();
    }

    /** The client's mode on the first display alone, as a launch asks for it. */
    void switch_displays_for_a_client() {
      // Asks for the first display alone at 1280x720; the two empty optionals request nothing
      // further.
      display_device::configure_display({"", Prep::EnsureOnlyDisplay, display_device::Resolution {1280, 720}, std::nullopt, std::nullopt});
      // The switch may still be under way when configure_display returns, so the test waits for
      // it. A failed ASSERT leaves only this helper, not the test that called it.
      ASSERT_TRUE(wait_for([] {
        return !attached(second_display) && first_display_at(1280, 720);
      })) << "the displays were not switched";
    }

    static void pair_one_client() {
      const auto certificates = test_support::self_signed_batch(1, "client");
      // Taken after the certificate has been made, so the store is not locked during that slower
      // work.
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::add_paired_client("one", certificates[0]);
    }

    // Needs a client paired beforehand, because at(0) throws on an empty list. The id is returned
    // as a copy and stays valid after the lock is released.
    static std::string paired_uuid() {
      std::lock_guard lock {nvhttp::client_store_mutex};
      return nvhttp::named_devices.at(0).uuid;
    }

    // Sends the request with the administrator's login and gives back the reply, so a case can
    // compare the body with the expected JSON.
    static webui_test::reply_t post_json(const std::string &path, const std::string &body) {
      webui_test::request_t request;
      request.method = "POST";
      request.path = path;
      request.header.emplace("Authorization", "Basic " + webui_test::basic("admin:pw"));
      request.header.emplace("Content-Type", "application/json");
      request.content = body;
      return webui_test::run(request);
    }

    config::video_t saved_video;
    // Each guard keeps its subsystem running for as long as it is held; resetting it shuts the
    // subsystem down, which is how TearDown controls the order.
    std::unique_ptr<platf::deinit_t> display_guard;
    std::unique_ptr<platf::deinit_t> proc_guard;
  };

  TEST_F(app_end_display, an_application_that_ends_by_itself_puts_the_displays_back) {
    // The helper exits at once, but the launcher does not react until it is asked, so the displays
    // can still be switched to the client's mode afterwards.
    const int id = launch(0);
    switch_displays_for_a_client();
    // The last process created is the helper. Waiting for its exit ensures that the next call
    // finds an application that has really ended.
    ASSERT_TRUE(winsim::process::wait_for_exit(winsim::process::creations().back().process_id, 10s));
    EXPECT_EQ(id, proc::launcher.running_app_id());  // the check that finds it ended
    EXPECT_TRUE(wait_for([] {
      return attached(second_display) && first_display_at(1920, 1080);
    })) << "the displays stayed in the client's mode";
    // The call that discovered the ending still returned the old id; from then on the answer is 0.
    EXPECT_EQ(0, proc::launcher.running_app_id());
  }

  TEST_F(app_end_display, ending_the_application_through_the_web_interface_puts_the_displays_back) {
    struct case_t {
      const char *name;
      std::function<std::string()> request;
    };

    // The requests are functions because the client's id is known only once the loop has paired
    // it. They read it when they are called, not when the table is built.
    const case_t cases[] = {
      {"close", [] {
         return post_json("/api/apps/close", "{}").body;
       }},
      {"disable the client", [] {
         return post_json("/api/clients/update", R"({"uuid":")" + paired_uuid() + R"(","enabled":false})").body;
       }},
      {"unpair the client", [] {
         return post_json("/api/clients/unpair", R"({"uuid":")" + paired_uuid() + R"("})").body;
       }},
      {"unpair all", [] {
         return post_json("/api/clients/unpair-all", "{}").body;
       }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      pair_one_client();
      // A minute is far longer than a round takes, so the application can end only through the
      // request.
      launch(60000);
      switch_displays_for_a_client();
      EXPECT_EQ(R"({"status":true})", c.request());
      // Checked right after the reply without waiting: the application must be gone by then, while
      // the displays may follow a little later.
      EXPECT_EQ(0, proc::launcher.running());
      EXPECT_TRUE(wait_for([] {
        return attached(second_display) && first_display_at(1920, 1080);
      })) << "the displays stayed in the client's mode";
      // Close and disable do not unpair the client. Without this cleanup, at(0) in the next round
      // would return the earlier client instead of the new one.
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::named_devices.clear();
      nvhttp::client_cert_store.clear();
    }
  }

  // Tells whether a pairing request is waiting for its PIN. The fixture polls it, since a PIN has
  // to be submitted while such a request is there.
  bool has_parked_request() {
    return test_support::parked_pairing_requests() > 0;
  }

  /**
   * A paired client's launch through the real GameStream host, with the
   * launcher and the display configuration wired as start-up wires them over
   * two substitute displays, and the display configuration's waits on a clock
   * the test moves.
   */
  class launch_display: public testing::Test {
  protected:
    // Does not start the display configuration: each round of the test does that through
    // start_displays with its own revert delay. The launcher, the hook and a paired client are
    // ready afterwards.
    void SetUp() override {
      winsim::reset_all();
      display_test::setScene({display_test::output(0), display_test::output(1)});
      saved_video = config::video;
      // The launch here comes from a client and takes its display preparation from the
      // configuration, so the wish for a single display is set there rather than passed in a call.
      config::video.dd_configuration_option = config::dd_configuration_option_from_word("ensure_only_display");
      // The 5000 ms pass only when the test moves the clock, so no retry or revert can happen
      // unnoticed in between.
      display_device::set_glue_seams({[]() { return std::make_shared<display_device::NoopAudioContext>(); }, 5000ms, clock});
      proc_guard = proc::init();
      proc::launcher.set_app_ended_hook(startup::on_app_ended);

      auto outcome = client.pair("4321", [] {
        // A failed ASSERT leaves only this callback. The check of outcome.paired() below is what
        // then stops the set-up.
        ASSERT_TRUE(test_support::eventually(has_parked_request));
        EXPECT_TRUE(nvhttp::submit_pin("4321", "launcher"));
      });
      ASSERT_TRUE(outcome.paired());
    }

    void TearDown() override {
      proc::launcher.terminate();
      proc_guard.reset();
      proc::launcher.set_app_ended_hook(nullptr);
      // The launcher outlives the fixture, so its catalogue is emptied for the tests that follow.
      proc::launcher.set_catalogue({});
      display_guard.reset();
      display_device::set_glue_seams({});
      rtsp_stream::clear_pending_launch();
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        nvhttp::named_devices.clear();
        nvhttp::client_cert_store.clear();
      }
      config::video = saved_video;
      winsim::reset_all();
    }

    void start_displays(std::chrono::milliseconds revert_delay) {
      // The previous configuration is shut down before the new delay is set and a new one is
      // started, so two never run side by side on the same state file.
      display_guard.reset();
      config::video.dd_config_revert_delay = revert_delay;
      display_guard = display_device::init(folder.path() / "display_device.state", config::video, test_support::windows_display_backend());
      ASSERT_TRUE(display_guard);
      // Makes sure the new worker is waiting on the manual clock before the test goes on; a later
      // advance could otherwise miss it.
      ASSERT_TRUE(clock->awaitWorkers(1));
    }

    /** The game exits as soon as it starts; the desktop runs until it is ended. */
    void load_catalogue() {
      const auto command = std::string {R"(\")"} + EXIT_AFTER_PROGRAM + R"(\" 0 0)";
      const auto file = folder.write("apps.json", R"({"env":{},"apps":[{"name":"Game","auto-detach":false,"cmd":")" + command + R"("},{"name":"Desktop"}]})");
      ASSERT_TRUE(proc::launcher.load_catalogue(file.string()));
    }

    // Gives empty text for an unknown name, on which the callers' std::stoi would throw.
    static std::string app_id(const std::string &name) {
      for (const auto &app : proc::launcher.get_apps()) {
        if (app.name == name) {
          return app.id;
        }
      }
      return {};
    }

    // All parts have to hold together: the first display is on at 1280x720 and the second is off.
    // A partial revert therefore counts as having left the client's mode.
    static bool in_client_mode() {
      const auto first = winsim::display::find_output(first_display);
      return first->attached && first->mode.width == 1280 && first->mode.height == 720 && !winsim::display::find_output(second_display)->attached;
    }

    config::video_t saved_video;
    std::shared_ptr<test_support::ManualSchedulerClock> clock {std::make_shared<test_support::ManualSchedulerClock>()};
    test_support::temp_folder_t folder;
    std::unique_ptr<platf::deinit_t> display_guard;
    std::unique_ptr<platf::deinit_t> proc_guard;
    test_support::gamestream_host_t host {0, true};
    // Built from the host's address, so host has to be declared before it.
    test_support::gamestream_client_t client {host.address()};
  };

  TEST_F(launch_display, a_launch_that_ends_an_exited_application_keeps_its_own_display) {
    load_catalogue();
    // With 3000 ms a revert could still be waiting when the new session has its display; with 0 ms
    // it is due as soon as the ending's work runs. Neither may undo the client's mode.
    for (const auto revert_delay : {3000ms, 0ms}) {
      SCOPED_TRACE("revert delay " + std::to_string(revert_delay.count()) + " ms");
      start_displays(revert_delay);
      // The game exits, but nothing asks the launcher about it, so the launcher still holds it as
      // running. The Desktop launch below is what ends it.
      ASSERT_EQ(0, proc::launcher.execute(std::stoi(app_id("Game")), {}));
      ASSERT_TRUE(winsim::process::wait_for_exit(winsim::process::creations().back().process_id, 10s));

      // The worker that runs the work after an ending is busy until the launch has configured the display.
      std::promise<void> release_worker;
      // Work pushed by the ending queues up behind this task. The limit of 10 seconds lets the
      // worker go even if the test never reaches set_value.
      proc::app_end_pool.push([released = release_worker.get_future()] {
        released.wait_for(10s);
      });
      test_support::launch_arguments_t arguments;
      arguments.appid = app_id("Desktop");
      arguments.mode = "1280x720x60";
      arguments.extra = "sops=1";  // the client's resolution too
      auto launch = client.launch(arguments);
      // Released only after the launch has returned, which forces the awkward order: display
      // configured first, the old application's ending handled second.
      release_worker.set_value();
      ASSERT_EQ(200, launch.status_code()) << launch.http.body;
      EXPECT_EQ(std::stoi(app_id("Desktop")), proc::launcher.running());
      EXPECT_TRUE(in_client_mode()) << "the launch did not configure the display";

      // The ending's work, then every wait of the display configuration runs out.
      ASSERT_EQ(std::future_status::ready, proc::app_end_pool.push([] {}).wait_for(10s));
      // One hour of simulated time exceeds both the 3000 ms delay and the 5000 ms wait, so a
      // revert that was wrongly scheduled would show in the next check.
      ASSERT_TRUE(clock->advance(std::chrono::hours {1}));
      EXPECT_TRUE(in_client_mode()) << "the ended application's revert undid the new session's display";

      proc::launcher.terminate();
      // Lets the work of Desktop's own ending finish, so that it cannot run into the next round.
      ASSERT_EQ(std::future_status::ready, proc::app_end_pool.push([] {}).wait_for(10s));
      rtsp_stream::clear_pending_launch();
    }
  }
}  // namespace
