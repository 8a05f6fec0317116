/**
 * @file src/platform/windows/audio/audio_control.h
 * @brief The Windows audio control: default sink switching for every role,
 *        the virtual device's format, sink presence and sink information,
 *        and the COM guard of the platform start-up.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <windows.h>

#include <mmdeviceapi.h>
#include <policyconfig.h>

#include "src/platform/audio.h"
#include "src/platform/deinit.h"
#include "src/platform/windows/audio/audio_layouts.h"
#include "src/platform/windows/audio/com_ptr.h"

namespace platf::audio {
  /** Ends COM for the process when destroyed. */
  class co_init_t: public deinit_t {
  public:
    ~co_init_t() override;
  };

  class audio_control_t: public platf::audio_control_t {
  public:
    /** -1 when set_sink cannot resolve the sink; otherwise the roles that could not be switched. */
    int set_sink(const std::string &sink) override;

    /** Opens a loopback stream of the current default playback device. */
    std::unique_ptr<mic_t> microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate, std::uint32_t frame_size, bool continuous_audio, bool host_audio) override;

    /** Looks the sink up by id or any of its names; virtual sink names are not recognised. */
    bool is_sink_available(const std::string &sink) override;

    std::optional<sink_info_t> sink_info() override;

    /** Creates the policy configuration object and the enumerator; 0 on success, -1 (logged) on failure. */
    int init();

    /**
     * @brief The endpoint to make default for a sink: for a virtual sink
     *        name, after setting the virtual device's format for its layout.
     * @return Nothing (logged) when the sink cannot be resolved.
     */
    std::optional<wide_string> match_virtual_sink_format(const std::string &sink);

    /**
     * @brief The first match-list entry, in list order, that an active
     *        playback endpoint matches: that field and the endpoint id.
     *        Endpoints whose id or names cannot be read are skipped.
     */
    std::optional<std::pair<endpoint_field_e, wide_string>> find_device_id(const match_list_t &match_list);

    /** When the virtual device is the default playback device, lets Windows pick another one. */
    void reset_default_device();

    /** Installs the virtual device's driver (logged either way), keeping the default device. */
    void install_virtual_speakers_driver();

    /**
     * @brief The last sink made default for all three roles; empty at first.
     *        Several sessions' capture threads may switch sinks at once, so
     *        it is read and written under its own lock.
     */
    std::string current_sink() const;

  private:
    std::string _current_sink;
    mutable std::mutex _current_sink_mutex;

    /** Makes the endpoint the default for every role; returns how many roles failed (each logged). */
    int set_default_for_all_roles(const wide_string &endpoint_id, const std::string &sink);

    /** Makes the endpoint the default for every role, ignoring failures. */
    void set_default_quietly(const wide_string &endpoint_id);

    com_ptr<IPolicyConfig> _policy_config;
    com_ptr<IMMDeviceEnumerator> _enumerator;
  };
}  // namespace platf::audio
