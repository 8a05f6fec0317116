/**
 * @file winsim/include/d3dcompiler.h
 * @brief The HLSL compiler. The substitute reads the file and hands back a
 *        blob naming the shader; devices map that name to the C++ kernel
 *        that computes what the file computes (<winsim/d3d11.h>).
 */
#pragma once

#include "d3dcommon.h"

#define D3DCOMPILE_ENABLE_STRICTNESS (1 << 11)
#define D3D_COMPILE_STANDARD_FILE_INCLUDE (reinterpret_cast<ID3DInclude *>(static_cast<UINT_PTR>(1)))

extern "C" {
// Compiles the file at pFileName. A missing file, or a file without the entry
// point, fails with a message blob in ppErrorMsgs; warnings injected through
// <winsim/d3d11.h> come back in ppErrorMsgs with a successful compile.
HRESULT WINAPI D3DCompileFromFile(
  LPCWSTR pFileName,
  const D3D_SHADER_MACRO *pDefines,
  ID3DInclude *pInclude,
  LPCSTR pEntrypoint,
  LPCSTR pTarget,
  UINT Flags1,
  UINT Flags2,
  ID3DBlob **ppCode,
  ID3DBlob **ppErrorMsgs);
}
