/**
 * @file kits/include/cudaD3D11.h
 * @brief The CUDA driver's Direct3D 11 interop functions the direct NVENC
 *        encoder uses, written by us with NVIDIA's spelling.
 */
#pragma once

#include <windows.h>
#include <d3d11.h>

#include "cuda.h"

extern "C" {
  CUresult CUDAAPI cuD3D11GetDevice(CUdevice *pCudaDevice, IDXGIAdapter *pAdapter);
  CUresult CUDAAPI cuGraphicsD3D11RegisterResource(CUgraphicsResource *pCudaResource, ID3D11Resource *pD3DResource, unsigned int Flags);
}
