/**
 * @file winsim/src/d3dcompiler/compiler.cpp
 * @brief D3DCompileFromFile: reads the shader file and hands back byte code
 *        naming it, which devices turn into the shader's C++ kernel.
 */
#include <d3dcompiler.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <winerror.h>

#include "core/failures.h"
#include "d3d11/pipeline.h"
#include "dxgi/com_object.h"
#include "strings/utf.h"

namespace winsim::d3dcompiler {
  namespace {
    // Owns the bytes handed to the caller, for byte code and messages alike. The pointer from
    // GetBufferPointer stays valid only while a reference to the blob is held.
    class blob_t: public dxgi::com_object_t<ID3D10Blob> {
    public:
      explicit blob_t(std::string bytes):
          bytes_ {std::move(bytes)} {
      }

      LPVOID STDMETHODCALLTYPE GetBufferPointer() override {
        return bytes_.data();
      }

      SIZE_T STDMETHODCALLTYPE GetBufferSize() override {
        return bytes_.size();
      }

    protected:
      void *find_interface(REFIID iid) override {
        if (iid == IID_IUnknown || iid == IID_ID3D10Blob) {
          return static_cast<ID3D10Blob *>(this);
        }
        return nullptr;
      }

    private:
      std::string bytes_;
    };

    // Compiler messages end in a terminator, which the blob's size counts.
    ID3DBlob *message_blob(const std::string &text) {
      return new blob_t {text + '\0'};
    }

    // Opening alone is not enough, as some platforms let a stream open a directory; the second
    // test rules that out.
    bool is_readable_file(const std::string &path) {
      std::ifstream file {path, std::ios::binary};
      return file.good() && std::filesystem::is_regular_file(path);
    }
  }  // namespace
}  // namespace winsim::d3dcompiler

extern "C" HRESULT WINAPI D3DCompileFromFile(LPCWSTR pFileName, const D3D_SHADER_MACRO *, ID3DInclude *, LPCSTR pEntrypoint, LPCSTR pTarget, UINT, UINT, ID3DBlob **ppCode, ID3DBlob **ppErrorMsgs) {
  using namespace winsim;
  // Both outputs are cleared before any check, so a caller can test or release them after
  // whichever result comes back.
  if (ppCode) {
    *ppCode = nullptr;
  }
  if (ppErrorMsgs) {
    *ppErrorMsgs = nullptr;
  }
  if (!pFileName || !pEntrypoint || !pTarget || !ppCode) {
    return E_INVALIDARG;
  }
  // Converted ahead of the failure check because the messages begin with the path.
  auto path = strings::to_utf8(pFileName);
  if (auto error = core::take_failure("D3DCompileFromFile")) {
    if (ppErrorMsgs) {
      *ppErrorMsgs = d3dcompiler::message_blob(path + ": error: compilation failed");
    }
    return static_cast<HRESULT>(error);
  }
  if (!d3dcompiler::is_readable_file(path)) {
    if (ppErrorMsgs) {
      *ppErrorMsgs = d3dcompiler::message_blob(path + ": error: cannot open the file");
    }
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // A warning does not stop the compilation: the caller gets S_OK with both a code blob and a
  // message blob. Without ppErrorMsgs the text is dropped.
  auto warning = d3d11::take_compile_warning(path);
  if (!warning.empty() && ppErrorMsgs) {
    *ppErrorMsgs = d3dcompiler::message_blob(warning);
  }
  // The byte code names the shader by its file name without directory and extension, so
  // shaders/blur.hlsl becomes blur. Files of the same name in different directories are therefore
  // not told apart by it.
  auto name = std::filesystem::path {path}.stem().string();
  *ppCode = new d3dcompiler::blob_t {d3d11::shader_bytecode(name, pEntrypoint, pTarget)};
  return S_OK;
}
