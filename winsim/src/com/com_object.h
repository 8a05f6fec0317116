/**
 * @file winsim/src/com/com_object.h
 * @brief Reference counting and interface lookup for the substitute's COM
 *        objects, each of which implements one interface.
 */
#pragma once

#include <atomic>

#include <unknwn.h>
#include <winerror.h>

namespace winsim::com {

  /// A COM object implementing `Interface`; it starts with one reference
  /// and deletes itself when the last is released.
  template <class Interface>
  class com_object_t: public Interface {
  public:
    explicit com_object_t(const IID &interface_id):
        _interface_id {interface_id} {
    }

    virtual ~com_object_t() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
      if (!object) {
        return E_POINTER;
      }
      if (iid == IID_IUnknown || iid == _interface_id) {
        AddRef();
        *object = static_cast<Interface *>(this);
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
      return ++_references;
    }

    ULONG STDMETHODCALLTYPE Release() override {
      const ULONG left = --_references;
      if (left == 0) {
        delete this;
      }
      return left;
    }

  private:
    const IID &_interface_id;
    std::atomic<ULONG> _references {1};
  };

  /// Hands out `object` as `iid` and drops the creator's reference.
  template <class Interface>
  HRESULT hand_out(com_object_t<Interface> *object, REFIID iid, void **out) {
    const auto result = object->QueryInterface(iid, out);
    object->Release();
    return result;
  }

  /// True while COM is initialised in the process.
  bool is_initialized();

}  // namespace winsim::com
