/**
 * @file winsim/src/dxgi/objects.h
 * @brief DXGI adapters and outputs: views of the display world.
 */
#pragma once

#include <mutex>
#include <string>

#include <dxgi1_6.h>

#include "display/model.h"
#include "dxgi/com_object.h"

namespace winsim::dxgi {

  /// An adapter as it was when enumerated; its outputs are looked up live.
  class adapter_object_t: public com_object_t<IDXGIAdapter1> {
  public:
    explicit adapter_object_t(display::adapter_t adapter);

    HRESULT STDMETHODCALLTYPE EnumOutputs(UINT Output, IDXGIOutput **ppOutput) override;
    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC *pDesc) override;
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1 *pDesc) override;

    const display::adapter_t &model() const {
      return adapter_;
    }

  protected:
    void *find_interface(REFIID iid) override;

  private:
    display::adapter_t adapter_;
  };

  /// An output, known by its device name; its description is read live
  /// (the last one seen stays when the output is unplugged).
  class output_object_t: public com_object_t<IDXGIOutput6> {
  public:
    explicit output_object_t(display::output_t output);

    HRESULT STDMETHODCALLTYPE GetDesc(DXGI_OUTPUT_DESC *pDesc) override;
    HRESULT STDMETHODCALLTYPE DuplicateOutput(IUnknown *pDevice, IDXGIOutputDuplication **ppOutputDuplication) override;
    HRESULT STDMETHODCALLTYPE DuplicateOutput1(IUnknown *pDevice, UINT Flags, UINT SupportedFormatsCount, const DXGI_FORMAT *pSupportedFormats, IDXGIOutputDuplication **ppOutputDuplication) override;
    HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_OUTPUT_DESC1 *pDesc) override;

  protected:
    void *find_interface(REFIID iid) override;

  private:
    display::output_t current();
    HRESULT duplicate(const char *function, IUnknown *device, std::vector<DXGI_FORMAT> formats, IDXGIOutputDuplication **duplication);

    /** The last state read from the display world; sessions on several threads share an output. */
    std::mutex output_mutex_;
    display::output_t output_;
  };

  /// Copies UTF-16 text into a fixed WCHAR array, cut to fit with its terminator.
  template <std::size_t N>
  void copy_name(WCHAR (&target)[N], const std::u16string &text) {
    auto length = std::min(text.size(), N - 1);
    text.copy(target, length);
    target[length] = 0;
  }

}  // namespace winsim::dxgi
