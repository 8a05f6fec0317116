/**
 * @file winsim/src/audio/model.h
 * @brief The audio model's state shared by its COM objects: endpoints,
 *        defaults, the playing application, capture streams and the
 *        notification thread.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <mmdeviceapi.h>
#include <mmreg.h>

#include "sync/event_object.h"
#include "winsim/audio.h"

namespace winsim::audio::model {

  /// An error injected through `winsim::fail_next`, as the HRESULT it stands for.
  inline HRESULT hresult_of(std::uint32_t error) {
    return static_cast<HRESULT>(error);
  }

  /// Frames of one device period (10 ms at 48000 Hz).
  inline constexpr std::uint32_t period_frames = 480;

  /// The device period in 100-ns units.
  inline constexpr long long period_hns = 100'000;

  struct packet_t {
    std::vector<float> samples;
    std::uint32_t frames;
    std::uint32_t flags;
  };

  /// One capture stream; every field is guarded by the model's mutex.
  struct stream_t {
    std::u16string endpoint_id;
    format_t format;
    std::uint32_t stream_flags = 0;
    std::uint32_t buffer_frames = 0;
    bool initialized = false;
    bool started = false;
    bool closed = false;
    std::shared_ptr<sync::event_object_t> event;
    std::deque<packet_t> packets;
    bool front_held = false;  ///< GetBuffer handed out the front packet
    /// The client found no packet left after the last period, so its
    /// capture loop went back to waiting for the next one.
    bool drained = true;
    std::uint64_t position = 0;  ///< frames produced so far
    std::vector<packet_script_t> scripted;  ///< the next period's packets
  };

  struct state_t {
    std::mutex mutex;
    /// Signalled when a stream starts, stops, closes or releases a packet.
    std::condition_variable streams_changed;
    std::vector<endpoint_t> endpoints;
    std::u16string defaults[3];
    std::vector<double> tones;
    pacing_e pacing = pacing_e::producer_thread;
    std::vector<std::shared_ptr<stream_t>> streams;
    std::vector<format_call_t> device_format_calls;
    std::vector<visibility_call_t> visibility_calls;
    std::uint32_t driver_install_error = 2;
    std::vector<std::u16string> driver_install_calls;
    std::vector<std::uintptr_t> mmcss_handles;
    std::uintptr_t next_mmcss_handle = 0x7A000;
  };

  /// The model, set to the default scene at first use.
  state_t &state();

  /// The endpoint with that id, or null; under the model's mutex.
  endpoint_t *find_endpoint(state_t &model, std::u16string_view id);

  /// Active and visible.
  bool is_active(const endpoint_t &endpoint);

  /// Makes an endpoint default for a role and queues the notification when
  /// that changed anything; under the model's mutex.
  void change_default(state_t &model, const std::u16string &id, int role);

  /// Appends one period to a started stream and signals its event; under
  /// the model's mutex.
  void produce_period(state_t &model, stream_t &stream);

  /// Format records.
  WAVEFORMATEXTENSIBLE to_waveformat(const format_t &format);
  std::optional<format_t> from_waveformat(const WAVEFORMATEX *format);

  /// Endpoint notifications, delivered on the model's own thread.
  void register_client(IMMNotificationClient *client);

  /// Removes a client, waiting for a delivery to it that is under way.
  bool unregister_client(IMMNotificationClient *client);
  void post_default_changed(EDataFlow flow, ERole role, std::u16string id);

}  // namespace winsim::audio::model
