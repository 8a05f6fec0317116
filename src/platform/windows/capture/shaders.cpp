/**
 * @file src/platform/windows/capture/shaders.cpp
 * @brief Compiling the shader set and the blend states shared by cursor
 *        drawing and colour conversion.
 */
#include "src/platform/windows/capture/shaders.h"

#include <string_view>

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/system/misc.h"

namespace platf::dxgi {
  // In compile order; as globals of one file they are released at exit in
  // the reverse order.
  blob_t convert_yuv420_packed_uv_type0_ps_hlsl;
  blob_t convert_yuv420_packed_uv_type0_ps_linear_hlsl;
  blob_t convert_yuv420_packed_uv_type0_ps_perceptual_quantizer_hlsl;
  blob_t convert_yuv420_packed_uv_type0_vs_hlsl;
  blob_t convert_yuv420_packed_uv_type0s_ps_hlsl;
  blob_t convert_yuv420_packed_uv_type0s_ps_linear_hlsl;
  blob_t convert_yuv420_packed_uv_type0s_ps_perceptual_quantizer_hlsl;
  blob_t convert_yuv420_packed_uv_type0s_vs_hlsl;
  blob_t convert_yuv420_planar_y_ps_hlsl;
  blob_t convert_yuv420_planar_y_ps_linear_hlsl;
  blob_t convert_yuv420_planar_y_ps_perceptual_quantizer_hlsl;
  blob_t convert_yuv420_planar_y_vs_hlsl;
  blob_t convert_yuv444_packed_ayuv_ps_hlsl;
  blob_t convert_yuv444_packed_ayuv_ps_linear_hlsl;
  blob_t convert_yuv444_packed_vs_hlsl;
  blob_t convert_yuv444_planar_ps_hlsl;
  blob_t convert_yuv444_planar_ps_linear_hlsl;
  blob_t convert_yuv444_planar_ps_perceptual_quantizer_hlsl;
  blob_t convert_yuv444_packed_y410_ps_hlsl;
  blob_t convert_yuv444_packed_y410_ps_linear_hlsl;
  blob_t convert_yuv444_packed_y410_ps_perceptual_quantizer_hlsl;
  blob_t convert_yuv444_planar_vs_hlsl;
  blob_t cursor_ps_hlsl;
  blob_t cursor_ps_normalize_white_hlsl;
  blob_t cursor_vs_hlsl;

  namespace {
    // The file name is appended directly, so the trailing slash is required.
    constexpr std::string_view shader_folder = "assets/shaders/directx/";

    // Ties a file name to the global that receives its byte code. A new shader needs its holder,
    // an extern declaration and a row in the table below; without the row its holder stays empty.
    // The holder is a pointer because init assigns through it.
    struct shader_file_t {
      const char *file;
      blob_t *holder;
    };

