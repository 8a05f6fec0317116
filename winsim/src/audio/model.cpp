/**
 * @file winsim/src/audio/model.cpp
 * @brief The audio model: default scene, control functions, loopback
 *        signal and the notification thread.
 */
#include "audio/model.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <utility>

#include <audioclient.h>
#include <ksmedia.h>

#include "audio/newdev.h"
#include "core/failures.h"
#include "winsim/modules.h"

namespace winsim::audio::model {
  namespace {
    struct notification_t {
      EDataFlow flow;
      ERole role;
      std::u16string id;
    };

    /// Delivers notifications one at a time on its own thread, started at
    /// the first one and joined at process exit.
    class notifier_t {
    public:
      // Notifications still queued are delivered before the thread ends, because run() returns
      // only once its queue is empty.
      ~notifier_t() {
        {
          std::lock_guard lock {_mutex};
          _stopping = true;
          _condition.notify_all();
        }
        if (_thread.joinable()) {
          _thread.join();
        }
      }

      // Queues the notification and returns without waiting for its delivery. It takes none of the
      // model's locks, so it may be called with the model's mutex held, as change_default does.
      void post(notification_t notification) {
        std::lock_guard lock {_mutex};
        _queue.push_back(std::move(notification));
        ++_posted;
        // The thread is created under the lock, so two first posts cannot both start one. It
        // blocks on the same mutex until this method returns.
        if (!_thread.joinable()) {
          _thread = std::thread {[this] {
            run();
          }};
        }
        _condition.notify_all();
      }

      void add(IMMNotificationClient *client) {
        std::lock_guard lock {_mutex};
        _clients.push_back(client);
      }

      // Takes the dispatch lock before the list's lock, the same order as deliver(); the reverse
      // order could deadlock against it. Returns false if the client was not registered.
      bool remove(IMMNotificationClient *client) {
        std::lock_guard dispatch {_dispatch_mutex};
        std::lock_guard lock {_mutex};
        return std::erase(_clients, client) > 0;
      }

      // Waits until everything posted has been delivered. The count rises after the callbacks
      // return, so their effects are complete by then. A callback must not call this, as its own
      // notification is not yet counted.
      void flush() {
        std::unique_lock lock {_mutex};
        _condition.wait(lock, [this] {
          return _delivered == _posted;
        });
      }

    private:
      void run() {
        std::unique_lock lock {_mutex};
        while (true) {
          _condition.wait(lock, [this] {
            return _stopping || !_queue.empty();
          });
          // Reached with an empty queue only when stopping, since the wait otherwise ends with
          // something to deliver.
          if (_queue.empty()) {
            return;
          }
          auto notification = std::move(_queue.front());
          _queue.pop_front();
          // The lock is released during delivery so that clients can post or register from their
          // callbacks, and so that other threads are not held up by a slow client.
          lock.unlock();
          deliver(notification);
          lock.lock();
          ++_delivered;
          // One condition serves both the thread and flush(), hence notify_all: notify_one might
          // wake the wrong waiter.
          _condition.notify_all();
        }
      }

      // Holds the dispatch lock so that a client being removed waits until
      // its callback has returned.
      void deliver(const notification_t &notification) {
        std::lock_guard dispatch {_dispatch_mutex};
        std::vector<IMMNotificationClient *> clients;
        {
          std::lock_guard lock {_mutex};
          // Copies the list so that the calls below run without the list's lock. A client added
          // during a delivery gets the next notification, not this one.
          clients = _clients;
        }
        for (auto *client : clients) {
          // The id's text belongs to the notification and is valid only during the call; a client
          // that needs it longer must copy it.
          client->OnDefaultDeviceChanged(notification.flow, notification.role, notification.id.c_str());
        }
      }

      std::mutex _mutex;
      // Held through a whole round of callbacks, while _mutex guards the queue, the client list
      // and the counters for short moments.
      std::mutex _dispatch_mutex;
      std::condition_variable _condition;
      std::deque<notification_t> _queue;
      std::vector<IMMNotificationClient *> _clients;
      std::uint64_t _posted = 0;
      std::uint64_t _delivered = 0;
      bool _stopping = false;
      std::thread _thread;
    };

