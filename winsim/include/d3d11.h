/**
 * @file winsim/include/d3d11.h
 * @brief Direct3D 11 devices, their immediate context, textures and
 *        buffers. Textures are byte arrays in memory.
 */
#pragma once

#include "d3dcommon.h"
#include "dxgi.h"

// Declares a part of Direct3D 11: plain descriptor structures and abstract COM interfaces. A
// caller gets a device and its immediate context from D3D11CreateDevice, fills descriptors from
// which the device creates textures, buffers, views and states, then binds these on the context
// and calls Draw. Pixels move between CPU and textures through Map or UpdateSubresource, and
// between textures through CopyResource. New objects come back through out pointers and are
// reference counted through IUnknown, so whoever receives one has to release it.
#define D3D11_SDK_VERSION 7

// By the rules of Direct3D, IMMUTABLE content is fixed at creation and so needs initial data,
// DYNAMIC is written by the CPU through Map, and STAGING cannot be bound to the pipeline but can
// be read back by the CPU.
typedef enum D3D11_USAGE {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
} D3D11_USAGE;

// Separate bits that can be combined: a texture that is drawn to and later sampled takes 0x20 |
// 0x8 = 0x28.
typedef enum D3D11_BIND_FLAG {
  D3D11_BIND_CONSTANT_BUFFER = 0x4L,
  D3D11_BIND_SHADER_RESOURCE = 0x8L,
  D3D11_BIND_RENDER_TARGET = 0x20L,
} D3D11_BIND_FLAG;

typedef enum D3D11_CPU_ACCESS_FLAG {
  D3D11_CPU_ACCESS_WRITE = 0x10000L,
  D3D11_CPU_ACCESS_READ = 0x20000L,
} D3D11_CPU_ACCESS_FLAG;

// In Direct3D, SHARED and SHARED_KEYEDMUTEX exclude each other. A texture passed on by NT handle
// and guarded by a keyed mutex takes 0x800 | 0x100 = 0x900.
typedef enum D3D11_RESOURCE_MISC_FLAG {
  D3D11_RESOURCE_MISC_SHARED = 0x2L,
  D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100L,
  D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800L,
} D3D11_RESOURCE_MISC_FLAG;

// These are modes rather than flags, although READ_WRITE equals READ | WRITE. WRITE_DISCARD gives
// up the old content, so the caller must write again everything that is still needed.
typedef enum D3D11_MAP {
  D3D11_MAP_READ = 1,
  D3D11_MAP_WRITE = 2,
  D3D11_MAP_READ_WRITE = 3,
  D3D11_MAP_WRITE_DISCARD = 4,
} D3D11_MAP;

typedef struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_BUFFER_DESC {
  // Direct3D wants a multiple of 16 for a constant buffer, so a 20-byte block has to be declared
  // as 32 bytes.
  UINT ByteWidth;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
  UINT StructureByteStride;
} D3D11_BUFFER_DESC;

