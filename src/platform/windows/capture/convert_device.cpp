/**
 * @file src/platform/windows/capture/convert_device.cpp
 * @brief Converting captured GPU images into the encoder's YUV texture.
 */
#include "src/platform/windows/capture/convert_device.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <d3d11_1.h>
#include <winbase.h>

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/capture/shaders.h"

namespace platf::dxgi {
  namespace {
    /** Whether both refer to the same image, alive or not. */
    bool same_object(const std::weak_ptr<platf::img_t> &a, const std::weak_ptr<platf::img_t> &b) {
      // Ordering by owner compares control blocks, which outlive the image, so this also works for
      // expired pointers where lock() would give null twice. Two pointers that never had an owner
      // count as the same.
      return !a.owner_before(b) && !b.owner_before(a);
    }

    /** A compiled shader and the name its failures are logged with. */
    struct shader_ref_t {
      // Points at the holder of the blob, not at the blob, so the bytecode is looked up only when
      // the shader is created.
      const blob_t *blob;
      const char *log_name;
    };

// SHADER_REF(convert_yuv420_planar_y_vs) gives the address of convert_yuv420_planar_y_vs_hlsl and
// that same name as text, so the log name can't drift from the shader.
#define SHADER_REF(name) shader_ref_t {&name##_hlsl, #name "_hlsl"}

    /** The six shaders of one output format, in creation order; an empty blob pointer for none. */
    struct shader_set_t {
      shader_ref_t main_vs, main_ps, main_ps_float;
      // The defaults let the 4:4:4 formats list three shaders only; create_shaders reads the null
      // chroma_vs blob as "no chroma pass".
      shader_ref_t chroma_vs {nullptr, ""}, chroma_ps {nullptr, ""}, chroma_ps_float {nullptr, ""};
    };

    // R16_UINT counts as 4:4:4 because init picks it for yuv444p16, whose three planes are stacked
    // in one texture. The answer decides both the scale of the colour vectors and how the bars are
    // blackened.
    bool is_444(DXGI_FORMAT format) {
      return format == DXGI_FORMAT_AYUV || format == DXGI_FORMAT_Y410 || format == DXGI_FORMAT_R16_UINT;
    }

    /** The render-target view format of plane 0 and of the chroma plane (UNKNOWN when none). */
    std::pair<DXGI_FORMAT, DXGI_FORMAT> target_formats(DXGI_FORMAT output_format) {
      // For NV12 and P010 the view format is what selects the plane: a one-channel view reaches
      // luma and a two-channel view the interleaved chroma. The 4:4:4 targets are UINT, so their
      // shaders write integer codes instead of values from 0 to 1.
      switch (output_format) {
        case DXGI_FORMAT_NV12:
          return {DXGI_FORMAT_R8_UNORM, DXGI_FORMAT_R8G8_UNORM};
        case DXGI_FORMAT_P010:
          return {DXGI_FORMAT_R16_UNORM, DXGI_FORMAT_R16G16_UNORM};
        case DXGI_FORMAT_AYUV:
          return {DXGI_FORMAT_R8G8B8A8_UINT, DXGI_FORMAT_UNKNOWN};
        case DXGI_FORMAT_Y410:
          return {DXGI_FORMAT_R10G10B10A2_UINT, DXGI_FORMAT_UNKNOWN};
        case DXGI_FORMAT_R16_UINT:
          return {DXGI_FORMAT_R16_UINT, DXGI_FORMAT_UNKNOWN};
        default:
          return {DXGI_FORMAT_UNKNOWN, DXGI_FORMAT_UNKNOWN};
      }
    }

