/**
 * @file winsim/src/dxgi/com_object.h
 * @brief Reference counting and QueryInterface for the substitute's COM
 *        objects.
 */
#pragma once

#include <atomic>

#include <unknwn.h>

namespace winsim::dxgi {

  /// A COM object implementing `Interfaces` (each a chain down to IUnknown).
  /// It starts with one reference and deletes itself at the last Release.
  template <class... Interfaces>
  class com_object_t: public Interfaces... {
  public:
    com_object_t(const com_object_t &) = delete;
    com_object_t &operator=(const com_object_t &) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppvObject) override {
      if (!ppvObject) {
        return E_POINTER;
      }
      *ppvObject = find_interface(riid);
      if (!*ppvObject) {
        return E_NOINTERFACE;
      }
      AddRef();
      return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override {
      return ++references_;
    }

    ULONG STDMETHODCALLTYPE Release() override {
      auto left = --references_;
      if (left == 0) {
        delete this;
      }
      return left;
    }

  protected:
    com_object_t() = default;
    virtual ~com_object_t() = default;

    /// The interface pointer for `iid`, or nullptr when it is not offered.
    virtual void *find_interface(REFIID iid) = 0;

  private:
    std::atomic<ULONG> references_ {1};
  };

  /// Hands out an interface pointer with a reference of its own.
  template <class Interface>
  Interface *add_reference(Interface *object) {
    if (object) {
      object->AddRef();
    }
    return object;
  }

}  // namespace winsim::dxgi
