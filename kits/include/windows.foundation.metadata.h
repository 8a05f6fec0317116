/**
 * @file kits/include/windows.foundation.metadata.h
 * @brief Windows.Foundation.Metadata.ApiInformation: whether a type or
 *        member exists on the running version of Windows.
 */
#pragma once

#include <hstring.h>
#include <inspectable.h>

namespace ABI::Windows::Foundation::Metadata {
  /** {997439FE-F681-4A11-B416-C13A47E8BA36}: the static members of ApiInformation. */
  struct IApiInformationStatics: IInspectable {
    // The order of these methods is the ABI: calls go by table position, and this one follows the
    // three IUnknown and three IInspectable entries, so moving or leaving out a method would
    // redirect every later call.
    virtual HRESULT STDMETHODCALLTYPE IsTypePresent(HSTRING typeName, boolean *result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsMethodPresent(HSTRING typeName, HSTRING methodName, boolean *result) = 0;
    // The count covers input parameters only, which tells overloads of the same name apart.
    virtual HRESULT STDMETHODCALLTYPE IsMethodPresentWithArity(HSTRING typeName, HSTRING methodName, UINT32 inputParameterCount, boolean *result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEventPresent(HSTRING typeName, HSTRING eventName, boolean *result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPropertyPresent(HSTRING typeName, HSTRING propertyName, boolean *result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsReadOnlyPropertyPresent(HSTRING typeName, HSTRING propertyName, boolean *result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsWriteablePropertyPresent(HSTRING typeName, HSTRING propertyName, boolean *result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEnumNamedValuePresent(HSTRING enumTypeName, HSTRING valueName, boolean *result) = 0;
    // Contract versions are cumulative: the answer is true when the system has this major version
    // or a later one.
    virtual HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajor(HSTRING contractName, UINT16 majorVersion, boolean *result) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajorAndMinor(HSTRING contractName, UINT16 majorVersion, UINT16 minorVersion, boolean *result) = 0;
  };
}  // namespace ABI::Windows::Foundation::Metadata

// The GUID's first three groups are integers and the rest are bytes in written order, so
// B416-C13A47E8BA36 becomes 0xB4, 0x16, 0xC1 and so on.
inline constexpr IID IID___x_ABI_CWindows_CFoundation_CMetadata_CIApiInformationStatics {0x997439FE, 0xF681, 0x4A11, {0xB4, 0x16, 0xC1, 0x3A, 0x47, 0xE8, 0xBA, 0x36}};
