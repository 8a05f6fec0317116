/**
 * @file tests/stream/session_end_test.cpp
 * @brief What the end of the last running stream undoes: the host's
 *        streaming tuning always, the display configuration when no
 *        application runs or when reverting on disconnect is set.
 */
#include <filesystem>

#include <winsim/tuning.h>

#include "display_library/audio_context_interface.h"
#include "src/display/display_device.h"
#include "tests/stream/streaming_fixture.h"
#include "tests/support/simulated_display_device.h"
#include "tests/support/temp_folder.h"

namespace {
  using namespace test_support;
  using namespace display_device;

  // Both displays start in this mode, and the revert checks compare against it, so a display left
  // at the test's 1280x720 shows up as a difference.
  const DisplayMode initial_mode {{1920, 1080}, {60, 1}};

  /** Streaming sessions over a display configuration on two simulated displays. */
  class stream_session_end: public streaming_test {
  protected:
    void SetUp() override {
      streaming_test::SetUp();
      device = std::make_shared<SimulatedDisplayDevice>(
        std::vector<SimulatedDisplay> {{"A", initial_mode, HdrState::Disabled}, {"B", initial_mode, std::nullopt}},
        ActiveTopology {{"A"}, {"B"}}
      );
      set_glue_seams({[]() { return std::make_shared<NoopAudioContext>(); }, std::chrono::milliseconds {1}, nullptr});
      // The test looks at the topology right after the last session ends, so the revert must not
      // be put off by a delay.
      config::video.dd_config_revert_delay = std::chrono::milliseconds {0};
      display_guard = init(state_path(), config::video, device);
      ASSERT_TRUE(display_guard);
    }

    void TearDown() override {
      // Teardown runs in the reverse order of SetUp: the guard goes while the seams set before
      // init are still in place.
      display_guard.reset();
      set_glue_seams({});
      streaming_test::TearDown();
    }

    std::filesystem::path state_path() const {
      return folder.path() / "display_device.state";
    }

    temp_folder_t folder;
    std::shared_ptr<SimulatedDisplayDevice> device;
    std::unique_ptr<platf::deinit_t> display_guard;
  };

  TEST_F(stream_session_end, the_last_stream_to_end_undoes_the_tuning_and_reverts_the_display_when_due) {
    struct case_t {
      const char *name;
      bool application_runs;
      bool revert_on_disconnect;
      bool display_reverted;
    };
    // The display is expected back when no application runs or when revert on disconnect is set:
    // false/false gives true, true/false gives false, true/true gives true.
    const case_t cases[] = {
      {"no application running", false, false, true},
      {"the application still running", true, false, false},
      {"the application still running, revert on disconnect", true, true, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The first case terminates the application, so a later case that needs one running has to
      // launch it again.
      if (proc::launcher.running() == 0) {
        launch_application();
      }
      config::video.dd_config_revert_on_disconnect = c.revert_on_disconnect;
      // Changes both the topology, from {A}, {B} to {B} alone, and B's resolution, so a revert can
      // be seen in each.
      configure_display({"B", SingleDisplayConfiguration::DevicePreparation::EnsureOnlyDisplay, Resolution {1280, 720}, std::nullopt, std::nullopt});
      // The file has to exist here, or its absence after the revert would prove nothing.
      ASSERT_TRUE(std::filesystem::exists(state_path()));
      // Read before any session starts, as the baseline: a running stream must bring a smaller
      // value, and the last end must restore exactly this one.
      const auto resolution_before = winsim::tuning::timer_resolution();

      // Two sessions are needed to tell the end of any stream from the end of the last one.
      auto first = start_session(make_config(0, 0, 0));
      auto second = start_session(make_config(0, 0, 0));
      EXPECT_TRUE(winsim::tuning::mmcss_enabled());
      EXPECT_LT(winsim::tuning::timer_resolution(), resolution_before);

      end_session(first);
      EXPECT_EQ(1, stream::session::running_sessions());
      EXPECT_TRUE(winsim::tuning::mmcss_enabled()) << "a stream still runs";
      EXPECT_EQ(device->topology(), (ActiveTopology {{"B"}}));

      // The application ends while its last stream still waits for the
      // client's control connection, which keeps that stream alive.
      if (!c.application_runs) {
        proc::launcher.terminate();
      }
      end_session(second);
      EXPECT_EQ(0, stream::session::running_sessions());
      EXPECT_FALSE(winsim::tuning::mmcss_enabled());
      EXPECT_EQ(resolution_before, winsim::tuning::timer_resolution());
      if (c.display_reverted) {
        EXPECT_EQ(device->topology(), (ActiveTopology {{"A"}, {"B"}}));
        EXPECT_EQ(device->allModes(), (DeviceDisplayModeMap {{"A", initial_mode}, {"B", initial_mode}}));
        EXPECT_FALSE(std::filesystem::exists(state_path()));
      } else {
        EXPECT_EQ(device->topology(), (ActiveTopology {{"B"}}));
        EXPECT_TRUE(std::filesystem::exists(state_path()));
      }
      // The second case leaves B alone and the state file in place; undoing that here keeps one
      // case's display from carrying over into the next.
      revert_configuration();
    }
  }
}  // namespace
