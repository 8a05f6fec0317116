/**
 * @file src/platform/windows/audio/mic_wasapi.cpp
 * @brief Loopback capture of the default playback device: creating the
 *        stream, collecting its packets and handing out sample frames.
 */
#include "src/platform/windows/audio/mic_wasapi.h"

#include <algorithm>
#include <cstring>

#include <avrt.h>
#include <combaseapi.h>
#include <ksmedia.h>

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/audio/audio_control.h"

namespace platf::audio {
  namespace {
    // The event flag lets collect sleep until data arrives. The conversion flags have Windows turn
    // the device's mix format into the requested rate and sample type, so a 44100 Hz device still
    // delivers 48000 Hz floats.
    constexpr DWORD loopback_stream_flags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                            AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
    /** The usual device period (10 ms, in 100-ns units), assumed when the device cannot tell its own. */
    constexpr REFERENCE_TIME usual_device_period = 100'000;

    // The sample type is fixed to 32-bit float whatever the device uses, because collect copies
    // the packets as floats. A stereo frame is 2 * 4 = 8 bytes.
    WAVEFORMATEXTENSIBLE capture_format(const layout_t &layout) {
      WAVEFORMATEXTENSIBLE format {};
      format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
      format.Format.nChannels = layout.channels;
      format.Format.nSamplesPerSec = stream_sample_rate;
      format.Format.wBitsPerSample = 32;
      format.Format.nBlockAlign = static_cast<WORD>(layout.channels * 4);
      format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * stream_sample_rate;
      format.Format.cbSize = 22;
      format.Samples.wValidBitsPerSample = 32;
      format.dwChannelMask = layout.capture_mask;
      format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
      return format;
    }

    /** Takes the device's own speaker positions when its mix format has the layout's channel count. */
    void adopt_mix_mask(WAVEFORMATEXTENSIBLE &format, const WAVEFORMATEX &mix_format) {
      // The tag and the extension size are checked before the cast, since a plain WAVEFORMATEX
      // ends before the mask and reading it would run past the block.
      if (mix_format.nChannels == format.Format.nChannels && mix_format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix_format.cbSize >= 22) {
        // A 5.1 device may use side speakers where the layout names back ones. Asking for the
        // device's own positions keeps Windows from remixing between the two.
        format.dwChannelMask = reinterpret_cast<const WAVEFORMATEXTENSIBLE &>(mix_format).dwChannelMask;
      }
    }

    // Picks the layout by exact channel count, so 4 channels, for example, skip all the layouts
    // and give an empty pointer. A layout that matches but cannot be opened is not replaced by one
    // with other channels.
    com_ptr<IAudioClient> open_client_for_channels(IMMDevice *device, int channels) {
      for (const auto &layout : layouts) {
        if (layout.channels != channels) {
          BOOST_LOG(debug) << "Skipping audio format [" << layout.name << "] with channel count [" << layout.channels << " != " << channels << "]";
          continue;
        }
        BOOST_LOG(debug) << "Trying audio format [" << layout.name << "]";
        if (auto client = make_audio_client(device, layout)) {
          BOOST_LOG(debug) << "Found audio format [" << layout.name << "]";
          return client;
        }
      }
      return nullptr;
    }
  }  // namespace