typedef struct D3D11_SUBRESOURCE_DATA {
  const void *pSysMem;
  // Bytes from the start of one row to the start of the next. For 1920 pixels of 4 bytes it is at
  // least 7680, and more when the rows are padded.
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

typedef struct D3D11_MAPPED_SUBRESOURCE {
  void *pData;
  // Step from row to row by this value and not by width times pixel size, since rows may be
  // padded.
  UINT RowPitch;
  UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

// Half-open: right, bottom and back lie just outside the box. Left 16 and right 64 cover 48
// columns, and a box on a 2D texture needs front 0 and back 1, because equal bounds make it empty.
typedef struct D3D11_BOX {
  UINT left;
  UINT top;
  UINT front;
  UINT right;
  UINT bottom;
  UINT back;
} D3D11_BOX;

typedef D3D_PRIMITIVE_TOPOLOGY D3D11_PRIMITIVE_TOPOLOGY;

typedef enum D3D11_CREATE_DEVICE_FLAG {
  D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800,
} D3D11_CREATE_DEVICE_FLAG;

#define D3D11_FLOAT32_MAX (3.402823466e+38f)

typedef enum D3D11_FILTER {
  D3D11_FILTER_MIN_MAG_MIP_POINT = 0,
  D3D11_FILTER_MIN_MAG_MIP_LINEAR = 0x15,
} D3D11_FILTER;

typedef enum D3D11_TEXTURE_ADDRESS_MODE {
  D3D11_TEXTURE_ADDRESS_WRAP = 1,
  D3D11_TEXTURE_ADDRESS_MIRROR = 2,
  D3D11_TEXTURE_ADDRESS_CLAMP = 3,
} D3D11_TEXTURE_ADDRESS_MODE;

typedef enum D3D11_COMPARISON_FUNC {
  D3D11_COMPARISON_NEVER = 1,
  D3D11_COMPARISON_ALWAYS = 8,
} D3D11_COMPARISON_FUNC;

typedef struct D3D11_SAMPLER_DESC {
  D3D11_FILTER Filter;
  D3D11_TEXTURE_ADDRESS_MODE AddressU;
  D3D11_TEXTURE_ADDRESS_MODE AddressV;
  D3D11_TEXTURE_ADDRESS_MODE AddressW;
  FLOAT MipLODBias;
  UINT MaxAnisotropy;
  D3D11_COMPARISON_FUNC ComparisonFunc;
  FLOAT BorderColor[4];
  FLOAT MinLOD;
  FLOAT MaxLOD;
} D3D11_SAMPLER_DESC;

typedef enum D3D11_BLEND {
  D3D11_BLEND_ZERO = 1,
  D3D11_BLEND_ONE = 2,
  D3D11_BLEND_SRC_COLOR = 3,
  D3D11_BLEND_INV_SRC_COLOR = 4,
  D3D11_BLEND_SRC_ALPHA = 5,
  D3D11_BLEND_INV_SRC_ALPHA = 6,
  D3D11_BLEND_DEST_ALPHA = 7,
  D3D11_BLEND_INV_DEST_ALPHA = 8,
  D3D11_BLEND_DEST_COLOR = 9,
  D3D11_BLEND_INV_DEST_COLOR = 10,
} D3D11_BLEND;

typedef enum D3D11_BLEND_OP {
  D3D11_BLEND_OP_ADD = 1,
  D3D11_BLEND_OP_SUBTRACT = 2,
} D3D11_BLEND_OP;

typedef enum D3D11_COLOR_WRITE_ENABLE {
  D3D11_COLOR_WRITE_ENABLE_RED = 1,
  D3D11_COLOR_WRITE_ENABLE_GREEN = 2,
  D3D11_COLOR_WRITE_ENABLE_BLUE = 4,
  D3D11_COLOR_WRITE_ENABLE_ALPHA = 8,
  D3D11_COLOR_WRITE_ENABLE_ALL = 15,
} D3D11_COLOR_WRITE_ENABLE;

typedef struct D3D11_RENDER_TARGET_BLEND_DESC {
  BOOL BlendEnable;
  D3D11_BLEND SrcBlend;
  D3D11_BLEND DestBlend;
  D3D11_BLEND_OP BlendOp;
  D3D11_BLEND SrcBlendAlpha;
  D3D11_BLEND DestBlendAlpha;
  D3D11_BLEND_OP BlendOpAlpha;
  UINT8 RenderTargetWriteMask;
} D3D11_RENDER_TARGET_BLEND_DESC;

typedef struct D3D11_BLEND_DESC {
  BOOL AlphaToCoverageEnable;
  // When FALSE, RenderTarget[0] applies to every bound target and entries 1 to 7 are ignored.
  BOOL IndependentBlendEnable;
  D3D11_RENDER_TARGET_BLEND_DESC RenderTarget[8];
} D3D11_BLEND_DESC;

typedef struct D3D11_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
} D3D11_VIEWPORT;

#define D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE 16

typedef enum D3D11_RTV_DIMENSION {
  D3D11_RTV_DIMENSION_UNKNOWN = 0,
  D3D11_RTV_DIMENSION_TEXTURE2D = 4,
} D3D11_RTV_DIMENSION;

typedef enum D3D11_SRV_DIMENSION {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
} D3D11_SRV_DIMENSION;

typedef struct D3D11_TEX2D_RTV {
  UINT MipSlice;
} D3D11_TEX2D_RTV;

typedef struct D3D11_TEX2D_ARRAY_RTV {
  UINT MipSlice;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_RTV;

typedef struct D3D11_RENDER_TARGET_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_RTV_DIMENSION ViewDimension;
  // ViewDimension tells which member is meant. The two share storage and both begin with MipSlice.
  union {
    D3D11_TEX2D_RTV Texture2D;
    D3D11_TEX2D_ARRAY_RTV Texture2DArray;
  };
} D3D11_RENDER_TARGET_VIEW_DESC;

typedef struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  // Counted from MostDetailedMip; in Direct3D, -1 (all bits set) takes every level from there
  // down.
  UINT MipLevels;
} D3D11_TEX2D_SRV;

