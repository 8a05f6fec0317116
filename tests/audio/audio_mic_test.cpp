/**
 * @file tests/audio/audio_mic_test.cpp
 * @brief The loopback microphone: formats it asks for, what it makes of
 *        the packets it gets, and how it reacts to device changes.
 */
#include <cerrno>
#include <thread>

#include "src/platform/windows/audio/audio_control.h"
#include "src/platform/windows/audio/mic_wasapi.h"
#include "tests/audio/audio_scene.h"

namespace {
  using namespace std::chrono_literals;
  using platf::capture_result_e;

  // 10 ms at 48000 Hz. A sample buffer holds this many frames times the channel count, so 960
  // floats for stereo.
  constexpr std::uint32_t frame_size = 480;

  // Opens loopback microphones on a simulated device whose audio moves only when a test calls
  // `step`. The control object is built with the fixture but initialised in `SetUp`, once the base
  // class has started COM.
  class audio_mic: public test_support::audio_scene_t {
  protected:
    void SetUp() override {
      audio_scene_t::SetUp();
      winsim::audio::set_pacing(winsim::audio::pacing_e::stepped);
      ASSERT_EQ(control->init(), 0);
    }

    void TearDown() override {
      // Dropped before the base class calls CoUninitialize, so that COM objects the control still
      // holds are released while COM is up.
      control.reset();
      audio_scene_t::TearDown();
    }

    // Gives null when a step of the creation fails, so callers check the result before sampling.
    // `continuous` decides what a wait without data yields: a timeout, or a frame of silence.
    std::unique_ptr<platf::mic_t> open(int channels, bool continuous = false) {
      return control->microphone(nullptr, channels, 48000, frame_size, continuous, false);
    }

    /** Samples one frame while another thread feeds `duration` of audio. */
    capture_result_e sample_while_feeding(platf::mic_t &mic, std::vector<float> &frame, std::chrono::milliseconds duration) {
      // The step needs its own thread because it can wait for the microphone to take the audio,
      // which happens only while this thread samples.
      std::thread feeder {[duration] {
        EXPECT_TRUE(winsim::audio::step(duration));
      }};
      auto result = mic.sample(frame);
      // A timeout only means that the feeder has not delivered yet. Any other result, errors and
      // reinit included, ends the loop.
      while (result == capture_result_e::timeout) {
        result = mic.sample(frame);
      }
      feeder.join();
      return result;
    }

    std::unique_ptr<platf::audio::audio_control_t> control = std::make_unique<platf::audio::audio_control_t>();
  };

  TEST_F(audio_mic, capture_asks_float_48000_in_the_devices_own_speaker_positions) {
    struct case_t {
      const char *name;
      std::uint16_t device_channels;
      std::uint32_t device_mask;
      int channels;
      std::uint32_t captured_mask;
    };
    // The device's mask is kept where its channel count equals the one asked for: 0x60F stays
    // 0x60F for six channels. A stereo device's 0x3 names two positions, too few for six channels,
    // so the capture falls back to 0x3F.
    for (const auto &[name, device_channels, device_mask, channels, captured_mask] : {
           case_t {"stereo on stereo", 2, 0x3, 2, 0x3},
           case_t {"5.1 on a side-speaker 5.1 device", 6, 0x60F, 6, 0x60F},
           case_t {"5.1 on a stereo device", 2, 0x3, 6, 0x3F},
           case_t {"7.1 on 7.1", 8, 0x63F, 8, 0x63F},
         }) {
      SCOPED_TRACE(name);
      auto speakers = winsim::audio::default_speakers();
      speakers.mix_format.channels = device_channels;
      speakers.mix_format.channel_mask = device_mask;
      // The changed description keeps the default speakers' id, so a microphone opened on the
      // default device meets this format.
      winsim::audio::add_endpoint(speakers);
      auto mic = open(channels);
      ASSERT_TRUE(mic);
      const auto streams = winsim::audio::streams();
      // Each round's microphone is destroyed at the end of its round, so the only stream here is
      // the new one.
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(streams[0].format.channels, channels);
      EXPECT_EQ(streams[0].format.channel_mask, captured_mask);
      EXPECT_TRUE(streams[0].format.is_float);
      EXPECT_EQ(streams[0].format.sample_rate, 48000u);
      EXPECT_EQ(streams[0].stream_flags, 0x88060000u);
    }
    // The log spans all rounds. This line comes from the side-speaker case, the only one that
    // captures with 0x60F.
    EXPECT_TRUE(log.contains("Audio capture format is [F32 48000 5.1 (sidespeakers)]"));
    EXPECT_TRUE(log.contains("Audio mixer format is 32-bit, 48000 Hz, no resampling needed"));
  }

