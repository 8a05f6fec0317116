/**
 * @file src/platform/windows/audio/mic_wasapi.h
 * @brief The Windows microphone: a shared-mode WASAPI loopback stream of
 *        the default playback device, handed out one sample frame at a time.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include "src/platform/audio.h"
#include "src/platform/windows/audio/audio_layouts.h"
#include "src/platform/windows/audio/com_ptr.h"

namespace platf::audio {
  /**
   * @brief Endpoint notifications: a change of the default playback device
   *        raises `default_changed`. Lives inside its microphone and counts
   *        no references; its callbacks run on a Windows thread and touch
   *        only the atomic flag.
   */
  class audio_notification_t: public IMMNotificationClient {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR device_id, DWORD new_state) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR device_id) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR device_id) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR device_id) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR device_id, const PROPERTYKEY key) override;

    std::atomic<bool> default_changed {false};
  };

  /** Closes a Windows handle. */
  struct handle_close_t {
    void operator()(HANDLE handle) const noexcept {
      CloseHandle(handle);
    }
  };

  /**
   * @brief A loopback capture stream. Created, used and destroyed on one
   *        thread (the session's capture thread).
   */
  class mic_wasapi_t: public mic_t {
  public:
    ~mic_wasapi_t() override;

    /** `ok`, `reinit`, `timeout` or `error`. */
    capture_result_e sample(std::vector<float> &frame) override;

    /** One wait for data and the copy of what arrived into `pending`. */
    capture_result_e collect();

    std::unique_ptr<void, handle_close_t> wake_event;
    com_ptr<IMMDeviceEnumerator> enumerator;
    com_ptr<IAudioClient> client;
    com_ptr<IAudioCaptureClient> capture_client;
    audio_notification_t notifier;
    bool notifier_registered = false;
    /** Run on the capture thread when the default playback device changed. */
    std::function<void()> on_default_changed;
    DWORD wait_timeout_ms = 0;
    /** Captured floats not yet handed out, oldest first. */
    std::unique_ptr<float[]> pending;
    std::size_t pending_capacity = 0;
    std::size_t pending_end = 0;
    int channels = 0;
    bool continuous = false;
    HANDLE mmcss_handle = nullptr;
  };

  /** An initialised shared-mode loopback client for the layout; empty (logged) on failure. */
  com_ptr<IAudioClient> make_audio_client(IMMDevice *device, const layout_t &layout);
}  // namespace platf::audio
