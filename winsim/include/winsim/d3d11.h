/**
 * @file winsim/include/winsim/d3d11.h
 * @brief Test control of the substitute's Direct3D 11 pipeline and HLSL
 *        compiler.
 *
 * D3DCompileFromFile reads the shader file and returns a blob that names it
 * (the file name without ".hlsl"); Create*Shader picks the C++ kernel of that
 * name, which computes what the HLSL file computes. A draw runs the bound
 * vertex kernel, which sends each triangle to one viewport and gives every
 * covered pixel its interpolated inputs, then the pixel kernel, blends the
 * result as the bound blend state says (in floats) and quantises it to the
 * render target's format. A pixel is covered when its centre lies inside
 * the viewport.
 *
 * Failures go through `winsim::fail_next` with these names:
 * "D3DCompileFromFile", "CreateVertexShader", "CreatePixelShader",
 * "CreateShaderResourceView", "CreateRenderTargetView", "CreateBlendState",
 * "CreateSamplerState", "CreateSharedHandle", "OpenSharedResource1",
 * "AcquireSync", and "ID3D11Multithread" (the device's QueryInterface for
 * it answers E_NOINTERFACE once; the error given is not used).
 *
 * `winsim::reset_all` forgets the recorded draws and injected warnings.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winsim::d3d11 {

  /// One viewport of a recorded draw.
  struct viewport_t {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
  };

  /// One Draw call as the context ran it.
  struct draw_t {
    std::string vertex_shader;  ///< shader file name without ".hlsl"; empty when none was bound
    std::string pixel_shader;
    std::uint32_t vertex_count = 0;
    std::uint32_t start_vertex = 0;
    std::vector<viewport_t> viewports;
    std::uint32_t render_target_format = 0;  ///< DXGI_FORMAT of the view; 0 when none was bound
    std::uint32_t input_format = 0;  ///< DXGI_FORMAT of pixel resource slot 0; 0 when empty
    bool blend_enabled = false;
    std::uint32_t source_blend = 0;  ///< D3D11_BLEND of the colour channels (0 when blending is off)
    std::uint32_t dest_blend = 0;
  };

  /// The draws of every device since the last reset, in order.
  std::vector<draw_t> recorded_draws();

  /// Forgets the recorded draws.
  void clear_recorded_draws();

  /// Makes the next compile of the file whose name ends in `file_suffix`
  /// succeed with `text` as its message blob (a compiler warning).
  void add_compile_warning(const std::string &file_suffix, const std::string &text);

  /// Names of the shader kernels the substitute offers.
  std::vector<std::string> kernel_names();

}  // namespace winsim::d3d11
