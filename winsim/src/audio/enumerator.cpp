/**
 * @file winsim/src/audio/enumerator.cpp
 * @brief The endpoint enumerator, endpoint devices, their collections and
 *        property stores.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include <audioclient.h>
#include <combaseapi.h>
#include <functiondiscoverykeys_devpkey.h>
#include <policyconfig.h>
#include <winerror.h>

#include "audio/classes.h"
#include "audio/model.h"
#include "audio/objects.h"
#include "com/com_object.h"
#include "core/failures.h"

namespace winsim::audio::model {
  namespace {
    // Copies a text with its terminator into memory the caller frees with CoTaskMemFree. A text of
    // 8 units takes (8 + 1) * 2 = 18 bytes.
    LPWSTR task_memory_text(const std::u16string &text) {
      auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
      std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
      return copy;
    }

    /// A snapshot of an endpoint's properties, taken when it is opened.
    class property_store_t final: public com::com_object_t<IPropertyStore> {
    public:
      // Copies the whole endpoint, so later changes to the model do not show in an open store and
      // its methods need no lock.
      explicit property_store_t(const endpoint_t &endpoint):
          com_object_t {IID_IPropertyStore_model},
          _endpoint {endpoint} {
      }

      HRESULT STDMETHODCALLTYPE GetCount(DWORD *count) override {
        *count = 4;
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY *) override {
        return E_NOTIMPL;
      }

      // Answers the three name properties as text and the device format as a blob. An unknown key,
      // or a property the endpoint lacks, is no error: the result is S_OK with an empty variant,
      // so callers must check vt before they read a value. Text and blob memory belong to the
      // caller, who frees them with PropVariantClear.
      HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT *value) override {
        if (!value) {
          return E_POINTER;
        }
        // Sets the variant to empty first, so paths that find no value still leave it valid to
        // clear.
        PropVariantInit(value);
        const std::optional<std::u16string> *text = nullptr;
        if (key == PKEY_Device_FriendlyName) {
          text = &_endpoint.friendly_name;
        } else if (key == PKEY_DeviceInterface_FriendlyName) {
          text = &_endpoint.interface_name;
        } else if (key == PKEY_Device_DeviceDesc) {
          text = &_endpoint.description;
        } else if (key == PKEY_AudioEngine_DeviceFormat && _endpoint.device_format) {
          const auto wave = to_waveformat(*_endpoint.device_format);
          // Only the part that applies is copied: a plain format ends after WAVEFORMATEX, whose
          // cbSize is 0, while an extensible one includes the valid bits, channel mask and
          // subformat.
          const ULONG size = _endpoint.device_format->extensible ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
          value->vt = VT_BLOB;
          value->blob.cbSize = size;
          value->blob.pBlobData = static_cast<BYTE *>(CoTaskMemAlloc(size));
          std::memcpy(value->blob.pBlobData, &wave, size);
          return S_OK;
        }
        // Two tests are needed: the pointer is null when the key matched no text property, and the
        // optional it points to is empty when the endpoint has no such name.
        if (text && *text) {
          value->vt = VT_LPWSTR;
          value->pwszVal = task_memory_text(**text);
        }
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, const PROPVARIANT &) override {
        return E_ACCESSDENIED;
      }

      HRESULT STDMETHODCALLTYPE Commit() override {
        return E_ACCESSDENIED;
      }

      // The store is reached only through OpenPropertyStore, never asked for
      // by interface id; this id only lets QueryInterface answer IUnknown.
      static constexpr IID IID_IPropertyStore_model {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

    private:
      const endpoint_t _endpoint;
    };

    const IID IID_IMMDevice_model {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
    const IID IID_IMMDeviceCollection_model {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};

    // Holds just the endpoint's id and looks the endpoint up again in each method that needs its
    // data. A device object thus stays usable after its endpoint is changed or removed, and
    // reports what the model holds at the time of the call.
    class device_t final: public com::com_object_t<IMMDevice> {
    public:
      explicit device_t(std::u16string id):
          com_object_t {IID_IMMDevice_model},
          _id {std::move(id)} {
      }

      // Only IAudioClient can be activated. Whether the endpoint still exists is left to the audio
      // client's Initialize.
      HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT *, void **object) override {
        if (!object) {
          return E_POINTER;
        }
        *object = nullptr;
        if (auto error = core::take_failure("IMMDevice::Activate")) {
          return hresult_of(error);
        }
        if (iid != IID_IAudioClient) {
          return E_NOINTERFACE;
        }
        return create_audio_client(_id, iid, object);
      }

      // Takes the snapshot under the model's mutex, since the endpoint pointer is valid only while
      // the list cannot change. An endpoint marked unreadable still exists, but its store is
      // refused with E_ACCESSDENIED.
      HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore **store) override {
        auto &model = state();
        std::lock_guard lock {model.mutex};
        const auto *endpoint = find_endpoint(model, _id);
        if (!endpoint) {
          return not_found;
        }
        if (endpoint->properties_unreadable) {
          return E_ACCESSDENIED;
        }
        *store = new property_store_t {*endpoint};
        return S_OK;
      }

      // The id is known without the model, so a device whose endpoint has gone still returns it.
      // The lookup only serves to find out whether the endpoint is marked as having an unreadable
      // id.
      HRESULT STDMETHODCALLTYPE GetId(LPWSTR *id) override {
        *id = nullptr;
        auto &model = state();
        std::lock_guard lock {model.mutex};
        const auto *endpoint = find_endpoint(model, _id);
        if (endpoint && endpoint->id_unreadable) {
          return E_OUTOFMEMORY;
        }
        *id = task_memory_text(_id);
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetState(DWORD *device_state) override {
        auto &model = state();
        std::lock_guard lock {model.mutex};
        const auto *endpoint = find_endpoint(model, _id);
        *device_state = !endpoint ? DEVICE_STATE_NOTPRESENT : (endpoint->visible ? endpoint->state : DEVICE_STATE_DISABLED);
        return S_OK;
      }

    private:
      const std::u16string _id;
    };

    // A fixed list of ids taken at enumeration. Endpoints added or removed afterwards do not
    // change its count or order.
    class collection_t final: public com::com_object_t<IMMDeviceCollection> {
    public:
      explicit collection_t(std::vector<std::u16string> ids):
          com_object_t {IID_IMMDeviceCollection_model},
          _ids {std::move(ids)} {
      }

      HRESULT STDMETHODCALLTYPE GetCount(UINT *count) override {
        *count = static_cast<UINT>(_ids.size());
        return S_OK;
      }

      // Makes a new device object on each call. If the endpoint has gone since the enumeration,
      // the item is still returned, and its GetState says not present.
      HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice **device) override {
        if (index >= _ids.size()) {
          *device = nullptr;
          return E_INVALIDARG;
        }
        *device = create_device(_ids[index]);
        return S_OK;
      }

    private:
      const std::vector<std::u16string> _ids;
    };

    // Compares "playback wanted" with "is playback". For a capture endpoint, eCapture gives false
    // == false, a match, and eRender gives true == false, no match; eAll accepts both kinds.
    bool flow_matches(const endpoint_t &endpoint, EDataFlow flow) {
      return flow == eAll || (flow == eRender) == endpoint.render;
    }

    // Hiding an endpoint makes it look disabled to clients without losing its stored state, which
    // shows again once it is visible.
    DWORD effective_state(const endpoint_t &endpoint) {
      return endpoint.visible ? endpoint.state : DEVICE_STATE_DISABLED;
    }

    class enumerator_t final: public com::com_object_t<IMMDeviceEnumerator> {
    public:
      enumerator_t():
          com_object_t {IID_IMMDeviceEnumerator} {
      }

      // Collects the matching ids under the mutex and hands them to a collection. The mask is
      // tested against the effective state, so a hidden endpoint is listed for a mask with
      // DEVICE_STATE_DISABLED and left out for DEVICE_STATE_ACTIVE alone. No match gives an empty
      // collection, not an error.
      HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD state_mask, IMMDeviceCollection **devices) override {
        *devices = nullptr;
        if (auto error = core::take_failure("IMMDeviceEnumerator::EnumAudioEndpoints")) {
          return hresult_of(error);
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        std::vector<std::u16string> ids;
        for (const auto &endpoint : model.endpoints) {
          if (flow_matches(endpoint, flow) && (effective_state(endpoint) & state_mask) != 0) {
            ids.push_back(endpoint.id);
          }
        }
        *devices = new collection_t {std::move(ids)};
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice **endpoint) override {
        *endpoint = nullptr;
        if (auto error = core::take_failure("IMMDeviceEnumerator::GetDefaultAudioEndpoint")) {
          return hresult_of(error);
        }
        // The model keeps defaults for playback only, so other flows have none. The role check
        // also keeps the index into defaults within 0 to 2, from eConsole to eCommunications.
        if (flow != eRender || role < eConsole || role > eCommunications) {
          return not_found;
        }
        auto &model = state();
        std::lock_guard lock {model.mutex};
        const auto *found = find_endpoint(model, model.defaults[role]);
        // A default that was removed, disabled or hidden is reported as not found; no other
        // endpoint takes its place.
        if (!found || !is_active(*found)) {
          return not_found;
        }
        *endpoint = create_device(found->id);
        return S_OK;
      }

      HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice **device) override {
        *device = nullptr;
        auto &model = state();
        std::lock_guard lock {model.mutex};
        // The null test has to come first, as the lookup builds a string view from the pointer.
        if (!id || !find_endpoint(model, id)) {
          return not_found;
        }
        *device = create_device(id);
        return S_OK;
      }

      // The notifier stores the bare pointer and takes no reference, so the client must stay alive
      // until it is unregistered. A client registered twice is called twice for each change.
      HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient *client) override {
        if (!client) {
          return E_POINTER;
        }
        if (auto error = core::take_failure("IMMDeviceEnumerator::RegisterEndpointNotificationCallback")) {
          return hresult_of(error);
        }
        register_client(client);
        return S_OK;
      }

      // Removes every registration of the client and waits for a notification being delivered, so
      // after the return the client gets no more calls and may be destroyed. A client must not
      // call this from its own callback, where it would wait for itself.
      HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient *client) override {
        if (!client) {
          return E_POINTER;
        }
        return unregister_client(client) ? S_OK : not_found;
      }
    };

    HRESULT create_enumerator_object(REFIID iid, void **object) {
      return create_enumerator(iid, object);
    }

    HRESULT create_policy_object(REFIID iid, void **object) {
      return create_policy_config(iid, object);
    }

    // The functions CoCreateInstance can call by class id. The array has static storage, so the
    // span returned by com_classes stays valid.
    const std::array<com_class_t, 2> classes {{
      {&CLSID_MMDeviceEnumerator, "CoCreateInstance(MMDeviceEnumerator)", &create_enumerator_object},
      {&CLSID_CPolicyConfigClient, "CoCreateInstance(PolicyConfig)", &create_policy_object},
    }};
  }  // namespace

  HRESULT create_enumerator(REFIID iid, void **object) {
    // Called for its side effect: the first call builds the default scene and installs the model's
    // module before a client gets its first object.
    state();
    return com::hand_out(new enumerator_t, iid, object);
  }

  // Does not check that the id exists; callers that must refuse unknown ids look them up first,
  // under the model's mutex.
  IMMDevice *create_device(std::u16string id) {
    return new device_t {std::move(id)};
  }
}  // namespace winsim::audio::model

namespace winsim::audio {
  std::span<const com_class_t> com_classes() {
    return model::classes;
  }
}  // namespace winsim::audio
