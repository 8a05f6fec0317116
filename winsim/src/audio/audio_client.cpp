/**
 * @file winsim/src/audio/audio_client.cpp
 * @brief Loopback capture streams: the audio client and its capture
 *        service, fed each device period by a producer thread or by the
 *        test's steps.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <audioclient.h>
#include <combaseapi.h>
#include <winerror.h>

#include "audio/model.h"
#include "audio/objects.h"
#include "com/com_object.h"
#include "core/failures.h"
#include "core/handles.h"

namespace winsim::audio::model {
  namespace {
    // Its top bit is clear, so this is a success code and SUCCEEDED holds for it. A caller must
    // compare against the value itself to tell an empty queue from a delivered packet.
    constexpr HRESULT buffer_empty = static_cast<HRESULT>(0x08890001);  // AUDCLNT_S_BUFFER_EMPTY

    // Looks the endpoint up by id on each call instead of keeping a pointer, so an endpoint that
    // was removed, disabled or hidden since the stream was opened counts as lost. The caller must
    // hold the model's mutex.
    bool endpoint_lost(state_t &model, const stream_t &stream) {
      const auto *endpoint = find_endpoint(model, stream.endpoint_id);
      return !endpoint || !is_active(*endpoint);
    }

    class capture_client_t final: public com::com_object_t<IAudioCaptureClient> {
    public:
      // Shares ownership of the stream with the audio client, so the packets remain readable after
      // the audio client is destroyed. Capture clients made from one audio client work on the same
      // queue and the same front_held flag.
      explicit capture_client_t(std::shared_ptr<stream_t> stream):
          com_object_t {IID_IAudioCaptureClient},
          _stream {std::move(stream)} {
      }

      // Lends the oldest packet to the caller without removing it; ReleaseBuffer removes it.
      // Between the two calls front_held is set, and a second GetBuffer is refused as out of
      // order. When the queue is empty, only the frame count is written, and no release is due.
      HRESULT STDMETHODCALLTYPE GetBuffer(BYTE **data, UINT32 *frames, DWORD *flags, UINT64 *device_position, UINT64 *counter_position) override {
        if (auto error = core::take_failure("IAudioCaptureClient::GetBuffer")) {
          return hresult_of(error);
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (endpoint_lost(model, *_stream)) {
          return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (_stream->front_held) {
          return AUDCLNT_E_OUT_OF_ORDER;
        }
        if (_stream->packets.empty()) {
          *frames = 0;
          return buffer_empty;
        }
        // The caller gets a pointer into the packet's own sample vector, not a copy. While
        // front_held is set, drop_overrun skips this packet, so the producer can go on queueing
        // periods without pulling the memory away from the reader.
        auto &packet = _stream->packets.front();
        *data = reinterpret_cast<BYTE *>(packet.samples.data());
        *frames = packet.frames;
        *flags = packet.flags;
        if (device_position) {
          *device_position = 0;
        }
        if (counter_position) {
          *counter_position = 0;
        }
        _stream->front_held = true;
        return S_OK;
      }

      // Drops the whole front packet whatever frame count is passed. The endpoint is not checked
      // here, so a client that lost its device while reading can still give the packet back.
      HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override {
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (!_stream->front_held) {
          return AUDCLNT_E_OUT_OF_ORDER;
        }
        _stream->front_held = false;
        _stream->packets.pop_front();
        // Wakes the waiters on streams_changed so that they test their conditions again.
        model.streams_changed.notify_all();
        return S_OK;
      }

      // Returns the size of the front packet, or 0 when nothing is queued. The query also tells
      // the test's steps that the client has caught up, so a client that stops reading without
      // ever seeing 0 here keeps step() waiting until its timeout.
      HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32 *frames) override {
        if (auto error = core::take_failure("IAudioCaptureClient::GetNextPacketSize")) {
          return hresult_of(error);
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (endpoint_lost(model, *_stream)) {
          return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *frames = _stream->packets.empty() ? 0 : _stream->packets.front().frames;
        // Marks the stream drained on the first query that finds it empty, and notifies just on
        // that change. produce_period clears the flag again with the next period.
        if (*frames == 0 && !_stream->drained) {
          _stream->drained = true;
          model.streams_changed.notify_all();
        }
        return S_OK;
      }

    private:
      const std::shared_ptr<stream_t> _stream;
    };

    class audio_client_t final: public com::com_object_t<IAudioClient> {
    public:
      explicit audio_client_t(std::u16string endpoint_id):
          com_object_t {IID_IAudioClient},
          _stream {std::make_shared<stream_t>()} {
        _stream->endpoint_id = std::move(endpoint_id);
      }

      // The producer thread uses this object, so it has to be joined before any member goes away.
      // Marking the stream closed matters for capture clients that still share it: produce_period
      // ignores closed streams, so their queue gets no more packets.
      ~audio_client_t() override {
        stop_producer();
        auto &model = state();
        std::lock_guard lock {model.mutex};
        _stream->started = false;
        _stream->closed = true;
        std::erase(model.streams, _stream);
        model.streams_changed.notify_all();
      }

      // Checks the request and, only if all of it is accepted, fills in the stream and adds it to
      // the model's list, where the control functions find it. A refused call leaves the stream
      // uninitialized, so the client may try again with another format. The requested durations
      // are ignored; the buffer size comes from the endpoint.
      HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD stream_flags, REFERENCE_TIME, REFERENCE_TIME, const WAVEFORMATEX *format, LPCGUID) override {
        if (!format) {
          return E_POINTER;
        }
        // The channel count is part of the failure's name, so a test can refuse one layout and
        // accept another: a stereo request asks for "IAudioClient::Initialize(2)". This reads the
        // format, so the null check has to come first.
        if (auto error = core::take_failure("IAudioClient::Initialize(" + std::to_string(format->nChannels) + ")")) {
          return hresult_of(error);
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (_stream->initialized) {
          return AUDCLNT_E_ALREADY_INITIALIZED;
        }
        const auto *endpoint = find_endpoint(model, _stream->endpoint_id);
        if (!endpoint || !is_active(*endpoint)) {
          return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // Only shared-mode loopback of playback endpoints is modelled; the
        // engine converts to any float format asked with AUTOCONVERTPCM.
        const auto asked = from_waveformat(format);
        const bool converts = (stream_flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
        if (share_mode != AUDCLNT_SHAREMODE_SHARED || !endpoint->render || !(stream_flags & AUDCLNT_STREAMFLAGS_LOOPBACK)) {
          return E_INVALIDARG;
        }
        // Samples must be 32-bit floats. The rate must equal the endpoint's mix rate unless the
        // client asked for conversion: with a 48000 Hz mix, 44100 Hz is refused without
        // AUTOCONVERTPCM and accepted with it. The channel count is not compared with the mix
        // format.
        if (!asked || !asked->is_float || asked->container_bits != 32 || (!converts && asked->sample_rate != endpoint->mix_format.sample_rate)) {
          return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        _stream->format = *asked;
        _stream->stream_flags = stream_flags;
        _stream->buffer_frames = endpoint->buffer_frames;
        _stream->initialized = true;
        model.streams.push_back(_stream);
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32 *frames) override {
        if (auto error = core::take_failure("IAudioClient::GetBufferSize")) {
          return hresult_of(error);
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (!_stream->initialized) {
          return AUDCLNT_E_NOT_INITIALIZED;
        }
        *frames = _stream->buffer_frames;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME *latency) override {
        *latency = period_hns;
        return S_OK;
      }

      // Adds up the frames of the queued packets, including one that the client holds at the
      // moment, since it leaves the queue only on release.
      HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32 *frames) override {
        auto &model = state();
        std::lock_guard lock {model.mutex};
        *frames = 0;
        for (const auto &packet : _stream->packets) {
          *frames += packet.frames;
        }
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX *, WAVEFORMATEX **) override {
        return E_NOTIMPL;
      }

      // Works before Initialize and needs the endpoint to exist, but not to be active.
      HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX **format) override {
        if (auto error = core::take_failure("IAudioClient::GetMixFormat")) {
          return hresult_of(error);
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        const auto *endpoint = find_endpoint(model, _stream->endpoint_id);
        if (!endpoint) {
          return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // The allocation has the size of the extensible structure even for a plain format; cbSize
        // tells the reader how much follows the basic part. The caller owns the memory and frees
        // it with CoTaskMemFree.
        const auto wave = to_waveformat(endpoint->mix_format);
        *format = static_cast<WAVEFORMATEX *>(CoTaskMemAlloc(sizeof(wave)));
        std::memcpy(*format, &wave, sizeof(wave));
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME *default_period, REFERENCE_TIME *minimum_period) override {
        if (auto error = core::take_failure("IAudioClient::GetDevicePeriod")) {
          return hresult_of(error);
        }
        if (default_period) {
          *default_period = period_hns;
        }
        if (minimum_period) {
          *minimum_period = period_hns / 3;
        }
        return S_OK;
      }

      // Checks the state, makes the producer thread if the pacing asks for one, and marks the
      // stream as started last. A failed start therefore leaves the stream stopped, and it can be
      // tried again. With another pacing no thread is made, and periods come from step().
      HRESULT STDMETHODCALLTYPE Start() override {
        if (auto error = core::take_failure("IAudioClient::Start")) {
          return hresult_of(error);
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (!_stream->initialized) {
          return AUDCLNT_E_NOT_INITIALIZED;
        }
        // A stream opened for event callbacks needs its event before it starts, because
        // produce_period signals through it.
        if ((_stream->stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && !_stream->event) {
          return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        }
        if (_stream->started) {
          return AUDCLNT_E_NOT_STOPPED;
        }
        // The mutex is held here, so the new thread blocks on it until this method returns. By
        // then started is set, and the first period is not skipped. Pacing is read at this point
        // only; changing it later does not affect a stream that is already running.
        if (model.pacing == pacing_e::producer_thread && !start_producer()) {
          // Windows reports what it cannot make as an HRESULT, never by throwing.
          return E_OUTOFMEMORY;
        }
        _stream->started = true;
        model.streams_changed.notify_all();
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE Stop() override {
        // Must come before the lock below: stop_producer takes the same mutex, which is not
        // recursive, and the thread needs that mutex to wake up and end.
        stop_producer();
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (!_stream->initialized) {
          return AUDCLNT_E_NOT_INITIALIZED;
        }
        // Stopping a stream that was not running is no error and gives S_FALSE. Packets already
        // queued stay until they are read or Reset clears them.
        const bool was_started = std::exchange(_stream->started, false);
        model.streams_changed.notify_all();
        return was_started ? S_OK : S_FALSE;
      }

      // Discards the queued packets, which is allowed only while the stream is stopped. The
      // stream's position is kept, so the tone goes on from where it was after a restart.
      HRESULT STDMETHODCALLTYPE Reset() override {
        auto &model = state();
        std::lock_guard lock {model.mutex};
        if (_stream->started) {
          return AUDCLNT_E_NOT_STOPPED;
        }
        _stream->packets.clear();
        return S_OK;
      }

      // Resolves the handle to its event object at once and stores the object, which
      // produce_period then sets directly. A handle of another kind, or an unknown one, gives
      // E_INVALIDARG.
      HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        if (auto error = core::take_failure("IAudioClient::SetEventHandle")) {
          return hresult_of(error);
        }
        auto object = core::find_handle_as<sync::event_object_t>(event);
        if (!object) {
          return E_INVALIDARG;
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        _stream->event = std::move(object);
        return S_OK;
      }

      // Hands out the capture client, the one service modelled here. The output is cleared before
      // the other checks, so a failing call leaves a null pointer behind.
      HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void **object) override {
        if (!object) {
          return E_POINTER;
        }
        *object = nullptr;
        if (auto error = core::take_failure("IAudioClient::GetService")) {
          return hresult_of(error);
        }
        {
          auto &model = state();
          std::lock_guard lock {model.mutex};
          // The lock covers just this check and is released before the capture client is created.
          if (!_stream->initialized) {
            return AUDCLNT_E_NOT_INITIALIZED;
          }
        }
        if (iid != IID_IAudioCaptureClient) {
          return E_NOINTERFACE;
        }
        return com::hand_out(new capture_client_t {_stream}, iid, object);
      }

    private:
      // Under the model's mutex. False when the thread cannot be made, as
      // under a thread limit or by "IAudioClient::Start(thread)".
      bool start_producer() {
        // Clears the flag that an earlier Stop left set; otherwise a restarted thread would return
        // at its first wait.
        _producer_stop = false;
        if (core::take_failure("IAudioClient::Start(thread)")) {
          return false;
        }
        try {
          // Assigning to a joinable std::thread would end the process. That cannot happen here,
          // because Start refuses a running stream and Stop joins the thread before it clears
          // started.
          _producer = std::thread {[this] {
            produce_in_real_time();
          }};
          return true;
        } catch (const std::system_error &) {
          return false;
        }
      }

      // Asks the thread to end and waits for it; without a thread it does nothing more than set
      // the flag. The caller must not hold the model's mutex.
      void stop_producer() {
        {
          auto &model = state();
          std::lock_guard lock {model.mutex};
          _producer_stop = true;
          _producer_wake.notify_all();
        }
        // Joined outside the block above, because the thread has to take the mutex again before
        // its wait can return.
        if (_producer.joinable()) {
          _producer.join();
        }
      }

      // Produces one period every 10 ms until told to stop. The mutex is held while producing and
      // released during the wait, so the client's calls get their turn in between.
      void produce_in_real_time() {
        auto &model = state();
        std::unique_lock lock {model.mutex};
        auto next = std::chrono::steady_clock::now();
        while (true) {
          // The deadline advances from the previous deadline, not from the current time, so delays
          // do not add up: if the first period, due at 10 ms, is produced at 13 ms, the next one
          // is still due at 20 ms.
          next += std::chrono::milliseconds {10};
          if (_producer_wake.wait_until(lock, next, [this] { return _producer_stop; })) {
            return;
          }
          produce_period(model, *_stream);
        }
      }

      const std::shared_ptr<stream_t> _stream;
      std::thread _producer;
      std::condition_variable _producer_wake;
      // Guarded by the model's mutex, as the wait's predicate reads it under that lock.
      bool _producer_stop = false;
    };
  }  // namespace

  // The endpoint is not checked here. A client for an endpoint that has gone is still created, and
  // its Initialize then reports the device as invalidated.
  HRESULT create_audio_client(std::u16string endpoint_id, REFIID iid, void **object) {
    return com::hand_out(new audio_client_t {std::move(endpoint_id)}, iid, object);
  }
}  // namespace winsim::audio::model