  TEST_F(audio_mic, a_44100_hz_device_is_resampled_and_still_gives_48000_hz_frames) {
    auto speakers = winsim::audio::default_speakers();
    speakers.mix_format.sample_rate = 44100;
    winsim::audio::add_endpoint(speakers);
    auto mic = open(2);
    ASSERT_TRUE(mic);
    EXPECT_TRUE(log.contains("Audio mixer format is 32-bit, 44100 Hz, will be resampled to 48000 by Windows"));
    std::vector<float> frame(frame_size * 2);
    EXPECT_EQ(sample_while_feeding(*mic, frame, 10ms), capture_result_e::ok);
    // The stream itself is opened at 48000 Hz and Windows converts, so the frame size in samples
    // does not depend on the device's rate.
    EXPECT_EQ(winsim::audio::streams()[0].format.sample_rate, 48000u);
  }

  // The scripted period brings 480 silent frames and then 3000 more, 3480 against room for 1920.
  // After the silence 1440 frames fit, so the remaining 1560 of the long packet are dropped.
  TEST_F(audio_mic, silent_packets_become_zeros_and_overflow_is_cut_with_one_warning) {
    auto mic = open(2);
    ASSERT_TRUE(mic);
    // The script applies to the next period, so the stream has to be running before it is set.
    ASSERT_TRUE(winsim::audio::wait_for_running_streams(1, 5s));
    // Room is 2 × 2 channels × 960 buffer frames = 1920 frames.
    winsim::audio::script_next_period({{frame_size, true}, {3000, false, true}});
    // Filled with 7 so that the zero check proves silence was written and not merely left in the
    // buffer.
    std::vector<float> frame(frame_size * 2, 7.0f);
    EXPECT_EQ(sample_while_feeding(*mic, frame, 10ms), capture_result_e::ok);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](float sample) { return sample == 0.0f; }));
    const auto text = log.text();
    ASSERT_NE(text.find("Audio capture buffer overflow"), std::string::npos);
    // The first and the last occurrence are the same one, so the warning was logged exactly once.
    EXPECT_EQ(text.find("Audio capture buffer overflow"), text.rfind("Audio capture buffer overflow"));
    // The discontinuity line is demanded only if the captured text mentions "Debug" at all, so the
    // test also passes when lines of that level are not captured.
    EXPECT_TRUE(log.contains("Audio capture signaled buffer discontinuity") || !log.contains("Debug"));
    // What was kept of the long packet is handed out: 1440 of its frames.
    for (int kept = 0; kept < 3; ++kept) {
      // 3 × 480 = 1440 frames. No feeder runs here because the data already waits in the
      // microphone's buffer.
      EXPECT_EQ(mic->sample(frame), capture_result_e::ok);
    }
  }

  TEST_F(audio_mic, without_data_a_wait_times_out_or_gives_silence_when_continuous) {
    auto mic = open(2);
    std::vector<float> frame(frame_size * 2, 7.0f);
    // Nothing is fed under stepped pacing, so the wait can only run out.
    EXPECT_EQ(mic->sample(frame), capture_result_e::timeout);
    mic.reset();
    auto continuous = open(2, true);
    EXPECT_EQ(continuous->sample(frame), capture_result_e::ok);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](float sample) { return sample == 0.0f; }));
  }

  TEST_F(audio_mic, a_render_default_change_reinitializes_and_restores_a_virtual_sink) {
    winsim::audio::add_endpoint(winsim::audio::virtual_speakers());
    // A virtual sink is named by the layout, here "virtual-Stereo", directly followed by the
    // device id.
    const std::string sink = "virtual-Stereo" + std::string {"{0.0.0.00000000}.{5f8e2a4b-steam-streaming-speakers}"};
    ASSERT_EQ(control->set_sink(sink), 0);
    // Setting the sink changes the default device. That notification is delivered before the
    // microphone exists, so it cannot be taken for a later change and cause a reinit.
    winsim::audio::flush_notifications();
    // Continuous, so that a sample without audio returns ok and a reinit stands out.
    auto mic = open(2, true);
    ASSERT_TRUE(mic);
    std::vector<float> frame(frame_size * 2);

    winsim::audio::notify_capture_default_changed(u"microphone", 0);
    winsim::audio::flush_notifications();
    EXPECT_EQ(mic->sample(frame), capture_result_e::ok) << "a recording default change is ignored";

    winsim::audio::set_default(winsim::audio::default_speakers_id);
    winsim::audio::flush_notifications();
    EXPECT_EQ(mic->sample(frame), capture_result_e::reinit);
    EXPECT_TRUE(log.contains("Resetting sink to [" + sink + "] after default changed"));
    // Handling the change also made the virtual device the default again, undoing the switch to
    // the plain speakers.
    EXPECT_EQ(winsim::audio::default_endpoint(), winsim::audio::virtual_speakers_id);
  }

  // An invalidated device is recoverable and asks for a reinit; another failure such as E_FAIL
  // ends the capture. Both calls that fetch a packet must keep this distinction.
  TEST_F(audio_mic, a_lost_device_reinitializes_and_capture_errors_end_the_capture) {
    struct case_t {
      const char *function;
      HRESULT status;
      capture_result_e result;
    };
    for (const auto &[function, status, result] : {
           case_t {"IAudioCaptureClient::GetNextPacketSize", AUDCLNT_E_DEVICE_INVALIDATED, capture_result_e::reinit},
           case_t {"IAudioCaptureClient::GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED, capture_result_e::reinit},
           case_t {"IAudioCaptureClient::GetBuffer", E_FAIL, capture_result_e::error},
           case_t {"IAudioCaptureClient::GetNextPacketSize", E_FAIL, capture_result_e::error},
         }) {
      SCOPED_TRACE(function);
      auto mic = open(2);
      ASSERT_TRUE(mic);
      std::vector<float> frame(frame_size * 2);
      // Armed after the microphone is open, so that the failure strikes the capture and not the
      // creation.
      winsim::fail_next(function, static_cast<std::uint32_t>(status));
      // The period stays untaken until the microphone goes.
      std::thread feeder {[] {
        EXPECT_TRUE(winsim::audio::step(10ms));
      }};
      // `sample_while_feeding` would not do here: it joins the feeder while the microphone still
      // lives, and the failed period is never taken.
      auto outcome = mic->sample(frame);
      while (outcome == capture_result_e::timeout) {
        outcome = mic->sample(frame);
      }
      EXPECT_EQ(outcome, result);
      // The microphone has to go before the join, since only its end releases the step that the
      // feeder waits in.
      mic.reset();
      feeder.join();
    }
    EXPECT_TRUE(log.contains("Couldn't capture audio [0x80004005]"));
  }

  TEST_F(audio_mic, a_failed_device_period_waits_as_for_ten_milliseconds) {
    winsim::fail_next("IAudioClient::GetDevicePeriod", static_cast<std::uint32_t>(E_FAIL));
    auto mic = open(2);
    ASSERT_TRUE(mic);
    // The failed query does not prevent the microphone. A period of 10 ms is assumed, which gives
    // a wait of 100 ms. The field belongs to the concrete class, hence the cast.
    EXPECT_EQ(static_cast<platf::audio::mic_wasapi_t &>(*mic).wait_timeout_ms, 100u);
  }

  TEST_F(audio_mic, the_capture_thread_holds_pro_audio_while_the_microphone_lives) {
    {
      // The inner block destroys the microphone before the count is read again, which shows that
      // the registration is given back with it.
      auto mic = open(2);
      ASSERT_TRUE(mic);
      EXPECT_EQ(winsim::audio::mmcss_registrations(), 1u);
    }
    EXPECT_EQ(winsim::audio::mmcss_registrations(), 0u);
    winsim::fail_next("AvSetMmThreadCharacteristicsA", ERROR_ACCESS_DENIED);
    auto mic = open(2);
    EXPECT_TRUE(mic) << "capture goes on at normal scheduling";
    EXPECT_TRUE(log.contains("Couldn't associate audio capture thread with Pro Audio MMCSS task [0x00000005]"));
  }

  // Fails one creation step per round. Beyond the null result and the logged line, each round
  // checks that the steps already done were undone: no stream and no thread registration is left
  // behind.
  TEST_F(audio_mic, each_failed_creation_step_gives_no_microphone) {
    struct case_t {
      const char *function;
      std::uint32_t error;
      const char *logged;
    };
    for (const auto &[function, error, logged] : {
           case_t {"IAudioClient::Initialize(2)", static_cast<std::uint32_t>(E_FAIL), "Couldn't initialize audio client for [Stereo]: [0x80004005]"},
           case_t {"IAudioClient::GetMixFormat", static_cast<std::uint32_t>(E_FAIL), "Couldn't get mix format for audio device: [0x80004005]"},
           case_t {"IMMDevice::Activate", static_cast<std::uint32_t>(E_FAIL), "Couldn't activate Device: [0x80004005]"},
           case_t {"IAudioClient::GetBufferSize", static_cast<std::uint32_t>(E_FAIL), "Couldn't acquire the number of audio frames [0x80004005]"},
           case_t {"IAudioClient::Start", static_cast<std::uint32_t>(E_FAIL), "Couldn't start recording [0x80004005]"},
           case_t {"IMMDeviceEnumerator::RegisterEndpointNotificationCallback", static_cast<std::uint32_t>(E_FAIL), "Couldn't register endpoint notification [0x80004005]"},
           case_t {"CreateEventW", ERROR_NOT_ENOUGH_MEMORY, "Couldn't create Event handle"},
         }) {
      SCOPED_TRACE(function);
      winsim::fail_next(function, error);
      EXPECT_FALSE(open(2));
      EXPECT_TRUE(log.contains(logged));
      EXPECT_TRUE(winsim::audio::streams().empty());
      EXPECT_EQ(winsim::audio::mmcss_registrations(), 0u);
    }
    EXPECT_TRUE(log.contains("Couldn't find supported format for audio"));
  }

  TEST_F(audio_mic, a_capture_stream_whose_thread_cannot_be_made_gives_no_microphone) {
    // With this pacing, starting a stream creates a thread, which is the step made to fail.
    winsim::audio::set_pacing(winsim::audio::pacing_e::producer_thread);
    winsim::fail_next("IAudioClient::Start(thread)", EAGAIN);
    EXPECT_FALSE(open(2));
    // The thread error EAGAIN surfaces as the HRESULT for lack of memory, 0x8007000E.
    EXPECT_TRUE(log.contains("Couldn't start recording [0x8007000E]")) << log.text();
    EXPECT_TRUE(winsim::audio::streams().empty());
    EXPECT_TRUE(open(2)) << "the next microphone starts";
  }
}  // namespace