    // Vertex files end in "_vs.hlsl"; every other file is a pixel stage.
    const shader_file_t shader_files[] = {
      {"convert_yuv420_packed_uv_type0_ps.hlsl", &convert_yuv420_packed_uv_type0_ps_hlsl},
      {"convert_yuv420_packed_uv_type0_ps_linear.hlsl", &convert_yuv420_packed_uv_type0_ps_linear_hlsl},
      {"convert_yuv420_packed_uv_type0_ps_perceptual_quantizer.hlsl", &convert_yuv420_packed_uv_type0_ps_perceptual_quantizer_hlsl},
      {"convert_yuv420_packed_uv_type0_vs.hlsl", &convert_yuv420_packed_uv_type0_vs_hlsl},
      {"convert_yuv420_packed_uv_type0s_ps.hlsl", &convert_yuv420_packed_uv_type0s_ps_hlsl},
      {"convert_yuv420_packed_uv_type0s_ps_linear.hlsl", &convert_yuv420_packed_uv_type0s_ps_linear_hlsl},
      {"convert_yuv420_packed_uv_type0s_ps_perceptual_quantizer.hlsl", &convert_yuv420_packed_uv_type0s_ps_perceptual_quantizer_hlsl},
      {"convert_yuv420_packed_uv_type0s_vs.hlsl", &convert_yuv420_packed_uv_type0s_vs_hlsl},
      {"convert_yuv420_planar_y_ps.hlsl", &convert_yuv420_planar_y_ps_hlsl},
      {"convert_yuv420_planar_y_ps_linear.hlsl", &convert_yuv420_planar_y_ps_linear_hlsl},
      {"convert_yuv420_planar_y_ps_perceptual_quantizer.hlsl", &convert_yuv420_planar_y_ps_perceptual_quantizer_hlsl},
      {"convert_yuv420_planar_y_vs.hlsl", &convert_yuv420_planar_y_vs_hlsl},
      {"convert_yuv444_packed_ayuv_ps.hlsl", &convert_yuv444_packed_ayuv_ps_hlsl},
      {"convert_yuv444_packed_ayuv_ps_linear.hlsl", &convert_yuv444_packed_ayuv_ps_linear_hlsl},
      {"convert_yuv444_packed_vs.hlsl", &convert_yuv444_packed_vs_hlsl},
      {"convert_yuv444_planar_ps.hlsl", &convert_yuv444_planar_ps_hlsl},
      {"convert_yuv444_planar_ps_linear.hlsl", &convert_yuv444_planar_ps_linear_hlsl},
      {"convert_yuv444_planar_ps_perceptual_quantizer.hlsl", &convert_yuv444_planar_ps_perceptual_quantizer_hlsl},
      {"convert_yuv444_packed_y410_ps.hlsl", &convert_yuv444_packed_y410_ps_hlsl},
      {"convert_yuv444_packed_y410_ps_linear.hlsl", &convert_yuv444_packed_y410_ps_linear_hlsl},
      {"convert_yuv444_packed_y410_ps_perceptual_quantizer.hlsl", &convert_yuv444_packed_y410_ps_perceptual_quantizer_hlsl},
      {"convert_yuv444_planar_vs.hlsl", &convert_yuv444_planar_vs_hlsl},
      {"cursor_ps.hlsl", &cursor_ps_hlsl},
      {"cursor_ps_normalize_white.hlsl", &cursor_ps_normalize_white_hlsl},
      {"cursor_vs.hlsl", &cursor_vs_hlsl},
    };

    // Decides the entry point and shader model by name alone: "cursor_vs.hlsl" has 14 characters,
    // and its last 8 are the suffix. A vertex shader named otherwise would be compiled as a pixel
    // shader.
    bool is_vertex_file(std::string_view file) {
      constexpr std::string_view suffix = "_vs.hlsl";
      // The length test must come first. For a shorter name the subtraction would wrap to a huge
      // offset and substr would throw.
      return file.size() >= suffix.size() && file.substr(file.size() - suffix.size()) == suffix;
    }

    // Consumes the caller's reference: the blob is released here and must not be used afterwards.
    // A null blob means the compiler had nothing to report.
    void log_compiler_messages(ID3DBlob *messages) {
      if (!messages) {
        return;
      }
      // With a size of 0, `size - 1` would wrap around, so an empty blob is released without being
      // logged.
      auto size = messages->GetBufferSize();
      if (size > 0) {
        // The text ends in a terminator, which the size counts.
        BOOST_LOG(warning) << std::string_view {static_cast<const char *>(messages->GetBufferPointer()), size - 1};
      }
      messages->Release();
    }
  }  // namespace

