/**
 * @file src/platform/audio.h
 * @brief The platform's audio interfaces that the session pipeline drives:
 *        sink control with microphone creation, and one capture stream.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/capture.h"

namespace platf {
  /** Sinks of the current default playback device and of the virtual device. */
  struct sink_info_t {
    /** Endpoint id (UTF-8) of the default playback device when read; empty when there was none. */
    std::string default_sink;

    /** Sink names of the virtual playback device, one per layout. */
    struct virtual_sinks_t {
      std::string stereo;
      std::string surround51;
      std::string surround71;
    };

    /** Absent when no virtual device exists. */
    std::optional<virtual_sinks_t> virtual_sinks;
  };

  /**
   * @brief One capture stream delivering 32-bit float samples, channels
   *        interleaved. Used and destroyed on the thread that created it.
   */
  class mic_t {
  public:
    virtual ~mic_t() = default;

    /**
     * @brief Fills `frame` (sized by the caller to one sample frame).
     * @return `ok` when filled; `reinit` when the device changed and a new
     *         microphone is needed; `timeout` when no frame is ready now;
     *         anything else ends the capture.
     */
    virtual capture_result_e sample(std::vector<float> &frame) = 0;
  };

  /** Sink control and microphone creation; takes no lock of its own. */
  class audio_control_t {
  public:
    virtual ~audio_control_t() = default;

    /** Makes the sink the default playback device; 0 on success, non-zero otherwise. */
    virtual int set_sink(const std::string &sink) = 0;

    /**
     * @brief A capture stream of the current default playback device.
     * @return Empty on failure (logged).
     */
    virtual std::unique_ptr<mic_t> microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate, std::uint32_t frame_size, bool continuous_audio, bool host_audio) = 0;

    /** True when the sink is present now. */
    virtual bool is_sink_available(const std::string &sink) = 0;

    /** The default and virtual sinks now; nothing when no default playback device exists. */
    virtual std::optional<sink_info_t> sink_info() = 0;
  };

  /** The platform's audio control; empty when it could not be initialised (logged). */
  std::unique_ptr<audio_control_t> make_audio_control();
}  // namespace platf
