/**
 * @file winsim/include/winsim/audio.h
 * @brief Test control of the audio model: endpoints and their defaults, the
 *        application that plays on the default playback endpoint, loopback
 *        capture streams, the audio policy configuration, the virtual
 *        speakers driver package and MMCSS registrations.
 *
 * Default scene: one active stereo playback endpoint (`default_speakers_id`,
 * 48000 Hz float mix format, 24-bit device format), default for all three
 * roles, on which an application plays a 440 Hz sine on both channels; no
 * virtual speakers endpoint; installing the virtual speakers driver fails
 * with error 2 (file not found); capture streams are fed by a producer thread
 * every device period (10 ms) in real time.
 *
 * Loopback: a started capture stream on endpoint E receives, each period, 480
 * frames (10 ms at 48000 Hz) of 32-bit floats in the stream's own channel
 * count; channel c carries the application's tone for c while E is the
 * default console playback endpoint, and silence otherwise (the application
 * follows the default endpoint as Windows moves such streams).
 *
 * Failures through `winsim::fail_next`, named:
 * "CoCreateInstance(MMDeviceEnumerator)", "CoCreateInstance(PolicyConfig)",
 * "IMMDeviceEnumerator::EnumAudioEndpoints",
 * "IMMDeviceEnumerator::GetDefaultAudioEndpoint",
 * "IMMDeviceEnumerator::RegisterEndpointNotificationCallback",
 * "IMMDevice::Activate", "IAudioClient::GetMixFormat",
 * "IAudioClient::GetDevicePeriod", "IAudioClient::Initialize(<channels>)"
 * (per requested channel count, for example "IAudioClient::Initialize(6)"),
 * "IAudioClient::GetBufferSize", "IAudioClient::GetService",
 * "IAudioClient::SetEventHandle", "IAudioClient::Start",
 * "IAudioClient::Start(thread)" (an errno: with producer-thread pacing, the
 * stream's producer thread cannot be made, as under a thread limit; Start
 * answers E_OUTOFMEMORY and the stream stays stopped),
 * "IAudioCaptureClient::GetNextPacketSize", "IAudioCaptureClient::GetBuffer"
 * (HRESULTs, AUDCLNT_E_DEVICE_INVALIDATED for a lost device),
 * "IPolicyConfig::SetDeviceFormat", "IPolicyConfig::SetDefaultEndpoint(<role>)"
 * (role 0, 1 or 2), "IPolicyConfig::SetEndpointVisibility" (HRESULTs),
 * "AvSetMmThreadCharacteristicsA" (a Win32 error, set as the last error).
 *
 * All functions are safe to call from any thread. `winsim::reset_all`
 * restores the default scene (streams still open keep working on it).
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <winsim/core.h>

namespace winsim::audio {

  /// Id of the default scene's speakers.
  inline constexpr char16_t default_speakers_id[] = u"{0.0.0.00000000}.{7d3c1f0e-5b2a-4c8e-9f61-speakers0001}";

  /// Id the virtual speakers endpoint gets when its driver is installed.
  inline constexpr char16_t virtual_speakers_id[] = u"{0.0.0.00000000}.{5f8e2a4b-steam-streaming-speakers}";

  /// A wave format as the model keeps it.
  struct format_t {
    bool extensible = true;  ///< WAVE_FORMAT_EXTENSIBLE with cbSize 22; else plain IEEE float
    bool is_float = true;  ///< IEEE float; else PCM
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint16_t container_bits = 32;
    std::uint16_t valid_bits = 32;
    std::uint32_t channel_mask = 0x3;
  };

  struct endpoint_t {
    std::u16string id;
    /// PKEY_Device_FriendlyName, PKEY_DeviceInterface_FriendlyName and
    /// PKEY_Device_DeviceDesc; absent ones read as VT_EMPTY.
    std::optional<std::u16string> friendly_name;
    std::optional<std::u16string> interface_name;
    std::optional<std::u16string> description;
    bool render = true;  ///< playback (eRender); else recording (eCapture)
    std::uint32_t state = 1;  ///< DEVICE_STATE_*
    bool visible = true;  ///< hidden endpoints are not active
    format_t mix_format;  ///< what GetMixFormat reports
    /// PKEY_AudioEngine_DeviceFormat; absent reads as VT_EMPTY.
    std::optional<format_t> device_format;
    std::uint32_t buffer_frames = 960;  ///< GetBufferSize of its streams
    bool id_unreadable = false;  ///< GetId fails
    bool properties_unreadable = false;  ///< OpenPropertyStore fails
  };

  /// The default scene's speakers.
  endpoint_t default_speakers();

  /// The virtual speakers endpoint as its driver installs it: interface name
  /// "Steam Streaming Speakers", stereo, 32-bit float device format.
  endpoint_t virtual_speakers();

  /// Adds an endpoint (replacing one of the same id); it becomes default for
  /// no role.
  void add_endpoint(endpoint_t endpoint);

  /// Removes every endpoint and every default.
  void clear_endpoints();

  /// The endpoint as the model holds it now.
  std::optional<endpoint_t> endpoint(std::u16string_view id);

  /// Makes a playback endpoint the default for one role, as the user would,
  /// and notifies registered clients. Unknown ids are ignored.
  void set_default(std::u16string_view id, int role);

  /// Makes a playback endpoint the default for all three roles.
  void set_default(std::u16string_view id);

  /// The default playback endpoint of a role (0 console, 1 multimedia,
  /// 2 communications); empty when none.
  std::u16string default_endpoint(int role = 0);

  /// Notifies registered clients of a default change of the recording flow
  /// (which changes nothing else in the model).
  void notify_capture_default_changed(std::u16string_view id, int role);

  /// Waits until every notification queued so far has been delivered.
  void flush_notifications();

  /// The application plays, per channel, a sine of that frequency (0: that
  /// channel silent); channels beyond the list are silent.
  void play_tones(std::vector<double> hz_per_channel);

  /// Amplitude of the application's sines (full scale 1).
  inline constexpr float tone_amplitude = 0.5f;

  /// How capture streams are fed.
  enum class pacing_e {
    producer_thread,  ///< a thread per started stream, one period every 10 ms of real time
    stepped,  ///< only by `step`
  };

  void set_pacing(pacing_e pacing);

  /// Started capture streams.
  std::size_t running_streams();

  /// Waits up to `timeout` until at least `count` capture streams run.
  bool wait_for_running_streams(std::size_t count, std::chrono::milliseconds timeout);

  /// Waits up to `timeout` until a capture stream runs on that endpoint.
  bool wait_for_running_stream_on(std::u16string_view endpoint_id, std::chrono::milliseconds timeout);

  /// With stepped pacing: feeds `duration` of audio (whole 10 ms periods) to
  /// every running stream, one period at a time, each period handed over
  /// (event signalled) and taken (every packet released and the empty
  /// queue seen by GetNextPacketSize) before the next, as a device period
  /// follows the client's return to waiting.
  /// False when a stream did not take a period within 5 s of real time.
  bool step(std::chrono::milliseconds duration);

  /// One packet of a scripted period.
  struct packet_script_t {
    std::uint32_t frames;
    bool silent = false;  ///< flagged silent; its data holds non-zero garbage
    bool discontinuity = false;
  };

  /// The next period of every running stream delivers these packets (tone
  /// data, or garbage when flagged silent) instead of the usual one.
  void script_next_period(std::vector<packet_script_t> packets);

  /// One stream as the model sees it.
  struct stream_info_t {
    std::u16string endpoint_id;
    format_t format;  ///< as initialised
    std::uint32_t stream_flags;
    bool started;
  };

  /// Initialised streams that are still open, oldest first.
  std::vector<stream_info_t> streams();

  /// Device formats given to IPolicyConfig::SetDeviceFormat, successful or
  /// not, oldest first.
  struct format_call_t {
    std::u16string endpoint_id;
    format_t format;
  };

  std::vector<format_call_t> device_format_calls();

  /// Visibility changes asked of IPolicyConfig::SetEndpointVisibility.
  struct visibility_call_t {
    std::u16string endpoint_id;
    bool visible;
  };

  std::vector<visibility_call_t> visibility_calls();

  /// What `DiInstallDriverW` of "newdev.dll" does: 0 installs the virtual
  /// speakers (which Windows makes the default for every role), any other
  /// value fails with it as the last error.
  void set_driver_install_error(std::uint32_t error);

  /// INF paths given to `DiInstallDriverW`, oldest first.
  std::vector<std::u16string> driver_install_calls();

  /// Live "Pro Audio" registrations (AvSetMmThreadCharacteristicsA not yet
  /// reverted).
  std::size_t mmcss_registrations();

  /// CoInitializeEx calls not yet undone by CoUninitialize.
  int com_initializations();

}  // namespace winsim::audio
