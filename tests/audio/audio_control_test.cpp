/**
 * @file tests/audio/audio_control_test.cpp
 * @brief Default sink switching, the virtual device's format, sink
 *        information, the start-up repair and the driver installation.
 */
#include <winsim/clock.h>
#include <winsim/modules.h>

#include "src/platform/common.h"
#include "src/platform/windows/audio/audio_control.h"
#include "tests/audio/audio_scene.h"

namespace {
  // A virtual sink name is a layout prefix followed directly by the endpoint id, so the tests
  // build such names by appending this text.
  const std::string virtual_id_utf8 = "{0.0.0.00000000}.{5f8e2a4b-steam-streaming-speakers}";
  const std::string default_id_utf8 = "{0.0.0.00000000}.{7d3c1f0e-5b2a-4c8e-9f61-speakers0001}";

  // Runs each test inside a fresh audio scene with an initialised control. The control object is
  // made with the fixture, but its init() waits until the scene is set up, and it is released
  // before the scene is torn down.
  class audio_control: public test_support::audio_scene_t {
  protected:
    void SetUp() override {
      audio_scene_t::SetUp();
      ASSERT_EQ(control->init(), 0);
    }

    // Without the explicit reset the member would be destroyed only after the scene's own
    // teardown.
    void TearDown() override {
      control.reset();
      audio_scene_t::TearDown();
    }

    std::unique_ptr<platf::audio::audio_control_t> control = std::make_unique<platf::audio::audio_control_t>();
  };

  // Each case makes all attempts but the last fail, so the recorded calls show the complete order
  // in which formats are tried. The two masks are the 5.1 layouts with back speakers (0x3F) and
  // side speakers (0x60F).
  TEST_F(audio_control, a_virtual_sink_takes_a_format_of_the_default_devices_bit_depth) {
    struct case_t {
      const char *name;
      std::optional<winsim::audio::format_t> default_format;
      std::vector<std::pair<std::uint16_t, std::uint32_t>> tried;  // valid bits, mask
    };
    // At 24 and 32 bits there are two sample formats for each mask, hence four attempts, while 16
    // bits has one and hence two. An unreadable default format is treated like a 32-bit one.
    const case_t cases[] {
      {"24-bit default", winsim::audio::format_t {true, false, 2, 48000, 32, 24, 0x3}, {{24, 0x3F}, {24, 0x60F}, {24, 0x3F}, {24, 0x60F}}},
      {"32-bit float default", winsim::audio::format_t {}, {{32, 0x3F}, {32, 0x60F}, {32, 0x3F}, {32, 0x60F}}},
      {"16-bit default", winsim::audio::format_t {true, false, 2, 48000, 16, 16, 0x3}, {{16, 0x3F}, {16, 0x60F}}},
      {"unreadable device format", std::nullopt, {{32, 0x3F}, {32, 0x60F}, {32, 0x3F}, {32, 0x60F}}},
    };
    for (const auto &[name, default_format, tried] : cases) {
      SCOPED_TRACE(name);
      // The simulator is emptied between cases, so the recorded calls and endpoints belong to one
      // case only. The same control is used throughout.
      winsim::reset_all();
      auto speakers = winsim::audio::default_speakers();
      speakers.device_format = default_format;
      winsim::audio::add_endpoint(speakers);
      winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
      // Every format of that depth fails but the last.
      winsim::fail_next("IPolicyConfig::SetDeviceFormat", static_cast<std::uint32_t>(E_FAIL), static_cast<int>(tried.size()) - 1);
      // In the 16-bit case one failure is queued: mask 0x3F is refused, 0x60F is accepted, and the
      // switch as a whole still returns 0.
      EXPECT_EQ(control->set_sink("virtual-Surround 5.1" + virtual_id_utf8), 0);
      const auto calls = winsim::audio::device_format_calls();
      // An assertion that stops the test, because the loop below indexes both lists by the same
      // number.
      ASSERT_EQ(calls.size(), tried.size());
      for (std::size_t index = 0; index < tried.size(); ++index) {
        EXPECT_EQ(calls[index].format.valid_bits, tried[index].first) << index;
        EXPECT_EQ(calls[index].format.channel_mask, tried[index].second) << index;
      }
      EXPECT_EQ(winsim::audio::default_endpoint(2), winsim::audio::virtual_speakers_id);
      EXPECT_EQ(control->current_sink(), "virtual-Surround 5.1" + virtual_id_utf8);
    }
    // The log spans all cases: this message belongs to the first one, and the S16 message after it
    // to the second attempt of the 16-bit case.
    EXPECT_TRUE(log.contains("Virtual audio device will use 24-bit to match default device"));
    EXPECT_TRUE(log.contains("Changed virtual audio sink format to [S16 48000 5.1 (sidespeakers)]"));
  }

