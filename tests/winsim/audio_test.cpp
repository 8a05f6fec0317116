/**
 * @file tests/winsim/audio_test.cpp
 * @brief The substitute's audio model: endpoints, loopback streams, the
 *        policy configuration, notifications and the driver package.
 */
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <combaseapi.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <policyconfig.h>
#include <windef.h>

#include <winsim/audio.h>
#include <winsim/core.h>

namespace {
  // Checks the substitute's Windows audio interfaces by calling them as a capturing program would:
  // enumerate a device, activate a client, start a loopback stream and read its packets. Tests
  // prepare endpoints, pacing, scripted packets and one-time failures through `winsim`, then look
  // at the results from the COM side. COM must be initialised before the first object is created
  // and stay so until the last is released, which the fixture's `SetUp` and `TearDown` see to. In
  // stepped pacing the test thread advances time while a second thread takes the packets.
  template <class T>
  struct released_t {
    void operator()(T *object) const {
      object->Release();
    }
  };

  // Owns one COM reference and gives it back with `Release` at the end of the scope. An empty
  // holder is left alone, as `unique_ptr` does not call its deleter on null.
  template <class T>
  using com_t = std::unique_ptr<T, released_t<T>>;

  // `iid` has to name the interface `T`, because the untyped result is simply cast to it. After a
  // failed creation the test is marked as failed and the holder comes back empty.
  template <class T>
  com_t<T> create(const CLSID &clsid, const IID &iid) {
    void *object = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, &object), S_OK);
    return com_t<T> {static_cast<T *>(object)};
  }

  class winsim_audio: public testing::Test {
  protected:
    void SetUp() override {
      // Also done before the test, so that state left by tests outside this fixture cannot leak
      // in.
      winsim::reset_all();
      ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
      enumerator = create<IMMDeviceEnumerator>(CLSID_MMDeviceEnumerator, IID_IMMDeviceEnumerator);
    }

    void TearDown() override {
      // The order matters: the enumerator is a COM object and has to go before `CoUninitialize`.
      // Waiting notifications are then flushed, so that none is still on its way when the state is
      // reset.
      enumerator.reset();
      CoUninitialize();
      winsim::audio::flush_notifications();
      winsim::reset_all();
    }

    com_t<IMMDevice> default_device() {
      IMMDevice *device = nullptr;
      EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device), S_OK);
      return com_t<IMMDevice> {device};
    }

    std::u16string id_of(IMMDevice *device) {
      LPWSTR id = nullptr;
      EXPECT_EQ(device->GetId(&id), S_OK);
      // The text is copied because the caller of `GetId` owns the returned memory and has to free
      // it with `CoTaskMemFree`.
      std::u16string text {id};
      CoTaskMemFree(id);
      return text;
    }

    /// A started stereo float loopback stream of the device, with its event.
    struct stream_t {
      com_t<IAudioClient> client;
      com_t<IAudioCaptureClient> capture;
      // A plain handle without an owner: the test that started the stream closes it with
      // `CloseHandle`.
      HANDLE event;
    };

    stream_t start_stream(IMMDevice *device, WORD channels = 2, DWORD mask = 0x3) {
      stream_t stream;
      void *client = nullptr;
      EXPECT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &client), S_OK);
      stream.client.reset(static_cast<IAudioClient *>(client));
      WAVEFORMATEXTENSIBLE format {};
      // Floats take 4 bytes, so two channels give 8 bytes per frame and 48000 * 8 = 384000 bytes
      // per second. The final 22 is the number of bytes WAVEFORMATEXTENSIBLE adds after the basic
      // format.
      format.Format = {WAVE_FORMAT_EXTENSIBLE, channels, 48000, 48000u * channels * 4, static_cast<WORD>(channels * 4), 32, 22};
      format.Samples.wValidBitsPerSample = 32;
      format.dwChannelMask = mask;
      format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
      EXPECT_EQ(stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM, 0, 0, &format.Format, nullptr), S_OK);
      void *capture = nullptr;
      EXPECT_EQ(stream.client->GetService(IID_IAudioCaptureClient, &capture), S_OK);
      stream.capture.reset(static_cast<IAudioCaptureClient *>(capture));
      // An auto-reset event, unset at first: one signal releases one wait.
      stream.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
      // A stream initialised with the event callback flag needs its event before `Start`.
      EXPECT_EQ(stream.client->SetEventHandle(stream.event), S_OK);
      EXPECT_EQ(stream.client->Start(), S_OK);
      return stream;
    }

    /// Every float of the packets waiting, with the flags of each packet.
    std::vector<float> drain(stream_t &stream, std::vector<DWORD> *flags = nullptr) {
      std::vector<float> samples;
      UINT32 frames = 0;
      // One signal can stand for several packets, so the loop goes on until none is left instead
      // of taking one per wake.
      while (stream.capture->GetNextPacketSize(&frames) == S_OK && frames > 0) {
        BYTE *data = nullptr;
        DWORD packet_flags = 0;
        EXPECT_EQ(stream.capture->GetBuffer(&data, &frames, &packet_flags, nullptr, nullptr), S_OK);
        const auto *floats = reinterpret_cast<const float *>(data);
        // Counts two floats per frame, so this fits stereo streams only. The copy has to happen
        // before `ReleaseBuffer`, after which the data no longer belongs to the reader.
        samples.insert(samples.end(), floats, floats + frames * 2);
        if (flags) {
          flags->push_back(packet_flags);
        }
        EXPECT_EQ(stream.capture->ReleaseBuffer(frames), S_OK);
      }
      return samples;
    }

    com_t<IMMDeviceEnumerator> enumerator;
  };

  TEST_F(winsim_audio, default_scene_has_one_stereo_speaker_default_for_every_role) {
    IMMDeviceCollection *raw = nullptr;
    ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &raw), S_OK);
    // Takes over the reference the call returned, so a later failed assertion does not leak it.
    com_t<IMMDeviceCollection> collection {raw};
    UINT count = 0;
    collection->GetCount(&count);
    EXPECT_EQ(count, 1u);
    // The roles 0, 1 and 2 are eConsole, eMultimedia and eCommunications.
    for (int role = 0; role < 3; ++role) {
      EXPECT_EQ(winsim::audio::default_endpoint(role), winsim::audio::default_speakers_id);
    }
    auto device = default_device();
    EXPECT_EQ(id_of(device.get()), winsim::audio::default_speakers_id);

    IPropertyStore *raw_store = nullptr;
    ASSERT_EQ(device->OpenPropertyStore(STGM_READ, &raw_store), S_OK);
    com_t<IPropertyStore> store {raw_store};
    PROPVARIANT value;
    PropVariantInit(&value);
    ASSERT_EQ(store->GetValue(PKEY_AudioEngine_DeviceFormat, &value), S_OK);
    // The blob is read as a wave format only once its type is certain; with another type the union
    // would hold something else.
    ASSERT_EQ(value.vt, VT_BLOB);
    const auto *format = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(value.blob.pBlobData);
    EXPECT_EQ(format->Samples.wValidBitsPerSample, 24);
    // Frees the blob, so `format` must not be used from here on.
    PropVariantClear(&value);
    EXPECT_EQ(value.vt, VT_EMPTY);
  }

  TEST_F(winsim_audio, unreadable_ids_and_properties_fail_on_demand) {
    auto speakers = winsim::audio::default_speakers();
    speakers.id_unreadable = true;
    speakers.properties_unreadable = true;
    // The changed copy keeps the default speakers' id, so it takes their place, and
    // `default_device` below returns the unreadable one.
    winsim::audio::add_endpoint(speakers);
    auto device = default_device();
    LPWSTR id = nullptr;
    EXPECT_TRUE(FAILED(device->GetId(&id)));
    EXPECT_EQ(id, nullptr);
    IPropertyStore *store = nullptr;
    EXPECT_TRUE(FAILED(device->OpenPropertyStore(STGM_READ, &store)));
  }

  TEST_F(winsim_audio, stepped_periods_hold_a_sine_that_follows_the_default) {
    // Set before the stream starts, so that no audio is produced until the test calls `step`.
    winsim::audio::set_pacing(winsim::audio::pacing_e::stepped);
    auto device = default_device();
    auto stream = start_stream(device.get());
    std::atomic<bool> done {false};
    std::vector<float> samples;
    std::thread consumer {[&] {
      while (!done) {
        // The short timeout lets the thread notice `done` even when no further period is
        // signalled.
        if (WaitForSingleObject(stream.event, 10) == WAIT_OBJECT_0) {
          auto taken = drain(stream);
          samples.insert(samples.end(), taken.begin(), taken.end());
        }
      }
    }};
    // The exact count checked below depends on `step` returning only after the consumer has taken
    // the periods, since `done` is set straight after the last step.
    ASSERT_TRUE(winsim::audio::step(std::chrono::milliseconds {100}));
    auto other = winsim::audio::default_speakers();
    other.id = u"other";
    winsim::audio::add_endpoint(other);
    // The tone follows the default device while the stream stays on the old one, so the following
    // 10 ms have to be silent.
    winsim::audio::set_default(u"other");
    ASSERT_TRUE(winsim::audio::step(std::chrono::milliseconds {10}));
    done = true;
    // `samples` is a plain vector filled by the consumer, so it may be read only after the join.
    consumer.join();
    CloseHandle(stream.event);

    // 110 ms at 48 frames per millisecond and two channels make 10560 floats.
    ASSERT_EQ(samples.size(), 110u * 48 * 2);
    // 440 Hz: sample 0 is sin(0), a quarter period later the peak.
    const std::size_t quarter_period = 48000 / 440 / 4;
    EXPECT_NEAR(samples[0], 0.0f, 1e-6);
    // Integer division makes the quarter period 48000 / 440 = 109, then 109 / 4 = 27 frames.
    // Samples are interleaved, so the left channel of frame 27 is at index 54. The angle there is
    // about 89 degrees, nearly the peak.
    EXPECT_NEAR(samples[2 * 27], winsim::audio::tone_amplitude * std::sin(2 * M_PI * 440 * 27 / 48000.0), 1e-5);
    EXPECT_GT(samples[2 * quarter_period], 0.45f);
    EXPECT_EQ(samples[2 * quarter_period], samples[2 * quarter_period + 1]) << "both channels play the tone";
    // Starts at index 9600, the first float after the 100 ms with the tone, and covers the last
    // 960.
    for (std::size_t index = 100u * 48 * 2; index < samples.size(); ++index) {
      ASSERT_EQ(samples[index], 0.0f) << "the application moved to the new default";
    }
  }

  TEST_F(winsim_audio, scripted_packets_carry_their_flags_and_garbage_when_silent) {
    winsim::audio::set_pacing(winsim::audio::pacing_e::stepped);
    auto device = default_device();
    auto stream = start_stream(device.get());
    // Two packets in one period: 100 frames marked silent, then 50 frames marked as following a
    // gap. The flags below have to come back in this order.
    winsim::audio::script_next_period({{100, true, false}, {50, false, true}});
    std::vector<DWORD> flags;
    std::vector<float> samples;
    std::thread consumer {[&] {
      // A single wait is enough for both packets, because `drain` reads until none is left.
      WaitForSingleObject(stream.event, INFINITE);
      samples = drain(stream, &flags);
    }};
    ASSERT_TRUE(winsim::audio::step(std::chrono::milliseconds {10}));
    consumer.join();
    CloseHandle(stream.event);
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0], static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
    EXPECT_EQ(flags[1], static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY));
    ASSERT_EQ(samples.size(), 150u * 2);
    // Index 10 lies in the silent packet, whose 200 floats come first. Its data is deliberately
    // not zero, so a reader that ignores the flag would pick up noise.
    EXPECT_NE(samples[10], 0.0f) << "a silent packet's data is not to be read";
  }

  TEST_F(winsim_audio, injected_failures_reach_each_call) {
    auto device = default_device();
    auto stream = start_stream(device.get());
    // A failure is queued under the name of the call and spent by the next such call. The cast is
    // needed because an HRESULT is signed while the code is taken unsigned.
    winsim::fail_next("IAudioCaptureClient::GetNextPacketSize", static_cast<std::uint32_t>(AUDCLNT_E_DEVICE_INVALIDATED));
    UINT32 frames = 0;
    EXPECT_EQ(stream.capture->GetNextPacketSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);

    void *client = nullptr;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &client), S_OK);
    com_t<IAudioClient> second {static_cast<IAudioClient *>(client)};
    winsim::fail_next("IAudioClient::GetDevicePeriod", static_cast<std::uint32_t>(E_FAIL));
    REFERENCE_TIME period = 0;
    EXPECT_EQ(second->GetDevicePeriod(&period, nullptr), E_FAIL);
    // The same call now works, which shows that the failure was used up.
    EXPECT_EQ(second->GetDevicePeriod(&period, nullptr), S_OK);
    // Counted in units of 100 ns, so 100000 is a period of 10 ms.
    EXPECT_EQ(period, 100000);

    // This call reports through the last error and not through an HRESULT, so a plain Windows
    // error code is queued.
    winsim::fail_next("AvSetMmThreadCharacteristicsA", ERROR_ACCESS_DENIED);
    DWORD index = 0;
    EXPECT_EQ(AvSetMmThreadCharacteristicsA("Pro Audio", &index), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE registration = AvSetMmThreadCharacteristicsA("Pro Audio", &index);
    // One and not two, as the failed attempt must not count as a registration.
    EXPECT_EQ(winsim::audio::mmcss_registrations(), 1u);
    EXPECT_TRUE(AvRevertMmThreadCharacteristics(registration));
    EXPECT_EQ(winsim::audio::mmcss_registrations(), 0u);
    CloseHandle(stream.event);
  }

  TEST_F(winsim_audio, a_producer_thread_that_cannot_be_made_fails_start_with_an_hresult) {
    winsim::audio::set_pacing(winsim::audio::pacing_e::producer_thread);
    auto device = default_device();
    void *client = nullptr;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &client), S_OK);
    com_t<IAudioClient> audio_client {static_cast<IAudioClient *>(client)};
    WAVEFORMATEXTENSIBLE format {};
    format.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 48000, 48000u * 2 * 4, 8, 32, 22};
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = 0x3;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // Without the event callback flag the stream needs no event handle before `Start`.
    ASSERT_EQ(audio_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 0, 0, &format.Format, nullptr), S_OK);

    // A thread that cannot be made is reported as an errno value, EAGAIN, which `Start` has to
    // translate into an HRESULT for its caller.
    winsim::fail_next("IAudioClient::Start(thread)", EAGAIN);
    EXPECT_EQ(audio_client->Start(), E_OUTOFMEMORY);
    EXPECT_EQ(winsim::audio::running_streams(), 0u) << "a stream that failed to start is not running";
    // S_FALSE says that there was nothing to stop; the stream remains usable, as the next start
    // shows.
    EXPECT_EQ(audio_client->Stop(), S_FALSE);
    EXPECT_EQ(audio_client->Start(), S_OK) << "the next start makes its thread";
    EXPECT_EQ(winsim::audio::running_streams(), 1u);
    EXPECT_EQ(audio_client->Stop(), S_OK);
  }

  // Counts default changes by direction and remembers the thread that reported the last one. It
  // lives on the test's stack, so the reference counts are constants and `Release` never deletes
  // it. It has to be unregistered before it goes out of scope.
  class counting_client_t: public IMMNotificationClient {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override {
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
      return 1;
    }
    ULONG STDMETHODCALLTYPE Release() override {
      return 1;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override {
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override {
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override {
      return S_OK;
    }
    // Runs on a thread other than the test's, which is why the members it writes are atomic.
    // Anything but eRender counts as capture.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) override {
      (flow == eRender ? render : capture) += 1;
      thread = std::this_thread::get_id();
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
      return S_OK;
    }

    std::atomic<int> render {0};
    std::atomic<int> capture {0};
    std::atomic<std::thread::id> thread;
  };

  TEST_F(winsim_audio, policy_changes_notify_on_a_thread_of_the_substitute) {
    counting_client_t client;
    ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
    auto policy = create<IPolicyConfig>(CLSID_CPolicyConfigClient, IID_IPolicyConfig);
    auto other = winsim::audio::default_speakers();
    other.id = u"other";
    winsim::audio::add_endpoint(other);

    // The number in the name picks the role, here eMultimedia with the value 1. The call for
    // eConsole just below therefore still succeeds.
    winsim::fail_next("IPolicyConfig::SetDefaultEndpoint(1)", 0x80070490);
    EXPECT_EQ(policy->SetDefaultEndpoint(u"other", eConsole), S_OK);
    EXPECT_EQ(policy->SetDefaultEndpoint(u"other", eMultimedia), static_cast<HRESULT>(0x80070490));
    EXPECT_EQ(policy->SetDefaultEndpoint(u"missing", eCommunications), static_cast<HRESULT>(0x80070490));
    winsim::audio::notify_capture_default_changed(u"microphone", eConsole);
    // Notifications arrive on another thread, so the counts are reliable only after this flush.
    winsim::audio::flush_notifications();
    // Of the three calls above one succeeded, and the two that failed must not notify. The capture
    // change is counted separately.
    EXPECT_EQ(client.render, 1);
    EXPECT_EQ(client.capture, 1);
    EXPECT_NE(client.thread.load(), std::this_thread::get_id());

    // Hiding the default makes Windows pick another one.
    EXPECT_EQ(policy->SetEndpointVisibility(u"other", FALSE), S_OK);
    EXPECT_EQ(winsim::audio::default_endpoint(eConsole), winsim::audio::default_speakers_id);
    EXPECT_EQ(policy->SetEndpointVisibility(u"other", TRUE), S_OK);
    // Both the hiding and the showing are recorded, in addition to taking effect.
    ASSERT_EQ(winsim::audio::visibility_calls().size(), 2u);

    WAVEFORMATEXTENSIBLE format {};
    // Six channels of 4 bytes make 24 bytes per frame and 48000 * 24 bytes per second; the mask
    // 0x3F has one bit set for each of the six.
    format.Format = {WAVE_FORMAT_EXTENSIBLE, 6, 48000, 48000 * 24, 24, 32, 22};
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = 0x3F;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    EXPECT_EQ(policy->SetDeviceFormat(u"other", &format.Format, nullptr), S_OK);
    EXPECT_EQ(winsim::audio::endpoint(u"other")->mix_format.channels, 6);
    EXPECT_EQ(winsim::audio::device_format_calls().size(), 1u);

    // Asserted because `client` is about to be destroyed and must not be called afterwards.
    ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&client), S_OK);
  }

  TEST_F(winsim_audio, the_driver_package_fails_by_default_and_installs_when_scripted) {
    using install_fn = BOOL (*)(HWND, LPCWSTR, DWORD, PBOOL);
    HMODULE newdev = LoadLibraryExW(u"newdev.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(newdev, nullptr);
    // Looked up by name at run time, so the cast has to repeat the exact signature and calling
    // convention; the compiler cannot check them.
    auto install = reinterpret_cast<install_fn>(GetProcAddress(newdev, "DiInstallDriverW"));
    ASSERT_NE(install, nullptr);
    EXPECT_FALSE(install(nullptr, u"C:\\x.inf", 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The failed installation must not leave an endpoint behind. Only the scripted success below
    // makes one appear.
    EXPECT_FALSE(winsim::audio::endpoint(winsim::audio::virtual_speakers_id));

    // An error of 0 stands for success, so the very same call now installs the driver.
    winsim::audio::set_driver_install_error(0);
    EXPECT_TRUE(install(nullptr, u"C:\\x.inf", 0, nullptr));
    auto installed = winsim::audio::endpoint(winsim::audio::virtual_speakers_id);
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed->interface_name, u"Steam Streaming Speakers");
    // The failed attempt is recorded as well as the successful one.
    EXPECT_EQ(winsim::audio::driver_install_calls().size(), 2u);
    // Comes last, because `install` points into this module.
    FreeLibrary(newdev);
  }

  TEST_F(winsim_audio, events_wake_one_wait_and_reset_themselves) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // A timeout of 0 only asks for the state and returns at once, so the test never blocks.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    // This wait uses up the signal, so the next one times out although nobody reset the event.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    winsim::fail_next("CreateEventW", ERROR_NOT_ENOUGH_MEMORY);
    // Creating an event fails with a null handle, not with INVALID_HANDLE_VALUE.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    CloseHandle(event);
  }
}  // namespace