  HRESULT STDMETHODCALLTYPE audio_notification_t::QueryInterface(REFIID iid, void **object) {
    if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
      AddRef();
      *object = static_cast<IMMNotificationClient *>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  ULONG STDMETHODCALLTYPE audio_notification_t::AddRef() {
    // The count is a constant because the object is a member of its microphone: a Release must not
    // delete it, and the microphone has to unregister it before going away.
    return 1;
  }

  ULONG STDMETHODCALLTYPE audio_notification_t::Release() {
    return 1;
  }

  HRESULT STDMETHODCALLTYPE audio_notification_t::OnDeviceStateChanged(LPCWSTR, DWORD) {
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE audio_notification_t::OnDeviceAdded(LPCWSTR) {
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE audio_notification_t::OnDeviceRemoved(LPCWSTR) {
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE audio_notification_t::OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) {
    // Changes of recording devices are ignored. The role is not looked at, so one change reported
    // for several roles raises the same flag repeatedly, and collect takes those raised so far as
    // one.
    if (flow == eRender) {
      default_changed = true;
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE audio_notification_t::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) {
    return S_OK;
  }

  // Works in a fixed order: activate, read the mix format, adjust the speaker mask, then
  // initialize. The mask has to be settled before Initialize, which fixes the stream's format. An
  // early return drops the client through its owning pointer.
  com_ptr<IAudioClient> make_audio_client(IMMDevice *device, const layout_t &layout) {
    void *raw_client = nullptr;
    auto status = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &raw_client);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't activate Device: [" << hresult_text(status) << "]";
      return nullptr;
    }
    com_ptr<IAudioClient> client {static_cast<IAudioClient *>(raw_client)};

    auto format = capture_format(layout);
    WAVEFORMATEX *raw_mix_format = nullptr;
    status = client->GetMixFormat(&raw_mix_format);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't get mix format for audio device: [" << hresult_text(status) << "]";
      return nullptr;
    }
    {
      // The block is COM task memory that this function must free, and it is needed only for the
      // mask and the log line.
      task_memory_ptr<WAVEFORMATEX> mix_format {raw_mix_format};
      adopt_mix_mask(format, *mix_format);
      BOOST_LOG(info) << "Audio mixer format is " << mix_format->wBitsPerSample << "-bit, " << mix_format->nSamplesPerSec << " Hz, "
                      << (mix_format->nSamplesPerSec != stream_sample_rate ? "will be resampled to 48000 by Windows" : "no resampling needed");
    }

    // The two zero durations leave buffer size and period to the audio engine, as event-driven
    // shared mode expects. The size it picked is read back later to size the pending buffer.
    status = client->Initialize(AUDCLNT_SHAREMODE_SHARED, loopback_stream_flags, 0, 0, &format.Format, nullptr);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't initialize audio client for [" << layout.name << "]: [" << hresult_text(status) << "]";
      return nullptr;
    }
    BOOST_LOG(info) << "Audio capture format is " << logging::in_brackets(describe_waveformat(format));
    return client;
  }

  // Builds the microphone step by step in one object, so a return at any failing step lets its
  // destructor undo just what was set up. It must run on the thread that will capture, because the
  // MMCSS registration belongs to the calling thread. The stream starts only once buffer, capture
  // service and event are in place.
  std::unique_ptr<mic_t> audio_control_t::microphone(const std::uint8_t *, int channels, std::uint32_t, std::uint32_t frame_size, bool continuous_audio, bool) {
    auto mic = std::make_unique<mic_wasapi_t>();

    // An auto-reset event: a successful wait clears it, so collect has to drain the packets that
    // are ready before it waits again.
    mic->wake_event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!mic->wake_event) {
      BOOST_LOG(error) << "Couldn't create Event handle";
      return nullptr;
    }