typedef struct D3D11_TEX2D_ARRAY_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT FirstArraySlice;
  UINT ArraySize;
} D3D11_TEX2D_ARRAY_SRV;

typedef struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_SRV Texture2D;
    D3D11_TEX2D_ARRAY_SRV Texture2DArray;
  };
} D3D11_SHADER_RESOURCE_VIEW_DESC;

// Declarations only: each id needs exactly one definition in the program, or code that uses it
// does not link.
extern "C" const IID IID_ID3D11DeviceChild;
extern "C" const IID IID_ID3D11Resource;
extern "C" const IID IID_ID3D11Texture2D;
extern "C" const IID IID_ID3D11Buffer;
extern "C" const IID IID_ID3D11DeviceContext;
extern "C" const IID IID_ID3D11Device;

struct ID3D11Device;
// Named by FFmpeg's D3D11VA device context; nothing here uses them beyond the pointer.
struct ID3D11VideoDevice;
struct ID3D11VideoContext;

// Base of the objects a device creates. By COM convention GetDevice adds a reference to the device
// it returns, which the caller must release.
struct ID3D11DeviceChild: IUnknown {
  virtual void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) = 0;
};

struct ID3D11Resource: ID3D11DeviceChild {};

struct ID3D11Texture2D: ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC *pDesc) = 0;
};

struct ID3D11Buffer: ID3D11Resource {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BUFFER_DESC *pDesc) = 0;
};

extern "C" const IID IID_ID3D11View;
extern "C" const IID IID_ID3D11RenderTargetView;
extern "C" const IID IID_ID3D11ShaderResourceView;
extern "C" const IID IID_ID3D11SamplerState;
extern "C" const IID IID_ID3D11BlendState;
extern "C" const IID IID_ID3D11VertexShader;
extern "C" const IID IID_ID3D11PixelShader;

// Class linkage, class instances and depth-stencil views are never used
// here beyond an empty pointer.
struct ID3D11ClassLinkage;
struct ID3D11ClassInstance;
struct ID3D11DepthStencilView;

struct ID3D11View: ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetResource(ID3D11Resource **ppResource) = 0;
};

struct ID3D11RenderTargetView: ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_RENDER_TARGET_VIEW_DESC *pDesc) = 0;
};

struct ID3D11ShaderResourceView: ID3D11View {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC *pDesc) = 0;
};

struct ID3D11SamplerState: ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC *pDesc) = 0;
};

struct ID3D11BlendState: ID3D11DeviceChild {
  virtual void STDMETHODCALLTYPE GetDesc(D3D11_BLEND_DESC *pDesc) = 0;
};

// The shader interfaces add no methods, but as distinct types they let the compiler reject a pixel
// shader handed to VSSetShader.
struct ID3D11VertexShader: ID3D11DeviceChild {};
struct ID3D11PixelShader: ID3D11DeviceChild {};