    /** The shaders of an output format; false for a format without any. */
    bool choose_shaders(DXGI_FORMAT output_format, bool hdr, bool downscaling, shader_set_t &set) {
      switch (output_format) {
        case DXGI_FORMAT_R16_UINT:
          // HDR changes only the shader for float input; the one for other input is the same
          // either way.
          set = {SHADER_REF(convert_yuv444_planar_vs), SHADER_REF(convert_yuv444_planar_ps), hdr ? SHADER_REF(convert_yuv444_planar_ps_perceptual_quantizer) : SHADER_REF(convert_yuv444_planar_ps_linear)};
          return true;
        case DXGI_FORMAT_AYUV:
          // AYUV has no perceptual quantizer variant here, so `hdr` makes no difference to it.
          set = {SHADER_REF(convert_yuv444_packed_vs), SHADER_REF(convert_yuv444_packed_ayuv_ps), SHADER_REF(convert_yuv444_packed_ayuv_ps_linear)};
          return true;
        case DXGI_FORMAT_Y410:
          set = {SHADER_REF(convert_yuv444_packed_vs), SHADER_REF(convert_yuv444_packed_y410_ps), hdr ? SHADER_REF(convert_yuv444_packed_y410_ps_perceptual_quantizer) : SHADER_REF(convert_yuv444_packed_y410_ps_linear)};
          return true;
        case DXGI_FORMAT_NV12:
        case DXGI_FORMAT_P010: {
          // NV12 keeps the linear shaders even when the display is in HDR; only P010 switches to
          // the perceptual quantizer.
          const bool pq = hdr && output_format == DXGI_FORMAT_P010;
          set.main_vs = SHADER_REF(convert_yuv420_planar_y_vs);
          set.main_ps = SHADER_REF(convert_yuv420_planar_y_ps);
          set.main_ps_float = pq ? SHADER_REF(convert_yuv420_planar_y_ps_perceptual_quantizer) : SHADER_REF(convert_yuv420_planar_y_ps_linear);
          // The chroma vertex and pixel shaders must come from the same family, type0 or type0s,
          // so `downscaling` picks both together.
          set.chroma_vs = downscaling ? SHADER_REF(convert_yuv420_packed_uv_type0s_vs) : SHADER_REF(convert_yuv420_packed_uv_type0_vs);
          set.chroma_ps = downscaling ? SHADER_REF(convert_yuv420_packed_uv_type0s_ps) : SHADER_REF(convert_yuv420_packed_uv_type0_ps);
          if (pq) {
            set.chroma_ps_float = downscaling ? SHADER_REF(convert_yuv420_packed_uv_type0s_ps_perceptual_quantizer) : SHADER_REF(convert_yuv420_packed_uv_type0_ps_perceptual_quantizer);
          } else {
            set.chroma_ps_float = downscaling ? SHADER_REF(convert_yuv420_packed_uv_type0s_ps_linear) : SHADER_REF(convert_yuv420_packed_uv_type0_ps_linear);
          }
          return true;
        }
        default:
          return false;
      }
    }

#undef SHADER_REF

    // `shader.blob` itself must not be null, but the blob it holds may be: that becomes E_POINTER
    // and takes the same logged failure path. On failure `out` keeps its previous shader.
    bool create_vertex_shader(ID3D11Device *device, const shader_ref_t &shader, vs_t &out) {
      ID3D11VertexShader *created = nullptr;
      auto *blob = shader.blob->get();
      auto status = blob ? device->CreateVertexShader(blob->GetBufferPointer(), blob->GetBufferSize(), nullptr, &created) : E_POINTER;
      if (FAILED(status)) {
        BOOST_LOG(error) << "Failed to create vertex shader " << shader.log_name << ": " << util::hex(static_cast<std::uint32_t>(status));
        return false;
      }
      out.reset(created);
      return true;
    }

    // Follows the same rules as create_vertex_shader, including for an empty blob.
    bool create_pixel_shader(ID3D11Device *device, const shader_ref_t &shader, ps_t &out) {
      ID3D11PixelShader *created = nullptr;
      auto *blob = shader.blob->get();
      auto status = blob ? device->CreatePixelShader(blob->GetBufferPointer(), blob->GetBufferSize(), nullptr, &created) : E_POINTER;
      if (FAILED(status)) {
        BOOST_LOG(error) << "Failed to create pixel shader " << shader.log_name << ": " << util::hex(static_cast<std::uint32_t>(status));
        return false;
      }
      out.reset(created);
      return true;
    }

    D3D11_VIEWPORT viewport(float x, float y, float width, float height) {
      return {x, y, width, height, 0.0f, 1.0f};
    }

    D3D11_SAMPLER_DESC linear_sampler_desc() {
      D3D11_SAMPLER_DESC desc {};
      desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
      // Clamping repeats the edge pixels, so filtering at a border doesn't blend in the opposite
      // side of the picture.
      desc.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
      desc.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
      desc.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
      desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
      desc.MinLOD = 0;
      desc.MaxLOD = D3D11_FLOAT32_MAX;
      return desc;
    }
  }  // namespace