  blob_t compile_shader(const std::string &path, const char *entry_point, const char *shader_model) {
    // The compiler takes a wide path; converting from UTF-8 keeps non-ASCII folder names intact.
    auto wide_path = utf8_to_wide(path);
    ID3DBlob *code = nullptr;
    ID3DBlob *messages = nullptr;
    // No macros are defined, and the standard include handler resolves includes relative to the
    // shader file. Strict mode rejects deprecated syntax.
    auto status = D3DCompileFromFile(wide_path.c_str(), nullptr, D3D_COMPILE_STANDARD_FILE_INCLUDE, entry_point, shader_model, D3DCOMPILE_ENABLE_STRICTNESS, 0, &code, &messages);
    // Runs before the status check because messages can accompany success as well as failure, and
    // the blob needs releasing in both cases.
    log_compiler_messages(messages);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Couldn't compile [" << path << "] [" << util::hex(static_cast<std::uint32_t>(status)) << ']';
      // No holder owns the code yet, so a blob returned along with a failure has to be released by
      // hand.
      if (code) {
        code->Release();
      }
      return nullptr;
    }
    // The holder takes over the compiler's reference without adding one.
    return blob_t {code};
  }

  blob_t compile_pixel_shader(const std::string &path) {
    // Every pixel shader file has to define its entry point under this name, or compiling it
    // fails.
    return compile_shader(path, "main_ps", "ps_5_0");
  }

  blob_t compile_vertex_shader(const std::string &path) {
    return compile_shader(path, "main_vs", "vs_5_0");
  }

  int init() {
    BOOST_LOG(info) << "Compiling shaders...";
    // Goes through the table in order. Assigning to a holder releases what it held before, so a
    // failed compile leaves that holder empty.
    for (const auto &shader : shader_files) {
      auto path = std::string {shader_folder} + shader.file;
      *shader.holder = is_vertex_file(shader.file) ? compile_vertex_shader(path) : compile_pixel_shader(path);
      // One missing shader fails the whole start-up step. Holders filled before it keep their byte
      // code.
      if (!*shader.holder) {
        return -1;
      }
    }
    BOOST_LOG(info) << "Compiled shaders";
    return 0;
  }

  blend_t make_blend_state(ID3D11Device *device, bool enable, bool invert) {
    // Zeroing leaves independent blending off, so the settings of target 0 apply to every bound
    // render target.
    D3D11_BLEND_DESC desc {};
    auto &target = desc.RenderTarget[0];
    // Set outside the `enable` branch because a zero mask would block all colour writes, even with
    // blending off.
    target.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    // Without `enable` the zeroed description already means no blending, and `invert` has no
    // effect.
    if (enable) {
      target.BlendEnable = TRUE;
      // The alpha blend is src × a + dst × (1 - a): 0.8 at alpha 0.5 over 0.2 gives 0.4 + 0.1 =
      // 0.5. The inverting blend is src × (1 - dst) + dst × (1 - src): white over 0.2 gives 0.8,
      // and black leaves 0.2 unchanged. The inverting colour factors ignore source alpha, so
      // pixels meant to do nothing must have black colour, not just alpha 0.
      target.SrcBlend = invert ? D3D11_BLEND_INV_DEST_COLOR : D3D11_BLEND_SRC_ALPHA;
      target.DestBlend = invert ? D3D11_BLEND_INV_SRC_COLOR : D3D11_BLEND_INV_SRC_ALPHA;
      target.BlendOp = D3D11_BLEND_OP_ADD;
      // With both alpha factors zero, the target's alpha becomes 0 wherever a blended pixel is
      // drawn; only the colour channels carry the result.
      target.SrcBlendAlpha = D3D11_BLEND_ZERO;
      target.DestBlendAlpha = D3D11_BLEND_ZERO;
      target.BlendOpAlpha = D3D11_BLEND_OP_ADD;
    }
    ID3D11BlendState *blend_state = nullptr;
    auto status = device->CreateBlendState(&desc, &blend_state);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create blend state: [" << util::hex(static_cast<std::uint32_t>(status)) << ']';
      // Callers have to test for an empty result, since binding a null blend state selects
      // Direct3D's default of no blending without any error.
      return nullptr;
    }
    return blend_t {blend_state};
  }
}  // namespace platf::dxgi