    void *raw_enumerator = nullptr;
    auto status = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &raw_enumerator);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't create Device Enumerator [" << hresult_text(status) << "]";
      return nullptr;
    }
    mic->enumerator.reset(static_cast<IMMDeviceEnumerator *>(raw_enumerator));

    // Registered before the default device is looked up, so a switch that happens during set-up
    // still raises the flag and leads to a reinit on the first collect.
    status = mic->enumerator->RegisterEndpointNotificationCallback(&mic->notifier);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't register endpoint notification [" << hresult_text(status) << "]";
      return nullptr;
    }
    // Tells the destructor that there is something to unregister; an earlier failure leaves it
    // false.
    mic->notifier_registered = true;

    auto device = default_device(mic->enumerator.get());
    if (!device) {
      return nullptr;
    }

    mic->client = open_client_for_channels(device.get(), channels);
    if (!mic->client) {
      BOOST_LOG(error) << "Couldn't find supported format for audio";
      return nullptr;
    }
    mic->channels = channels;

    REFERENCE_TIME device_period = 0;
    status = mic->client->GetDevicePeriod(&device_period, nullptr);
    if (FAILED(status) || device_period <= 0) {
      // A zero wait would make every wait return at once and the capture
      // thread spin; wait as for the usual period instead.
      BOOST_LOG(warning) << "Couldn't get audio device period [" << hresult_text(status) << "]; assuming 10 ms";
      device_period = usual_device_period;
    }
    mic->wait_timeout_ms = static_cast<DWORD>(device_period / 1000);
    mic->continuous = continuous_audio;

    UINT32 buffer_frames = 0;
    status = mic->client->GetBufferSize(&buffer_frames);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't acquire the number of audio frames [" << hresult_text(status) << "]";
      return nullptr;
    }

    // Counts floats, not frames. With 2 channels, a frame size of 480 and a device buffer of 1056
    // frames this is 2 * 2 * 1056 = 4224. The doubling leaves room for a full device buffer on top
    // of an unfinished sample frame.
    mic->pending_capacity = 2 * static_cast<std::size_t>(channels) * std::max<std::size_t>(frame_size, buffer_frames);
    mic->pending = std::make_unique<float[]>(mic->pending_capacity);
    mic->pending_end = 0;

    void *raw_capture_client = nullptr;
    status = mic->client->GetService(IID_IAudioCaptureClient, &raw_capture_client);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't initialize audio capture client [" << hresult_text(status) << "]";
      return nullptr;
    }
    mic->capture_client.reset(static_cast<IAudioCaptureClient *>(raw_capture_client));

    // An event-driven stream needs its event before Start, which would otherwise fail.
    status = mic->client->SetEventHandle(mic->wake_event.get());
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't set event handle [" << hresult_text(status) << "]";
      return nullptr;
    }

    DWORD task_index = 0;
    mic->mmcss_handle = AvSetMmThreadCharacteristicsA("Pro Audio", &task_index);
    // Only the thread's priority boost is lost here, so capture goes on without it.
    if (!mic->mmcss_handle) {
      BOOST_LOG(error) << "Couldn't associate audio capture thread with Pro Audio MMCSS task [" << util::hex(GetLastError()) << "]";
    }

    status = mic->client->Start();
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't start recording [" << hresult_text(status) << "]";
      return nullptr;
    }
    // The device was needed just to activate the client, which holds on to what it needs.
    device.reset();

    // Only a virtual sink is put back when the default device changes; with an ordinary sink the
    // capture follows the new default. The choice is made once, for the sink current at this
    // moment.
    if (parse_virtual_sink(current_sink())) {
      // Holds a bare pointer to this control, which must therefore outlive the microphone. The
      // sink name is read again when the callback runs, so a later switch is respected.
      mic->on_default_changed = [this] {
        const auto sink = current_sink();
        BOOST_LOG(info) << "Resetting sink to [" << sink << "] after default changed";
        set_sink(sink);
      };
    }
    return mic;
  }

  // Also runs on half-built microphones, hence the checks. It must run on the capture thread,
  // which is the one that can revert its MMCSS registration.
  mic_wasapi_t::~mic_wasapi_t() {
    if (notifier_registered && enumerator) {
      // Comes first, so that no notification can reach the notifier while the members are being
      // torn down.
      enumerator->UnregisterEndpointNotificationCallback(&notifier);
    }
    if (client) {
      client->Stop();
    }
    if (mmcss_handle) {
      AvRevertMmThreadCharacteristics(mmcss_handle);
    }
    pending.reset();
    on_default_changed = nullptr;
    // Services of the audio client go before the client, and the event goes last because the
    // client signals it.
    capture_client.reset();
    client.reset();
    enumerator.reset();
    wake_event.reset();
  }

  // Handles a device change first, then waits once and drains the ready packets. `ok` means the
  // queue was emptied, not that enough arrived for a sample frame; sample calls again until it has
  // enough.
  capture_result_e mic_wasapi_t::collect() {
    // The exchange reads and clears the flag in one step, so a notification arriving in between is
    // not lost. A change that comes during the wait below is seen on the next call.
    if (notifier.default_changed.exchange(false)) {
      if (on_default_changed) {
        on_default_changed();
      }
      return capture_result_e::reinit;
    }

    const auto wait_result = WaitForSingleObject(wake_event.get(), wait_timeout_ms);
    if (wait_result == WAIT_TIMEOUT) {
      return capture_result_e::timeout;
    }
    if (wait_result != WAIT_OBJECT_0) {
      BOOST_LOG(error) << "Couldn't wait for audio event: [" << util::hex(wait_result) << "]";
      return capture_result_e::error;
    }

    // One event may stand for several packets, so it reads until the next size is 0. Stopping
    // after the first would leave data queued with the event already cleared.
    while (true) {
      UINT32 packet_frames = 0;
      auto status = capture_client->GetNextPacketSize(&packet_frames);
      if (FAILED(status)) {
        // An invalidated device, such as one unplugged or reconfigured, calls for a new stream and
        // not for giving up.
        return status == AUDCLNT_E_DEVICE_INVALIDATED ? capture_result_e::reinit : capture_result_e::error;
      }
      if (packet_frames == 0) {
        return capture_result_e::ok;
      }

      BYTE *data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      status = capture_client->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (FAILED(status)) {
        if (status == AUDCLNT_E_DEVICE_INVALIDATED) {
          return capture_result_e::reinit;
        }
        BOOST_LOG(error) << "Couldn't capture audio [" << hresult_text(status) << "]";
        return capture_result_e::error;
      }

      if (flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) {
        BOOST_LOG(debug) << "Audio capture signaled buffer discontinuity";
      }

      std::size_t count = static_cast<std::size_t>(channels) * frames;
      const std::size_t room = pending_capacity - pending_end;
      // Keeps the start of the packet and drops the rest. With 4224 floats of capacity and 4000
      // pending, a packet of 480 floats is cut to 224.
      if (count > room) {
        BOOST_LOG(warning) << "Audio capture buffer overflow";
        count = room;
      }
      // With this flag the packet's contents are to be ignored, so zeros are written in place of
      // whatever the buffer holds.
      if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
        std::fill_n(pending.get() + pending_end, count, 0.0f);
      } else {
        std::copy_n(reinterpret_cast<const float *>(data), count, pending.get() + pending_end);
      }
      pending_end += count;
      // Returns the whole packet even if part was dropped, and must happen before the next
      // GetBuffer.
      capture_client->ReleaseBuffer(frames);
    }
  }

  // The caller's vector size sets how many floats are wanted, and it must not exceed half the
  // pending capacity. Floats gathered before a timeout or another early return stay pending for
  // the next call.
  capture_result_e mic_wasapi_t::sample(std::vector<float> &frame) {
    const std::size_t needed = frame.size();
    while (pending_end < needed) {
      const auto result = collect();
      if (result == capture_result_e::timeout) {
        if (!continuous) {
          return result;
        }
        // Adds a full frame of silence after the real samples. With 100 of 960 floats pending this
        // makes 1060: the call returns the 100 followed by 860 zeros and keeps 100 zeros. Since
        // pending_end is below `needed` here, the result stays under twice `needed`.
        std::fill_n(pending.get() + pending_end, needed, 0.0f);
        pending_end += needed;
        continue;
      }
      if (result != capture_result_e::ok) {
        return result;
      }
    }
    std::copy_n(pending.get(), needed, frame.begin());
    // Moves the remainder to the front so the oldest float is at index 0 again. The ranges may
    // overlap, which a forward copy allows because the destination starts before the source.
    std::copy(pending.get() + needed, pending.get() + pending_end, pending.get());
    pending_end -= needed;
    return capture_result_e::ok;
  }
}  // namespace platf::audio
