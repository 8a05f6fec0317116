/**
 * @file winsim/src/wgc/inspectable.h
 * @brief Windows Runtime objects of the substitute: COM objects whose
 *        IInspectable methods say what little the model needs.
 */
#pragma once

#include <string>

#include <inspectable.h>
#include <winstring.h>

#include "dxgi/com_object.h"

namespace winsim::wgc {

  /// A Windows Runtime object implementing `Interfaces` (the first derives
  /// from IInspectable), starting with one reference.
  template <class... Interfaces>
  class inspectable_t: public dxgi::com_object_t<Interfaces...> {
  public:
    HRESULT STDMETHODCALLTYPE GetIids(ULONG *iidCount, IID **iids) override {
      *iidCount = 0;
      *iids = nullptr;
      return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING *className) override {
      *className = nullptr;
      return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel *trustLevel) override {
      *trustLevel = BaseTrust;
      return S_OK;
    }
  };

  /// The text of a Windows Runtime string ("" for null).
  std::u16string text_of(HSTRING string);

}  // namespace winsim::wgc