    notifier_t &notifier() {
      static notifier_t instance;
      return instance;
    }

    // Puts the scene's settings and recorded calls back to their starting values. The defaults are
    // assigned directly, without change_default, so a reset sends no notifications. The caller
    // holds the mutex, except while the model is being built.
    void set_default_scene(state_t &model) {
      model.endpoints = {default_speakers()};
      for (auto &id : model.defaults) {
        id = default_speakers_id;
      }
      model.tones = {440.0, 440.0};
      model.pacing = pacing_e::producer_thread;
      model.device_format_calls.clear();
      model.visibility_calls.clear();
      model.driver_install_error = 2;
      model.driver_install_calls.clear();
      model.mmcss_handles.clear();
      // Streams belong to their audio clients and stay in the list; only scripted packets they
      // have not yet played are dropped.
      for (auto &stream : model.streams) {
        stream->scripted.clear();
      }
    }

    void reset_model() {
      auto &model = state();
      {
        std::lock_guard lock {model.mutex};
        set_default_scene(model);
      }
      // Runs after the block above has released the model's mutex.
      install_newdev_module();
    }

    // Computes one sample of a channel's sine. A channel without a tone, or with a frequency of 0
    // or less, is silent. For 1000 Hz, frame 12 lies at 12 / 48000 = 0.00025 s, a quarter of a
    // cycle, so the sample equals tone_amplitude.
    float tone_sample(const state_t &model, std::size_t channel, std::uint64_t frame) {
      if (channel >= model.tones.size() || model.tones[channel] <= 0) {
        return 0.0f;
      }
      const double seconds = static_cast<double>(frame) / 48000.0;
      return tone_amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * model.tones[channel] * seconds));
    }

    // Builds one packet and advances the stream's position. The samples start at zero, and tones
    // are written only if the stream's endpoint is the console default and the packet is not
    // silent; capturing another endpoint gives zeros.
    packet_t make_packet(const state_t &model, stream_t &stream, const packet_script_t &script) {
      const auto channels = stream.format.channels;
      packet_t packet {std::vector<float>(static_cast<std::size_t>(script.frames) * channels), script.frames, 0};
      if (script.silent) {
        packet.flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        // A silent packet holds 1.0 in all its samples instead of zeros, so a client that reads
        // them despite the flag gets full-scale data, not silence.
        std::fill(packet.samples.begin(), packet.samples.end(), 1.0f);
      }
      if (script.discontinuity) {
        packet.flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      }
      const bool playing = model.defaults[eConsole] == stream.endpoint_id;
      for (std::uint32_t frame = 0; frame < script.frames && playing && !script.silent; ++frame) {
        for (std::size_t channel = 0; channel < channels; ++channel) {
          // Samples are interleaved by frame: with 2 channels, frame 3 of channel 1 is at index 3
          // * 2 + 1 = 7. Adding the stream's position continues the sine across packets.
          packet.samples[frame * channels + channel] = tone_sample(model, channel, stream.position + frame);
        }
      }
      // Advances for silent packets too, so a tone resumes at the phase it would have had without
      // the gap.
      stream.position += script.frames;
      return packet;
    }

    std::uint32_t queued_frames(const stream_t &stream) {
      std::uint32_t frames = 0;
      for (const auto &packet : stream.packets) {
        frames += packet.frames;
      }
      return frames;
    }

    // A full device buffer loses its oldest packets, as an overrun does;
    // the packet the client holds stays.
    void drop_overrun(stream_t &stream) {
      // Stops once the queue fits, or when only the held packet and one more remain, or just one
      // if none is held, so the newest packet survives even if it alone exceeds the buffer. With
      // 1000 buffer frames and three packets of 480, the sum of 1440 loses one packet and 960
      // stay.
      while (queued_frames(stream) > stream.buffer_frames && stream.packets.size() > (stream.front_held ? 2u : 1u)) {
        // The held packet is at the front, so the oldest one that may go is then at index 1.
        stream.packets.erase(stream.packets.begin() + (stream.front_held ? 1 : 0));
        stream.packets.back().flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
      }
    }
  }  // namespace

  // Builds the model on first use, once even if several threads call at the same time. It is
  // created with new and not deleted, so it still exists while other static objects, such as the
  // notifier, are destroyed at exit.
  state_t &state() {
    static state_t *model = [] {
      // The module table registers its reset first, so that reset_all
      // reinstalls newdev.dll after the table forgot it.
      winsim::modules::reference_count("newdev.dll");
      auto *created = new state_t;
      set_default_scene(*created);
      core::register_reset(&reset_model);
      return created;
    }();
    // A second static makes the installation run once, after the model exists; the comma
    // expression only supplies a value to initialize it with.
    static bool installed = (install_newdev_module(), true);
    (void) installed;
    return *model;
  }

  // The pointer refers into the endpoint list, so it is valid only while the caller holds the
  // mutex and the list is unchanged. Returns null for an unknown id.
  endpoint_t *find_endpoint(state_t &model, std::u16string_view id) {
    for (auto &endpoint : model.endpoints) {
      if (endpoint.id == id) {
        return &endpoint;
      }
    }
    return nullptr;
  }

  bool is_active(const endpoint_t &endpoint) {
    return endpoint.state == DEVICE_STATE_ACTIVE && endpoint.visible;
  }

  // Setting the same endpoint again sends nothing; a real change posts one notification for the
  // role. The caller holds the mutex and has checked that the role is 0 to 2.
  void change_default(state_t &model, const std::u16string &id, int role) {
    if (model.defaults[role] == id) {
      return;
    }
    model.defaults[role] = id;
    post_default_changed(eRender, static_cast<ERole>(role), id);
  }

  // Adds one device period to a running stream, for the producer thread as well as for step(). The
  // caller holds the model's mutex. A stopped or closed stream is left untouched and its event is
  // not set.
  void produce_period(state_t &model, stream_t &stream) {
    if (!stream.started || stream.closed) {
      return;
    }
    // Takes the script out of the stream, so it shapes a single period and the following ones are
    // regular again.
    auto scripted = std::exchange(stream.scripted, {});
    if (scripted.empty()) {
      stream.packets.push_back(make_packet(model, stream, {period_frames}));
      drop_overrun(stream);
    } else {
      for (const auto &script : scripted) {
        // A script may give several packets in one period. They are queued as written, without the
        // overrun check that regular periods get.
        stream.packets.push_back(make_packet(model, stream, script));
      }
    }
    // Cleared before the event is set, so that step() waits until the client has emptied the queue
    // again.
    stream.drained = false;
    if (stream.event) {
      stream.event->set();
    }
  }

  WAVEFORMATEXTENSIBLE to_waveformat(const format_t &format) {
    WAVEFORMATEXTENSIBLE wave {};
    wave.Format.wFormatTag = format.extensible ? WAVE_FORMAT_EXTENSIBLE : (format.is_float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    wave.Format.nChannels = format.channels;
    wave.Format.nSamplesPerSec = format.sample_rate;
    wave.Format.wBitsPerSample = format.container_bits;
    // Bytes per frame: 2 channels of 32 bits give 2 * 32 / 8 = 8, and at 48000 Hz the next line
    // makes that 384000 bytes per second.
    wave.Format.nBlockAlign = static_cast<WORD>(format.channels * format.container_bits / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * format.sample_rate;
    // The bytes that follow WAVEFORMATEX in the extensible structure: 2 for the valid bits, 4 for
    // the channel mask and 16 for the subformat.
    wave.Format.cbSize = format.extensible ? 22 : 0;
    wave.Samples.wValidBitsPerSample = format.valid_bits;
    wave.dwChannelMask = format.channel_mask;
    wave.SubFormat = format.is_float ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
    return wave;
  }

  // Returns nothing for a null pointer or for an encoding other than integer PCM and float. Sizes
  // and rates are passed on unchecked; Initialize decides which of them it accepts.
  std::optional<format_t> from_waveformat(const WAVEFORMATEX *format) {
    if (!format) {
      return std::nullopt;
    }
    format_t result;
    result.channels = format->nChannels;
    result.sample_rate = format->nSamplesPerSec;
    result.container_bits = format->wBitsPerSample;
    result.valid_bits = format->wBitsPerSample;
    result.channel_mask = 0;
    // The size is checked before the cast, since the fields behind the basic structure exist only
    // if cbSize covers them. A format tagged as extensible but too short falls through to the tag
    // check below and is refused.
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
      const auto *extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(format);
      result.extensible = true;
      result.is_float = extensible->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
      if (!result.is_float && !(extensible->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) {
        return std::nullopt;
      }
      result.valid_bits = extensible->Samples.wValidBitsPerSample;
      result.channel_mask = extensible->dwChannelMask;
      return result;
    }
    if (format->wFormatTag != WAVE_FORMAT_IEEE_FLOAT && format->wFormatTag != WAVE_FORMAT_PCM) {
      return std::nullopt;
    }
    result.extensible = false;
    result.is_float = format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    return result;
  }

  void register_client(IMMNotificationClient *client) {
    notifier().add(client);
  }

  bool unregister_client(IMMNotificationClient *client) {
    return notifier().remove(client);
  }

  void post_default_changed(EDataFlow flow, ERole role, std::u16string id) {
    notifier().post({flow, role, std::move(id)});
  }
}  // namespace winsim::audio::model

namespace winsim::audio {
  using model::state;

  endpoint_t default_speakers() {
    endpoint_t speakers;
    speakers.id = default_speakers_id;
    speakers.friendly_name = u"Speakers (High Definition Audio Device)";
    speakers.interface_name = u"High Definition Audio Device";
    speakers.description = u"Speakers";
    speakers.device_format = format_t {true, false, 2, 48000, 32, 24, 0x3};
    return speakers;
  }

  endpoint_t virtual_speakers() {
    endpoint_t speakers;
    speakers.id = virtual_speakers_id;
    speakers.friendly_name = u"Speakers (Steam Streaming Speakers)";
    speakers.interface_name = u"Steam Streaming Speakers";
    speakers.description = u"Speakers";
    speakers.device_format = format_t {};
    return speakers;
  }

  // An endpoint with a known id is replaced in place and keeps its position in the list; a new one
  // goes to the end. The defaults are not touched and no notification is sent.
  void add_endpoint(endpoint_t endpoint) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    if (auto *existing = model::find_endpoint(model, endpoint.id)) {
      *existing = std::move(endpoint);
      return;
    }
    model.endpoints.push_back(std::move(endpoint));
  }

  // Clears the defaults too, without notifications. Open streams stay in the list, but their
  // clients find the device invalidated at the next call that checks the endpoint.
  void clear_endpoints() {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    model.endpoints.clear();
    for (auto &id : model.defaults) {
      id.clear();
    }
  }

  std::optional<endpoint_t> endpoint(std::u16string_view id) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    if (const auto *found = model::find_endpoint(model, id)) {
      return *found;
    }
    return std::nullopt;
  }

  // A role outside 0 to 2 or an unknown endpoint is ignored silently, so add an endpoint before
  // making it the default.
  void set_default(std::u16string_view id, int role) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    if (role < 0 || role > 2 || !model::find_endpoint(model, id)) {
      return;
    }
    model::change_default(model, std::u16string {id}, role);
  }

  // Takes no lock itself, because the call for each role locks the model. It sends up to three
  // notifications, one for each role that changes.
  void set_default(std::u16string_view id) {
    for (int role = 0; role < 3; ++role) {
      set_default(id, role);
    }
  }

  std::u16string default_endpoint(int role) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    return role >= 0 && role <= 2 ? model.defaults[role] : std::u16string {};
  }

  // Only sends the notification: the model keeps no capture defaults, so nothing else changes. It
  // lets a test check that clients tell the two flows apart.
  void notify_capture_default_changed(std::u16string_view id, int role) {
    model::post_default_changed(eCapture, static_cast<ERole>(role), std::u16string {id});
  }

  void flush_notifications() {
    model::notifier().flush();
  }

  void play_tones(std::vector<double> hz_per_channel) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    model.tones = std::move(hz_per_channel);
  }

  void set_pacing(pacing_e pacing) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    model.pacing = pacing;
  }

  namespace {
    std::size_t count_running(const model::state_t &model) {
      return static_cast<std::size_t>(std::count_if(model.streams.begin(), model.streams.end(), [](const auto &stream) {
        return stream->started && !stream->closed;
      }));
    }
  }  // namespace

  std::size_t running_streams() {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    return count_running(model);
  }

  // Waits until at least count streams run, and returns false if the timeout passes first. The
  // condition is tested before waiting, so streams already running satisfy it at once.
  bool wait_for_running_streams(std::size_t count, std::chrono::milliseconds timeout) {
    auto &model = state();
    std::unique_lock lock {model.mutex};
    return model.streams_changed.wait_for(lock, timeout, [&] {
      return count_running(model) >= count;
    });
  }

  bool wait_for_running_stream_on(std::u16string_view endpoint_id, std::chrono::milliseconds timeout) {
    auto &model = state();
    std::unique_lock lock {model.mutex};
    return model.streams_changed.wait_for(lock, timeout, [&] {
      return std::any_of(model.streams.begin(), model.streams.end(), [&](const auto &stream) {
        return stream->started && !stream->closed && stream->endpoint_id == endpoint_id;
      });
    });
  }

  // Feeds the running streams one period at a time and waits after each until their clients have
  // read everything, so a test advances without depending on real time. Whole periods of 10 ms are
  // counted: 25 ms gives two. Returns false as soon as one period is not taken up in time.
  bool step(std::chrono::milliseconds duration) {
    auto &model = state();
    std::unique_lock lock {model.mutex};
    for (auto period = 0; period < duration.count() / 10; ++period) {
      // Keeps its own references to the streams fed, because the wait below releases the mutex and
      // streams may be added to or removed from the model's list meanwhile.
      std::vector<std::shared_ptr<model::stream_t>> fed;
      for (const auto &stream : model.streams) {
        if (stream->started && !stream->closed) {
          model::produce_period(model, *stream);
          fed.push_back(stream);
        }
      }
      const bool taken = model.streams_changed.wait_for(lock, std::chrono::seconds {5}, [&] {
        return std::all_of(fed.begin(), fed.end(), [](const auto &stream) {
          // A stream that is stopped or closed during the wait no longer reads, so it counts as
          // done. With no running stream the list is empty and the wait ends at once.
          return stream->drained || !stream->started || stream->closed;
        });
      });
      if (!taken) {
        return false;
      }
    }
    return true;
  }

  // Each stream running now gets its own copy, which replaces a script it has not yet played.
  // Streams started later are not affected, and an empty list leaves the next period a regular
  // one.
  void script_next_period(std::vector<packet_script_t> packets) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    for (auto &stream : model.streams) {
      if (stream->started && !stream->closed) {
        stream->scripted = packets;
      }
    }
  }

  // Lists the initialized streams, stopped ones included, as copies that stay valid after the lock
  // is released.
  std::vector<stream_info_t> streams() {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    std::vector<stream_info_t> result;
    for (const auto &stream : model.streams) {
      if (stream->initialized && !stream->closed) {
        result.push_back({stream->endpoint_id, stream->format, stream->stream_flags, stream->started});
      }
    }
    return result;
  }

  std::vector<format_call_t> device_format_calls() {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    return model.device_format_calls;
  }

  std::vector<visibility_call_t> visibility_calls() {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    return model.visibility_calls;
  }

  void set_driver_install_error(std::uint32_t error) {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    model.driver_install_error = error;
  }

  std::vector<std::u16string> driver_install_calls() {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    return model.driver_install_calls;
  }

  // Counts the registrations not yet reverted, so a test can see whether a thread gave its
  // registration back.
  std::size_t mmcss_registrations() {
    auto &model = state();
    std::lock_guard lock {model.mutex};
    return model.mmcss_handles.size();
  }
}  // namespace winsim::audio