  std::string hresult_text(HRESULT status) {
    // The cast keeps the 32 bits of a failure code, which is negative as an HRESULT, and yields
    // text like 0x887a0005.
    return "[" + util::hex(static_cast<std::uint32_t>(status)) + "]";
  }

  const char *pixel_format_name(pixel_format_e format) {
    switch (format) {
      case pixel_format_e::yuv420p:
        return "yuv420p";
      case pixel_format_e::yuv420p10:
        return "yuv420p10";
      case pixel_format_e::nv12:
        return "nv12";
      case pixel_format_e::p010:
        return "p010";
      case pixel_format_e::ayuv:
        return "ayuv";
      case pixel_format_e::yuv444p16:
        return "yuv444p16";
      case pixel_format_e::y410:
        return "y410";
      case pixel_format_e::unknown:
        return "unknown";
    }
    // Reached only by a value outside the enumeration, since the switch covers its named cases and
    // has no default.
    return "unknown";
  }

  // The format comes first because the shaders, target views and colour vectors chosen later
  // depend on it. The device and context must exist before load_color_matrix, which creates a
  // buffer on one and binds it on the other.
  int d3d_convert_device_t::init(std::shared_ptr<platf::display_t> display, IDXGIAdapter *adapter, pixel_format_e pixel_format) {
    switch (pixel_format) {
      case pixel_format_e::nv12:
        output_format = DXGI_FORMAT_NV12;
        break;
      case pixel_format_e::p010:
        output_format = DXGI_FORMAT_P010;
        break;
      case pixel_format_e::ayuv:
        output_format = DXGI_FORMAT_AYUV;
        break;
      case pixel_format_e::y410:
        output_format = DXGI_FORMAT_Y410;
        break;
      case pixel_format_e::yuv444p16:
        output_format = DXGI_FORMAT_R16_UINT;
        break;
      default:
        BOOST_LOG(error) << "D3D11 backend doesn't support pixel format: " << pixel_format_name(pixel_format);
        return -1;
    }

    // Direct3D tries the levels in this order and takes the first one the adapter supports, so the
    // highest must stay on top.
    const D3D_FEATURE_LEVEL feature_levels[] = {
      D3D_FEATURE_LEVEL_11_1,
      D3D_FEATURE_LEVEL_11_0,
      D3D_FEATURE_LEVEL_10_1,
      D3D_FEATURE_LEVEL_10_0,
      D3D_FEATURE_LEVEL_9_3,
      D3D_FEATURE_LEVEL_9_2,
      D3D_FEATURE_LEVEL_9_1,
    };
    ID3D11Device *device_p = nullptr;
    ID3D11DeviceContext *context_p = nullptr;
    // With an explicit adapter the driver type has to be UNKNOWN; Direct3D rejects the call with
    // any other type.
    auto status = D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, D3D11_CREATE_DEVICE_VIDEO_SUPPORT, feature_levels, static_cast<UINT>(std::size(feature_levels)), D3D11_SDK_VERSION, &device_p, nullptr, &context_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create encoder D3D11 device " << hresult_text(status);
      return -1;
    }
    encoder_device.reset(device_p);
    encoder_ctx.reset(context_p);

    IDXGIDevice *dxgi_device_p = nullptr;
    status = encoder_device->QueryInterface(IID_IDXGIDevice, reinterpret_cast<void **>(&dxgi_device_p));
    if (FAILED(status)) {
      BOOST_LOG(warning) << "Failed to query DXGI interface from device " << hresult_text(status);
      return -1;
    }
    dxgi_device_t dxgi_device {dxgi_device_p};
    // 7 is the top of the range from -7 to 7. A refusal costs only speed, so setup goes on.
    if (FAILED(dxgi_device->SetGPUThreadPriority(7))) {
      BOOST_LOG(warning) << "Failed to increase encoding GPU thread priority. Please run application as administrator for optimal performance.";
    }

    // set_colorspace is optional, so Rec. 601 vectors are bound now to give the shaders a matrix
    // in any case.
    const ::video::stream_colorspace_t default_colorspace {::video::color_standard_e::rec601, false, 8};
    if (!load_color_matrix(*::video::color_conversion_vectors(default_colorspace, true))) {
      BOOST_LOG(error) << "Failed to create color matrix buffer";
      return -1;
    }