struct ID3D11DeviceContext: ID3D11DeviceChild {
  /// Copies the whole source into the destination; nothing happens when the
  /// two differ in size or format, as on Windows.
  virtual void STDMETHODCALLTYPE CopyResource(ID3D11Resource *pDstResource, ID3D11Resource *pSrcResource) = 0;
  // On success, pData and the pitches hold until the matching Unmap, after which the pointer must
  // not be used. Direct3D numbers subresources as mip + slice * MipLevels: mip 1 of slice 2 in a
  // texture with 4 levels is 1 + 2 * 4 = 9.
  virtual HRESULT STDMETHODCALLTYPE Map(ID3D11Resource *pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags, D3D11_MAPPED_SUBRESOURCE *pMappedResource) = 0;
  virtual void STDMETHODCALLTYPE Unmap(ID3D11Resource *pResource, UINT Subresource) = 0;
  // pSrcData points to the first byte for the box, not for the whole texture, and SrcRowPitch is
  // the row step in that source memory. A null pDstBox stands for the whole subresource.
  virtual void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource *pDstResource, UINT DstSubresource, const D3D11_BOX *pDstBox, const void *pSrcData, UINT SrcRowPitch, UINT SrcDepthPitch) = 0;

  // The pipeline: a draw runs the bound vertex and pixel kernels over each
  // viewport the vertex kernel sends a triangle to (<winsim/d3d11.h>).
  virtual void STDMETHODCALLTYPE PSSetShaderResources(UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView *const *ppShaderResourceViews) = 0;
  virtual void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader *pPixelShader, ID3D11ClassInstance *const *ppClassInstances, UINT NumClassInstances) = 0;
  virtual void STDMETHODCALLTYPE PSSetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState *const *ppSamplers) = 0;
  virtual void STDMETHODCALLTYPE PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer *const *ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader *pVertexShader, ID3D11ClassInstance *const *ppClassInstances, UINT NumClassInstances) = 0;
  // Vertex and pixel stages have separate slots, so a buffer that both shaders read must be bound
  // here and through PSSetConstantBuffers.
  virtual void STDMETHODCALLTYPE VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer *const *ppConstantBuffers) = 0;
  virtual void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) = 0;
  virtual void STDMETHODCALLTYPE OMSetRenderTargets(UINT NumViews, ID3D11RenderTargetView *const *ppRenderTargetViews, ID3D11DepthStencilView *pDepthStencilView) = 0;
  // The array parameter is really a pointer, so its length is not checked. SampleMask has one bit
  // per sample; 0xffffffff lets all of them through.
  virtual void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState *pBlendState, const FLOAT BlendFactor[4], UINT SampleMask) = 0;
  virtual void STDMETHODCALLTYPE RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT *pViewports) = 0;
  virtual void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView *pRenderTargetView, const FLOAT ColorRGBA[4]) = 0;
  // No method here binds vertex buffers or an input layout, so positions have to come from the
  // vertex number and constant buffers. The topology decides how vertices form triangles: 6
  // vertices make 2 triangles as a list, but 4 as a strip.
  virtual void STDMETHODCALLTYPE Draw(UINT VertexCount, UINT StartVertexLocation) = 0;
};

struct ID3D11Device: IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC *pDesc, const D3D11_SUBRESOURCE_DATA *pInitialData, ID3D11Buffer **ppBuffer) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC *pDesc, const D3D11_SUBRESOURCE_DATA *pInitialData, ID3D11Texture2D **ppTexture2D) = 0;
  // Adds a reference to the context, which the caller has to release.
  virtual void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext **ppImmediateContext) = 0;
  virtual D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() = 0;
  // In Direct3D a null pDesc gives a view of the whole resource in its own format, which needs a
  // format that is not typeless.
  virtual HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource *pResource, const D3D11_SHADER_RESOURCE_VIEW_DESC *pDesc, ID3D11ShaderResourceView **ppSRView) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource *pResource, const D3D11_RENDER_TARGET_VIEW_DESC *pDesc, ID3D11RenderTargetView **ppRTView) = 0;
  /// Byte code from D3DCompileFromFile; the substitute picks the kernel it names.
  virtual HRESULT STDMETHODCALLTYPE CreateVertexShader(const void *pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage *pClassLinkage, ID3D11VertexShader **ppVertexShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePixelShader(const void *pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage *pClassLinkage, ID3D11PixelShader **ppPixelShader) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC *pBlendStateDesc, ID3D11BlendState **ppBlendState) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC *pSamplerDesc, ID3D11SamplerState **ppSamplerState) = 0;
};

extern "C" {
// A device on pAdapter (which must be given: the substitute has no default
// adapter) at the first of the feature levels it offers.
HRESULT WINAPI D3D11CreateDevice(
  IDXGIAdapter *pAdapter,
  D3D_DRIVER_TYPE DriverType,
  HMODULE Software,
  UINT Flags,
  const D3D_FEATURE_LEVEL *pFeatureLevels,
  UINT FeatureLevels,
  UINT SDKVersion,
  ID3D11Device **ppDevice,
  D3D_FEATURE_LEVEL *pFeatureLevel,
  ID3D11DeviceContext **ppImmediateContext);
}
