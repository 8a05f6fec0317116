/**
 * @file tests/stream/gamepad_feedback_loopback_test.cpp
 * @brief A client's gamepad arrives over its encrypted control stream as a
 *        virtual DualShock 4, and the controller's rumble goes back to the
 *        client as a control message.
 */
#include <winsim/core.h>
#include <winsim/input.h>

#include "tests/input/packet_builders.h"
#include "tests/stream/streaming_fixture.h"

namespace {
  using namespace test_support;

  class gamepad_feedback_loopback: public streaming_test {
  protected:
    void TearDown() override {
      streaming_test::TearDown();
      winsim::reset_all();
    }

    /** The next host message of a client whose messages are enveloped, opened. */
    static std::optional<bytes_t> next_message(control_client_t &client) {
      auto packet = client.receive(5s);
      return packet ? client.open(*packet) : std::nullopt;
    }
  };

  TEST_F(gamepad_feedback_loopback, rumble_of_the_virtual_controller_reaches_the_client) {
    constexpr std::uint8_t playstation_type = 2;
    control_client_t client {session_key, true};
    auto session = start_session(make_config(stream::CLIENT_FF_CONNECT_DATA, stream::ENCRYPTED_CONTROL, stream::ENC_FLAG_CONTROL | stream::ENC_FLAG_VIDEO));
    ASSERT_TRUE(client.connect(control_port(), connect_data, 5s));
    ASSERT_TRUE(client.send_enveloped(stream::IDX_INPUT_DATA, arrival_packet(0, playstation_type)));
    ASSERT_TRUE(client.send_enveloped(stream::IDX_INPUT_DATA, gamepad_state_packet(0, 1, 0x1000)));

    // Input is dispatched on the task pool, which this test steps.
    ASSERT_TRUE(eventually([] {
      run_ready_tasks(task_pool);
      return !winsim::input::vigem_targets().empty();
    }));
    const auto target = winsim::input::vigem_targets().back();

    ASSERT_TRUE(winsim::input::vigem_notify_ds4(target.serial, 0x12, 0x34, 0, 0, 0));
    run_ready_tasks(task_pool);
    const bytes_t rumble {0x0B, 0x01, 0x0A, 0x00, 0xEE, 0xFF, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x34};
    std::optional<bytes_t> message;
    // The light bar's message may come first; the rumble follows it.
    for (int received = 0; received < 3 && message != rumble; ++received) {
      message = next_message(client);
      ASSERT_TRUE(message);
    }
    EXPECT_EQ(rumble, message);

    client.disconnect();
    end_session(session);
  }
}  // namespace