  TEST_F(audio_control, role_failures_are_counted_and_keep_the_current_sink) {
    winsim::audio::add_endpoint(headphones());
    // One failure is queued for role 1 only, so role 0 still moves to the headphones while role 1
    // stays on the speakers.
    winsim::fail_next("IPolicyConfig::SetDefaultEndpoint(1)", 0x80070490);
    // The positive result is the number of roles that could not be set. A switch that is only
    // partly done does not become the current sink.
    EXPECT_EQ(control->set_sink("Headphones"), 1);
    EXPECT_EQ(control->current_sink(), "");
    EXPECT_EQ(winsim::audio::default_endpoint(0), headphones().id);
    EXPECT_EQ(winsim::audio::default_endpoint(1), winsim::audio::default_speakers_id);

    // Now role 2 fails instead, again once, which leaves the third call free to succeed for each
    // role and to record the sink.
    winsim::fail_next("IPolicyConfig::SetDefaultEndpoint(2)", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_EQ(control->set_sink("Headphones"), 1);
    EXPECT_TRUE(log.contains("Couldn't set [Headphones] to role [2]: 0x80004005"));
    EXPECT_EQ(control->set_sink("Headphones"), 0);
    EXPECT_EQ(control->current_sink(), "Headphones");

    // A name that matches no endpoint gives -1, which keeps it distinct from a count of failed
    // roles; the empty name is treated the same way.
    EXPECT_EQ(control->set_sink("Nowhere"), -1);
    EXPECT_EQ(control->set_sink(""), -1);
    EXPECT_TRUE(log.contains("Couldn't find audio sink Nowhere"));
    const auto text = log.text();
    // The first and the last occurrence are at the same place only if the text is not repeated.
    EXPECT_EQ(text.find("Audio sink not found: Headphones"), text.rfind("Audio sink not found: Headphones")) << "logged once";
  }

  TEST_F(audio_control, a_virtual_sink_without_a_format_of_its_depth_is_refused) {
    winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
    // Ten failures outnumber the five formats in the stereo list, so no attempt can get through
    // whatever depth is chosen.
    winsim::fail_next("IPolicyConfig::SetDeviceFormat", static_cast<std::uint32_t>(E_FAIL), 10);
    EXPECT_EQ(control->set_sink("virtual-Stereo" + virtual_id_utf8), -1);
    EXPECT_TRUE(log.contains("Couldn't set virtual audio sink waveformat"));
    // The default device must not move when no format was accepted, so the format has to be
    // settled before the roles are touched.
    EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::default_speakers_id);
  }

  TEST_F(audio_control, sink_information_names_the_default_and_the_virtual_sinks) {
    EXPECT_TRUE(control->is_sink_available("Speakers"));
    auto info = control->sink_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->default_sink, default_id_utf8);
    // A missing virtual device is no error: the information is still returned, only without the
    // virtual names.
    EXPECT_FALSE(info->virtual_sinks);

    winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
    info = control->sink_info();
    ASSERT_TRUE(info && info->virtual_sinks);
    EXPECT_EQ(info->virtual_sinks->stereo, "virtual-Stereo" + virtual_id_utf8);
    EXPECT_EQ(info->virtual_sinks->surround51, "virtual-Surround 5.1" + virtual_id_utf8);
    EXPECT_EQ(info->virtual_sinks->surround71, "virtual-Surround 7.1" + virtual_id_utf8);
    // The generated name stands for a layout on a device and is not itself the name of an
    // endpoint, so it is not available even though the device is present.
    EXPECT_FALSE(control->is_sink_available(info->virtual_sinks->stereo));

