/**
 * @file winsim/src/audio/policy_config.cpp
 * @brief The audio policy configuration: device formats, default endpoints
 *        per role and endpoint visibility.
 */
#include <string>

#include <policyconfig.h>
#include <winerror.h>

#include "audio/model.h"
#include "audio/objects.h"
#include "com/com_object.h"
#include "core/failures.h"

namespace winsim::audio::model {
  namespace {
    /// When a hidden endpoint was default, the first other active playback
    /// endpoint takes its roles (none when there is no other).
    void replace_hidden_default(state_t &model, const std::u16string &hidden) {
      // Stays empty when the search below finds nothing, and that empty id is then what the roles
      // are given.
      std::u16string replacement;
      // List order decides, so with active playback endpoints A, B and C, hiding B picks A and
      // hiding A picks B. Capture endpoints are passed over.
      for (const auto &endpoint : model.endpoints) {
        if (endpoint.render && is_active(endpoint) && endpoint.id != hidden) {
          replacement = endpoint.id;
          break;
        }
      }
      // Each role is checked on its own. With defaults A, B, A and A hidden, roles 0 and 2 move to
      // the replacement while role 1 keeps B. Going through change_default also queues the
      // notifications that a direct write to defaults would miss.
      for (int role = 0; role < 3; ++role) {
        if (model.defaults[role] == hidden) {
          change_default(model, replacement, role);
        }
      }
    }

    // Only the three setters for format, default and visibility act on the model; they do so under
    // its mutex because other COM objects share that state. The remaining methods answer E_NOTIMPL
    // and leave their output arguments untouched.
    class policy_config_t final: public com::com_object_t<IPolicyConfig> {
    public:
      policy_config_t():
          com_object_t {IID_IPolicyConfig} {
      }

      HRESULT STDMETHODCALLTYPE GetMixFormat(PCWSTR, WAVEFORMATEX **) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE GetDeviceFormat(PCWSTR, INT, WAVEFORMATEX **) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE ResetDeviceFormat(PCWSTR) override {
        return E_NOTIMPL;
      }

      // Checks run in a fixed order: null pointers, injected failure, unknown endpoint, unreadable
      // format. A call with both an unknown id and a bad format therefore returns not_found, and
      // the endpoint changes only once every check has passed.
      HRESULT STDMETHODCALLTYPE SetDeviceFormat(PCWSTR device_id, WAVEFORMATEX *endpoint_format, WAVEFORMATEX *) override {
        if (!device_id || !endpoint_format) {
          return E_POINTER;
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        const auto format = from_waveformat(endpoint_format);
        // Recorded before any failure is returned, so rejected calls show up in the list too. A
        // format that can't be converted leaves no record, as there is no value to store.
        if (format) {
          model.device_format_calls.push_back({device_id, *format});
        }
        if (auto error = core::take_failure("IPolicyConfig::SetDeviceFormat")) {
          return hresult_of(error);
        }
        auto *endpoint = find_endpoint(model, device_id);
        if (!endpoint) {
          return not_found;
        }
        if (!format) {
          return E_INVALIDARG;
        }
        endpoint->device_format = *format;
        // Only the channel layout carries over to the mix format; its other fields keep their
        // values. Setting a 6-channel device format makes the mix 6-channel without touching the
        // rest.
        endpoint->mix_format.channels = format->channels;
        endpoint->mix_format.channel_mask = format->channel_mask;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetProcessingPeriod(PCWSTR, INT, INT64 *, INT64 *) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE SetProcessingPeriod(PCWSTR, INT64 *) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE GetShareMode(PCWSTR, DeviceShareMode *) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE SetShareMode(PCWSTR, DeviceShareMode *) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE GetPropertyValue(PCWSTR, const PROPERTYKEY &, PROPVARIANT *) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE SetPropertyValue(PCWSTR, const PROPERTYKEY &, PROPVARIANT *) override {
        return E_NOTIMPL;
      }

      HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(PCWSTR device_id, ERole role) override {
        if (!device_id) {
          return E_POINTER;
        }
        // The role number is part of the failure name, so a failure can be injected for one role
        // alone: role 1 looks up "IPolicyConfig::SetDefaultEndpoint(1)". This happens before the
        // range check, so an out-of-range role can also use one up.
        if (auto error = core::take_failure("IPolicyConfig::SetDefaultEndpoint(" + std::to_string(static_cast<int>(role)) + ")")) {
          return hresult_of(error);
        }
        // The role indexes the three-element defaults array further on, so anything outside 0 to 2
        // has to stop here.
        if (role < eConsole || role > eCommunications) {
          return E_INVALIDARG;
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        const auto *endpoint = find_endpoint(model, device_id);
        // A capture, hidden or inactive endpoint gets the same answer as an unknown id.
        if (!endpoint || !endpoint->render || !is_active(*endpoint)) {
          return not_found;
        }
        change_default(model, device_id, role);
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE SetEndpointVisibility(PCWSTR device_id, INT visible) override {
        if (!device_id) {
          return E_POINTER;
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        // Any nonzero value counts as visible. The call is recorded before the injected failure
        // and the lookup, so failed attempts are listed as well.
        model.visibility_calls.push_back({device_id, visible != 0});
        if (auto error = core::take_failure("IPolicyConfig::SetEndpointVisibility")) {
          return hresult_of(error);
        }
        auto *endpoint = find_endpoint(model, device_id);
        if (!endpoint) {
          return not_found;
        }
        endpoint->visible = visible != 0;
        // The flag is already cleared here, so the search for a replacement sees this endpoint as
        // inactive. Making an endpoint visible again does not give it back the roles it lost.
        if (!endpoint->visible) {
          replace_hidden_default(model, endpoint->id);
        }
        return S_OK;
      }
    };
  }  // namespace

  HRESULT create_policy_config(REFIID iid, void **object) {
    // Forces the default scene to be set up before a client holds the object.
    state();
    return com::hand_out(new policy_config_t, iid, object);
  }
}  // namespace winsim::audio::model
