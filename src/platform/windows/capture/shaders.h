/**
 * @file src/platform/windows/capture/shaders.h
 * @brief The shader set of GPU capture: compiled once at platform start-up
 *        into process-wide holders, read without locks by every device made
 *        later; and the blend states of cursor drawing and conversion.
 */
#pragma once

#include <string>

#include <d3d11.h>
#include <d3dcompiler.h>

#include "src/platform/windows/capture/display.h"

namespace platf::dxgi {
  using blob_t = com_ptr<ID3DBlob>;
  using blend_t = com_ptr<ID3D11BlendState>;

  // Byte code of each shader file under "assets/shaders/directx/", named
  // after the file; empty until init() fills it. Only init() writes them.
  extern blob_t convert_yuv420_packed_uv_type0_ps_hlsl;
  extern blob_t convert_yuv420_packed_uv_type0_ps_linear_hlsl;
  extern blob_t convert_yuv420_packed_uv_type0_ps_perceptual_quantizer_hlsl;
  extern blob_t convert_yuv420_packed_uv_type0_vs_hlsl;
  extern blob_t convert_yuv420_packed_uv_type0s_ps_hlsl;
  extern blob_t convert_yuv420_packed_uv_type0s_ps_linear_hlsl;
  extern blob_t convert_yuv420_packed_uv_type0s_ps_perceptual_quantizer_hlsl;
  extern blob_t convert_yuv420_packed_uv_type0s_vs_hlsl;
  extern blob_t convert_yuv420_planar_y_ps_hlsl;
  extern blob_t convert_yuv420_planar_y_ps_linear_hlsl;
  extern blob_t convert_yuv420_planar_y_ps_perceptual_quantizer_hlsl;
  extern blob_t convert_yuv420_planar_y_vs_hlsl;
  extern blob_t convert_yuv444_packed_ayuv_ps_hlsl;
  extern blob_t convert_yuv444_packed_ayuv_ps_linear_hlsl;
  extern blob_t convert_yuv444_packed_vs_hlsl;
  extern blob_t convert_yuv444_planar_ps_hlsl;
  extern blob_t convert_yuv444_planar_ps_linear_hlsl;
  extern blob_t convert_yuv444_planar_ps_perceptual_quantizer_hlsl;
  extern blob_t convert_yuv444_packed_y410_ps_hlsl;
  extern blob_t convert_yuv444_packed_y410_ps_linear_hlsl;
  extern blob_t convert_yuv444_packed_y410_ps_perceptual_quantizer_hlsl;
  extern blob_t convert_yuv444_planar_vs_hlsl;
  extern blob_t cursor_ps_hlsl;
  extern blob_t cursor_ps_normalize_white_hlsl;
  extern blob_t cursor_vs_hlsl;

  /**
   * @brief Compiles one HLSL file (UTF-8 path, relative to the working
   *        directory) for `shader_model` with entry point `entry_point`.
   *        Compiler messages are logged as warnings.
   * @return The byte code; empty, after an error line, on failure.
   */
  blob_t compile_shader(const std::string &path, const char *entry_point, const char *shader_model);

  /** compile_shader with "main_ps" for "ps_5_0". */
  blob_t compile_pixel_shader(const std::string &path);

  /** compile_shader with "main_vs" for "vs_5_0". */
  blob_t compile_vertex_shader(const std::string &path);

  /**
   * @brief Compiles the 25 shader files in order into their holders. Run once,
   *        on the main thread, before any display or encode device exists.
   * @return 0; -1 at the first file that does not compile (later holders
   *         keep what they held).
   */
  int init();

  /**
   * @brief The blend state of render target 0: the alpha blend (enable),
   *        the inverting blend (enable and invert) or no blending.
   * @return Empty, after an error line, when the device refuses it.
   */
  blend_t make_blend_state(ID3D11Device *device, bool enable, bool invert);
}  // namespace platf::dxgi