    // A configured name takes precedence: when it isn't found, the virtual speakers added above
    // are not used in its place.
    config::audio.virtual_sink = "Headphones (USB Audio)";
    info = control->sink_info();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->virtual_sinks);
    EXPECT_TRUE(log.contains("Couldn't find the specified virtual audio sink Headphones (USB Audio)"));

    // With no endpoint there is no default device, and then the whole result is empty. The logged
    // 0x80070490 is the Windows "element not found" error.
    winsim::audio::clear_endpoints();
    EXPECT_FALSE(control->sink_info());
    EXPECT_TRUE(log.contains("Couldn't get default audio endpoint [0x80070490]"));
  }

  TEST_F(audio_control, the_start_up_repair_moves_the_default_off_the_virtual_device) {
    // Without a virtual device the repair must leave the visibility of endpoints alone.
    control->reset_default_device();
    EXPECT_TRUE(winsim::audio::visibility_calls().empty()) << "nothing to repair";

    winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
    winsim::audio::set_default(winsim::audio::virtual_speakers_id);
    control->reset_default_device();
    for (int role = 0; role < 3; ++role) {
      EXPECT_EQ(winsim::audio::default_endpoint(role), winsim::audio::default_speakers_id);
    }
    // The repair hides the virtual device, which makes the default move elsewhere, and then shows
    // it again. Two calls and a visible device at the end prove that both halves ran.
    ASSERT_EQ(winsim::audio::visibility_calls().size(), 2u);
    EXPECT_TRUE(winsim::audio::endpoint(winsim::audio::virtual_speakers_id)->visible);
    EXPECT_TRUE(log.contains("Successfully reset default audio device"));

    winsim::audio::set_default(winsim::audio::virtual_speakers_id);
    // The failure hits the first of the two calls, the one that hides the device. E_ACCESSDENIED
    // appears in the log as bare hexadecimal digits without 0x.
    winsim::fail_next("IPolicyConfig::SetEndpointVisibility", static_cast<std::uint32_t>(E_ACCESSDENIED));
    control->reset_default_device();
    EXPECT_TRUE(log.contains("Failed to disable Steam audio device: 80070005"));
  }

  TEST_F(audio_control, platform_start_up_holds_com_until_its_guard_goes) {
    // The count is compared with its value before the call, so initialisations made by the fixture
    // don't matter.
    const int before = winsim::audio::com_initializations();
    winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
    winsim::audio::set_default(winsim::audio::virtual_speakers_id);
    {
      auto guard = platf::init();
      ASSERT_TRUE(guard);
      EXPECT_EQ(winsim::audio::com_initializations(), before + 1);
      // Start-up also performs the repair of the default device, with no separate call needed.
      EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::default_speakers_id);
    }
    EXPECT_EQ(winsim::audio::com_initializations(), before);
  }

  TEST_F(audio_control, driver_installation_reports_each_outcome_and_keeps_the_control) {
    winsim::clock::use_virtual();
    struct case_t {
      std::uint32_t error;
      const char *logged;
    };
    // The order matters: the success comes last because it leaves the device present, and from
    // then on no installation is attempted. Codes 2 and 3 are the Windows errors for a missing
    // file and a missing path, 5 is access denied, and 1234 stands for an error without a message
    // of its own.
    for (const auto &[error, logged] : {
           case_t {2, "Steam audio drivers not found. This is expected if you don't have Steam installed."},
           case_t {3, "Steam audio drivers not found. This is expected if you don't have Steam installed."},
           case_t {5, "Administrator privileges are required to install Steam Streaming Speakers"},
           case_t {1234, "Failed to install Steam audio drivers: 1234"},
           case_t {0, "Successfully installed Steam Streaming Speakers"},
         }) {
      SCOPED_TRACE(error);
      winsim::audio::set_driver_install_error(error);
      // A failed installation does not prevent the audio control from being created; it is only
      // logged.
      EXPECT_TRUE(platf::make_audio_control());
      EXPECT_TRUE(log.contains(logged));
    }
    EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::default_speakers_id) << "the old default came back";
    // Each load of the library has been matched by a release, on the failing paths as well.
    EXPECT_EQ(winsim::modules::reference_count("newdev.dll"), 0);
    ASSERT_FALSE(winsim::audio::driver_install_calls().empty());

    // Present now: nothing is loaded again.
    const auto loads = winsim::modules::load_calls().size();
    EXPECT_TRUE(platf::make_audio_control());
    EXPECT_EQ(winsim::modules::load_calls().size(), loads);
  }

  TEST_F(audio_control, a_missing_library_or_entry_point_skips_the_installation) {
    // The library is given no exports, so it loads but the lookup of its function fails. Removing
    // it further down makes the load itself fail, which takes the other path.
    winsim::modules::install({"newdev.dll", {}});
    EXPECT_TRUE(platf::make_audio_control());
    EXPECT_TRUE(log.contains("DiInstallDriverW() is missing"));
    winsim::modules::remove("newdev.dll");
    EXPECT_TRUE(platf::make_audio_control());
    EXPECT_TRUE(log.contains("newdev.dll failed to load"));
    EXPECT_TRUE(winsim::audio::driver_install_calls().empty());
  }

  TEST_F(audio_control, a_control_needs_the_policy_object_and_the_enumerator) {
    // Each queued failure is used up by one attempt, so the second creation gets past the policy
    // object and fails at the enumerator. Either failure leaves no control at all.
    winsim::fail_next("CoCreateInstance(PolicyConfig)", static_cast<std::uint32_t>(E_FAIL));
    EXPECT_FALSE(platf::make_audio_control());
    EXPECT_TRUE(log.contains("Couldn't create audio policy config: [0x80004005]"));
    winsim::fail_next("CoCreateInstance(MMDeviceEnumerator)", static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_FALSE(platf::make_audio_control());
    EXPECT_TRUE(log.contains("Couldn't create Device Enumerator: [0x8007000E]"));
  }
}  // namespace