    // A display of another kind casts to null and ends the setup. Holding the shared pointer keeps
    // the display alive for init_output, which reads its size, rotation and HDR state.
    source_display = std::dynamic_pointer_cast<display_base_t>(std::move(display));
    if (!source_display) {
      return -1;
    }

    no_blend_state = make_blend_state(encoder_device.get(), false, false);
    if (!no_blend_state) {
      return -1;
    }
    auto sampler_desc = linear_sampler_desc();
    ID3D11SamplerState *sampler_p = nullptr;
    status = encoder_device->CreateSamplerState(&sampler_desc, &sampler_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create point sampler state " << hresult_text(status);
      return -1;
    }
    linear_sampler.reset(sampler_p);

    // Blend state, sampler and topology are bound once here and rely on nothing else changing
    // them; draw sets only what differs between passes.
    encoder_ctx->OMSetBlendState(no_blend_state.get(), nullptr, 0xFFFFFFFFu);
    auto *sampler = linear_sampler.get();
    encoder_ctx->PSSetSamplers(0, 1, &sampler);
    encoder_ctx->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    return 0;
  }

  // Binds the vectors for both stages, at vertex slot 3 and pixel slot 0. The member is replaced
  // only after the new buffer exists, so a failure leaves the old buffer owned and bound.
  bool d3d_convert_device_t::load_color_matrix(const ::video::color_vectors_t &vectors) {
    auto buffer = make_buffer(encoder_device.get(), vectors);
    if (!buffer) {
      return false;
    }
    auto *buffer_p = buffer.get();
    encoder_ctx->VSSetConstantBuffers(3, 1, &buffer_p);
    encoder_ctx->PSSetConstantBuffers(0, 1, &buffer_p);
    color_matrix_cb = std::move(buffer);
    return true;
  }

  int d3d_convert_device_t::init_output(ID3D11Texture2D *texture, int width, int height) {
    // The smart pointer releases a reference when it lets go, so one is added for it and the
    // caller's own stays untouched.
    texture->AddRef();
    output_texture.reset(texture);

    // One smaller side is enough: a 1920x1080 display sent as 1920x800 counts as downscaled.
    const bool downscaling = width < source_display->width || height < source_display->height;
    if (create_shaders(downscaling) != 0) {
      return -1;
    }

    const auto in_width = static_cast<float>(source_display->width);
    const auto in_height = static_cast<float>(source_display->height);
    const auto out_width = static_cast<float>(width);
    const auto out_height = static_cast<float>(height);
    // The smaller ratio makes the whole picture fit and leaves bars on the other axis. A 1920x1200
    // display in a 1920x1080 frame gives min(1, 0.9) = 0.9, so the content is 1728x1080 at x = 96,
    // y = 0.
    const auto scale = std::min(out_width / in_width, out_height / in_height);
    const auto content_width = in_width * scale;
    const auto content_height = in_height * scale;
    const auto offset_x = (out_width - content_width) / 2;
    const auto offset_y = (out_height - content_height) / 2;
    // Planes lie one frame height apart: at height 1080 they start at y = 0, 1080 and 2160. Only
    // the planar R16_UINT output uses all three viewports; the other formats draw with the first.
    for (int plane = 0; plane < 3; ++plane) {
      content_viewports[plane] = viewport(offset_x, offset_y + plane * out_height, content_width, content_height);
      full_viewports[plane] = viewport(0, plane * out_height, out_width, out_height);
    }
    // 4:2:0 chroma has half the size on each axis, so the 1728x1080 content at x = 96 becomes
    // 864x540 at x = 48.
    chroma_content_viewport = viewport(offset_x / 2, offset_y / 2, content_width / 2, content_height / 2);
    chroma_full_viewport = viewport(0, 0, out_width / 2, out_height / 2);

    // The step of one output pixel as a fraction of the picture, 1/1728 across in the example
    // above. The two zeros fill the buffer to 16 bytes, as constant buffer sizes must be multiples
    // of 16.
    const float subsample_offset[4] = {1.0f / content_width, 1.0f / content_height, 0, 0};
    subsample_offset_cb = make_buffer(encoder_device.get(), subsample_offset);
    if (!subsample_offset_cb) {
      BOOST_LOG(error) << "Failed to create subsample offset vertex constant buffer";
      return -1;
    }
    auto *subsample_p = subsample_offset_cb.get();
    encoder_ctx->VSSetConstantBuffers(0, 1, &subsample_p);

    const auto rotation = source_display->rotation;
    // DXGI counts from 1 for no rotation to 4 for 270 degrees, so the result is 0, -1, -2 or -3
    // quarter turns; a 90 degree display gives 1 - 2 = -1. The cast makes the subtraction signed.
    const std::int32_t rotation_steps[4] = {rotation == DXGI_MODE_ROTATION_UNSPECIFIED ? 0 : 1 - static_cast<std::int32_t>(rotation), 0, 0, 0};
    auto rotation_cb = make_buffer(encoder_device.get(), rotation_steps);
    if (!rotation_cb) {
      BOOST_LOG(error) << "Failed to create display rotation vertex constant buffer";
      return -1;
    }
    auto *rotation_p = rotation_cb.get();
    // The buffer is a local, but the binding holds its own reference and keeps it alive after this
    // method returns.
    encoder_ctx->VSSetConstantBuffers(1, 1, &rotation_p);

    if (create_render_target_views() != 0) {
      return -1;
    }

    // These targets aren't cleared directly. The first convert sends a black picture through the
    // shaders instead, so the bars get whatever black is under the colour vectors loaded by then.
    if (is_444(output_format)) {
      bars_cleared = false;
      return 0;
    }
    const float black[4] = {0, 0, 0, 0};
    // Chroma is centred on 0.5; clearing it to 0 like luma would turn the bars green.
    const float neutral_chroma[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    encoder_ctx->ClearRenderTargetView(plane0_rtv.get(), black);
    encoder_ctx->ClearRenderTargetView(chroma_rtv.get(), neutral_chroma);
    bars_cleared = true;
    return 0;
  }

  // The HDR state is read once here, so the choice of shaders holds until init_output runs again.
  int d3d_convert_device_t::create_shaders(bool downscaling) {
    shader_set_t set {};
    if (!choose_shaders(output_format, source_display->hdr_active(), downscaling, set)) {
      BOOST_LOG(error) << "Unable to create shaders because of the unrecognized surface format";
      return -1;
    }
    auto *device = encoder_device.get();
    if (!create_vertex_shader(device, set.main_vs, main_vs) || !create_pixel_shader(device, set.main_ps, main_ps) || !create_pixel_shader(device, set.main_ps_float, main_ps_float)) {
      return -1;
    }
    // Chroma shaders left by an earlier output are dropped when the new format has no chroma pass.
    if (!set.chroma_vs.blob) {
      chroma_vs.reset();
      chroma_ps.reset();
      chroma_ps_float.reset();
      return 0;
    }
    if (!create_vertex_shader(device, set.chroma_vs, chroma_vs) || !create_pixel_shader(device, set.chroma_ps, chroma_ps) || !create_pixel_shader(device, set.chroma_ps_float, chroma_ps_float)) {
      return -1;
    }
    return 0;
  }

  int d3d_convert_device_t::create_render_target_views() {
    auto [plane0_format, chroma_format] = target_formats(output_format);
    if (plane0_format == DXGI_FORMAT_UNKNOWN) {
      BOOST_LOG(error) << "Unable to create render target views because of the unrecognized surface format";
      return -1;
    }
    // Each view covers the same texture, and only the format differs. `out` is replaced only on
    // success.
    auto make_view = [&](DXGI_FORMAT format, render_target_t &out) {
      D3D11_RENDER_TARGET_VIEW_DESC desc {};
      desc.Format = format;
      desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
      desc.Texture2D.MipSlice = 0;
      ID3D11RenderTargetView *view = nullptr;
      auto status = encoder_device->CreateRenderTargetView(output_texture.get(), &desc, &view);
      if (FAILED(status)) {
        BOOST_LOG(error) << "Failed to create render target view: " << util::hex(static_cast<std::uint32_t>(status));
        return false;
      }
      out.reset(view);
      return true;
    };
    if (!make_view(plane0_format, plane0_rtv)) {
      return -1;
    }
    if (chroma_format == DXGI_FORMAT_UNKNOWN) {
      // draw takes an empty chroma view as the sign to stop after its first pass.
      chroma_rtv.reset();
      return 0;
    }
    return make_view(chroma_format, chroma_rtv) ? 0 : -1;
  }

  void d3d_convert_device_t::set_colorspace(const ::video::stream_colorspace_t &colorspace) {
    // UNORM targets take values from 0 to 1, while the 4:4:4 targets are UINT and need vectors
    // scaled to integer codes.
    const bool normalised = !is_444(output_format);
    if (!load_color_matrix(*::video::color_conversion_vectors(colorspace, normalised))) {
      BOOST_LOG(warning) << "Failed to create color matrix";
    }
  }

  int d3d_convert_device_t::convert(platf::img_t &img_base) {
    auto *gpu_image = dynamic_cast<img_d3d_t *>(&img_base);
    if (!gpu_image) {
      BOOST_LOG(error) << "Only GPU images can be converted on the encoder device";
      return -1;
    }
    auto &image = *gpu_image;

    // An image that got a new texture also got a new id: what was opened
    // under its old id is stale.
    const auto image_ref = image.weak_from_this();
    // Also drops entries of destroyed images, which would otherwise keep their textures open. If
    // an image goes from id 7 to id 9, entry 7 names the same object under another key and is
    // erased, while entries of other live images stay.
    std::erase_if(image_contexts, [&](const auto &entry) {
      return entry.second.image_ref.expired() || (entry.first != image.image_id && same_object(entry.second.image_ref, image_ref));
    });

    // Returning before the texture is opened leaves the output as it was, and the caller sees
    // success.
    if (image.never_written) {
      return 0;
    }

    // Creates an empty entry for an id not seen yet. If opening fails, the entry has no image
    // reference, so it counts as expired and the next call removes it.
    auto &context = image_contexts[image.image_id];
    if (init_image_context(image, context) != 0) {
      return -1;
    }

    auto status = context.keyed_mutex->AcquireSync(0, INFINITE);
    // The test is against S_OK and not FAILED because an abandoned mutex is reported with a code
    // that FAILED doesn't catch.
    if (status != S_OK) {
      BOOST_LOG(error) << "Failed to acquire encoder mutex " << hresult_text(status);
      return -1;
    }

    const bool float_input = image.texture_format == DXGI_FORMAT_R16G16B16A16_FLOAT;
    // Runs once per output and must precede the content: black covers the full frame, then the
    // picture is drawn over its middle. Later frames redraw only the content area, so the bars
    // remain.
    if (!bars_cleared) {
      if (auto black = make_black_texture_view()) {
        draw(black.get(), false, full_viewports, chroma_full_viewport);
      }
      bars_cleared = true;
    }
    draw(context.srv.get(), float_input, content_viewports, chroma_content_viewport);

    // Uses the same key as AcquireSync, so the next user waiting on key 0 can enter. A new early
    // return after the acquire would have to release it too, or that user would wait forever.
    context.keyed_mutex->ReleaseSync(0);
    // Unbinding the view stops the context from holding on to the image's texture between frames.
    ID3D11ShaderResourceView *no_view = nullptr;
    encoder_ctx->PSSetShaderResources(0, 1, &no_view);
    return 0;
  }

  // One pass for plane 0 and, if there is a chroma view, a second for chroma, both reading the
  // input bound here. `viewports` must point to three entries for R16_UINT output; otherwise only
  // the first is read.
  void d3d_convert_device_t::draw(ID3D11ShaderResourceView *input, bool float_input, const D3D11_VIEWPORT *viewports, const D3D11_VIEWPORT &chroma_viewport) {
    encoder_ctx->PSSetShaderResources(0, 1, &input);
    auto *plane0 = plane0_rtv.get();
    encoder_ctx->OMSetRenderTargets(1, &plane0, nullptr);
    encoder_ctx->VSSetShader(main_vs.get(), nullptr, 0);
    encoder_ctx->PSSetShader(float_input ? main_ps_float.get() : main_ps.get(), nullptr, 0);
    if (output_format == DXGI_FORMAT_R16_UINT) {
      // All three planes are filled by a single call, with nine vertices spread over the three
      // stacked viewports.
      encoder_ctx->RSSetViewports(3, viewports);
      encoder_ctx->Draw(9, 0);
    } else {
      encoder_ctx->RSSetViewports(1, viewports);
      encoder_ctx->Draw(3, 0);
    }

    if (!chroma_rtv) {
      return;
    }
    auto *chroma = chroma_rtv.get();
    encoder_ctx->OMSetRenderTargets(1, &chroma, nullptr);
    encoder_ctx->VSSetShader(chroma_vs.get(), nullptr, 0);
    encoder_ctx->PSSetShader(float_input ? chroma_ps_float.get() : chroma_ps.get(), nullptr, 0);
    encoder_ctx->RSSetViewports(1, &chroma_viewport);
    encoder_ctx->Draw(3, 0);
  }

  // Opens an image once per id and then returns at once for later frames. New objects stay in
  // locals until the last step has worked, so a failure leaves the context empty and not half
  // filled.
  int d3d_convert_device_t::init_image_context(img_d3d_t &image, shared_image_ctx_t &context) {
    if (context.texture && context.image_id == image.image_id) {
      return 0;
    }
    context.texture.reset();
    context.srv.reset();
    context.keyed_mutex.reset();
    context.image_ref.reset();

    // OpenSharedResource1, which opens a texture by NT handle, exists only from ID3D11Device1 on.
    ID3D11Device1 *device1_p = nullptr;
    auto status = encoder_device->QueryInterface(IID_ID3D11Device1, reinterpret_cast<void **>(&device1_p));
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to query ID3D11Device1 " << hresult_text(status);
      return -1;
    }
    com_ptr<ID3D11Device1> device1 {device1_p};

    ID3D11Texture2D *texture_p = nullptr;
    // The handle remains the image's own; this opens a separate reference to the texture and
    // doesn't close the handle.
    status = device1->OpenSharedResource1(image.shared_handle, IID_ID3D11Texture2D, reinterpret_cast<void **>(&texture_p));
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to open shared image texture " << hresult_text(status);
      return -1;
    }
    texture2d_t texture {texture_p};

    IDXGIKeyedMutex *mutex_p = nullptr;
    // The mutex comes from the texture as opened on this device, and convert must hold it while it
    // draws from that texture.
    status = texture->QueryInterface(IID_IDXGIKeyedMutex, reinterpret_cast<void **>(&mutex_p));
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to query IDXGIKeyedMutex " << hresult_text(status);
      return -1;
    }
    keyed_mutex_t mutex {mutex_p};

    ID3D11ShaderResourceView *srv_p = nullptr;
    // A null description gives a view of the whole texture in the texture's own format.
    status = encoder_device->CreateShaderResourceView(texture.get(), nullptr, &srv_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create shader resource view for encoding " << hresult_text(status);
      return -1;
    }

    context.texture = std::move(texture);
    context.keyed_mutex = std::move(mutex);
    context.srv.reset(srv_p);
    // The id is recorded with the texture so that the check at the top recognises it next time.
    context.image_id = image.image_id;
    context.image_ref = image.weak_from_this();
    return 0;
  }

  // The result is null on failure, and convert then skips the black pass. The size is arbitrary as
  // far as the picture goes, because draw stretches it over the full viewports.
  shader_res_t d3d_convert_device_t::make_black_texture_view() {
    constexpr UINT side = 32;
    const std::vector<std::uint8_t> zeros(side * side * 4, 0);
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = side;
    desc.Height = side;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    // An immutable texture can't be written later, so its pixels must be passed at creation.
    // `zeros` only has to live until that call returns.
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    // The row pitch is 32 * 4 = 128 bytes, and 32 rows make up the 4096 bytes of `zeros`.
    D3D11_SUBRESOURCE_DATA initial {zeros.data(), side * 4, 0};
    ID3D11Texture2D *texture_p = nullptr;
    auto status = encoder_device->CreateTexture2D(&desc, &initial, &texture_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create black texture: " << util::hex(static_cast<std::uint32_t>(status));
      return nullptr;
    }
    texture2d_t texture {texture_p};
    ID3D11ShaderResourceView *view_p = nullptr;
    status = encoder_device->CreateShaderResourceView(texture.get(), nullptr, &view_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create black texture resource view: " << util::hex(static_cast<std::uint32_t>(status));
      return nullptr;
    }
    // The view holds its own reference to the texture, so the local pointer may release its one
    // here.
    return shader_res_t {view_p};
  }
}  // namespace platf::dxgi
