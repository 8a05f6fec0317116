/**
 * @file winsim/include/d3dcommon.h
 * @brief Feature levels and driver types.
 */
#pragma once

#include "basetsd.h"
#include "unknwn.h"

// Holds the types that device creation and shader compilation have in common, with ID3D10Blob
// carrying compiled bytes from the compiler to the device.
typedef enum D3D_DRIVER_TYPE {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
} D3D_DRIVER_TYPE;

// The top hex digit is the major version and the next the minor one (0xb100 is 11.1), so a plain
// comparison orders the levels.
typedef enum D3D_FEATURE_LEVEL {
  D3D_FEATURE_LEVEL_9_1 = 0x9100,
  D3D_FEATURE_LEVEL_9_2 = 0x9200,
  D3D_FEATURE_LEVEL_9_3 = 0x9300,
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
} D3D_FEATURE_LEVEL;

typedef enum D3D_PRIMITIVE_TOPOLOGY {
  D3D_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
  D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED = 0,
  D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST = 4,
  D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP = 5,
} D3D_PRIMITIVE_TOPOLOGY;

// Passed as an array without a count, so the last entry must have null Name and Definition.
typedef struct _D3D_SHADER_MACRO {
  LPCSTR Name;
  LPCSTR Definition;
} D3D_SHADER_MACRO;

typedef enum D3D_INCLUDE_TYPE {
  D3D_INCLUDE_LOCAL = 0,
  D3D_INCLUDE_SYSTEM = 1,
} D3D_INCLUDE_TYPE;

/// Opens the files a shader includes; not a COM object.
struct ID3DInclude {
  // The bytes handed out through ppData must stay valid until Close receives the same pointer.
  virtual HRESULT STDMETHODCALLTYPE Open(D3D_INCLUDE_TYPE IncludeType, LPCSTR pFileName, const void *pParentData, const void **ppData, UINT *pBytes) = 0;
  virtual HRESULT STDMETHODCALLTYPE Close(const void *pData) = 0;
};

extern "C" const IID IID_ID3D10Blob;

/// A block of bytes: compiled shader code or the compiler's messages.
struct ID3D10Blob: IUnknown {
  // The memory belongs to the blob and goes with its last reference.
  virtual LPVOID STDMETHODCALLTYPE GetBufferPointer() = 0;
  virtual SIZE_T STDMETHODCALLTYPE GetBufferSize() = 0;
};

typedef ID3D10Blob ID3DBlob;
