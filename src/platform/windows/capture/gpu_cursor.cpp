/**
 * @file src/platform/windows/capture/gpu_cursor.cpp
 * @brief Cursor images from pointer shapes, cursor layers and drawing them
 *        with the cursor shaders.
 */
#include "src/platform/windows/capture/gpu_cursor.h"

#include <cstring>

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/capture/shaders.h"

namespace platf::dxgi {
  namespace {
    // A source of zero leaves the target as it was under both blends that make_blend_state builds:
    // every source term vanishes and the destination keeps a factor of 1. Each image can therefore
    // use this value for pixels that belong to the other image.
    constexpr std::uint32_t transparent = 0x00000000;
    constexpr std::uint32_t opaque_white = 0xFFFFFFFF;
    constexpr std::uint32_t opaque_black = 0xFF000000;

    // The index counts pixels, not bytes, and is not checked against the buffer. Copying through
    // memcpy avoids an aliased or misaligned read of the byte vector. On little-endian Windows the
    // bytes B, G, R, A arrive as 0xAARRGGBB, so alpha is the top byte.
    std::uint32_t pixel_at(const cursor_pixels_t &image, std::size_t index) {
      std::uint32_t pixel;
      std::memcpy(&pixel, image.data() + index * 4, 4);
      return pixel;
    }

    void store_pixel(cursor_pixels_t &image, std::size_t index, std::uint32_t pixel) {
      std::memcpy(image.data() + index * 4, &pixel, 4);
    }

    /**
     * @brief A monochrome shape read as AND and XOR bit streams (most
     *        significant bit first), one output pixel per bit pair, in order
     *        until Width × Height/2 pixels are written.
     */
    template <class Pixel>
    cursor_pixels_t monochrome_image(const std::vector<std::uint8_t> &shape, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info, Pixel pixel_for) {
      // Height counts both masks stacked on each other, so the visible cursor is half as tall. A
      // 32 × 64 shape with a Pitch of 4 gives 32 × 32 = 1024 pixels and masks of 32 × 4 = 128
      // bytes each. The casts widen to size_t before multiplying.
      const std::size_t pixels = static_cast<std::size_t>(info.Width) * (info.Height / 2);
      const std::size_t mask_bytes = static_cast<std::size_t>(info.Height / 2) * info.Pitch;
      // The zero fill equals `transparent`, so pixels the loop never reaches draw nothing.
      cursor_pixels_t image(pixels * 4, 0);
      // Only bits the buffer holds are read: a short buffer leaves the rest transparent.
      const std::size_t readable_bytes = shape.size() >= 2 * mask_bytes ? mask_bytes : shape.size() / 2;
      std::size_t written = 0;
      // Both loops also test `written`, so the walk can end in the middle of a byte and never
      // stores past the image.
      for (std::size_t byte = 0; byte < readable_bytes && written < pixels; ++byte) {
        // Bit 7 is the leftmost pixel of its byte: bit 7 of byte 0 is pixel 0, bit 0 is pixel 7,
        // and bit 7 of byte 1 is pixel 8.
        for (int bit = 7; bit >= 0 && written < pixels; --bit, ++written) {
          const bool and_bit = (shape[byte] >> bit) & 1;
          // The XOR mask follows the whole AND mask, so the partner of an AND bit lies
          // `mask_bytes` further on. With masks of 128 bytes, byte 3 pairs with byte 131.
          const bool xor_bit = (shape[mask_bytes + byte] >> bit) & 1;
          store_pixel(image, written, pixel_for(and_bit, xor_bit));
        }
      }
      return image;
    }

    /** A masked-colour shape with each pixel decided by its mask byte: 0 → `when_clear`, 0xFF → `when_set`. */
    template <class Clear, class Set>
    cursor_pixels_t masked_image(const std::vector<std::uint8_t> &shape, Clear when_clear, Set when_set) {
      // Only whole pixels are copied: a 10-byte shape gives 8 bytes, two pixels. The loop then
      // rewrites this copy in place, and the caller's shape stays untouched for building the other
      // image.
      cursor_pixels_t image(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(shape.size() / 4 * 4));
      for (std::size_t index = 0; index < image.size() / 4; ++index) {
        const auto pixel = pixel_at(image, index);
        const auto mask = static_cast<std::uint8_t>(pixel >> 24);
        if (mask == 0) {
          store_pixel(image, index, when_clear(pixel));
        } else if (mask == 0xFF) {
          store_pixel(image, index, when_set(pixel));
        } else {
          // A mask between 0 and 0xFF is logged once per such pixel. The pixel keeps its copied
          // value and the loop goes on, so one odd pixel does not discard the cursor.
          BOOST_LOG(warning) << "Illegal alpha value in masked color cursor: " << static_cast<char>(mask);
        }
      }
      return image;
    }

    void log_invalid_type(const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info) {
      BOOST_LOG(error) << "Invalid cursor shape type: " << info.Type;
    }
  }  // namespace

  // Builds the half of the cursor that covers the screen. Pixels that should invert the screen are
  // left transparent here and supplied by make_cursor_xor_image, so both images have to come from
  // the same shape and info.
  cursor_pixels_t make_cursor_alpha_image(const std::vector<std::uint8_t> &shape, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info) {
    switch (info.Type) {
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
        // A colour shape already carries real alpha per pixel, so its bytes serve as the image
        // unchanged.
        return shape;
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR:
        return masked_image(
          shape,
          [](std::uint32_t pixel) {
            // Mask 0 means the colour replaces the screen, but as an alpha value 0 would make the
            // pixel vanish in the blend. Setting the top byte makes it opaque: 0x00FF8000 becomes
            // 0xFFFF8000.
            return pixel | 0xFF000000;
          },
          [](std::uint32_t) {
            // Mask 0xFF asks for an XOR with the screen, which alpha blending cannot express.
            return transparent;
          }
        );
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME:
        return monochrome_image(shape, info, [](bool and_bit, bool xor_bit) {
          // An AND bit of 1 keeps the screen pixel, so nothing is painted over it. With an AND bit
          // of 0 the XOR bit alone picks the colour: 0 gives black, 1 gives white.
          if (and_bit) {
            return transparent;
          }
          return xor_bit ? opaque_white : opaque_black;
        });
      default:
        log_invalid_type(info);
        return {};
    }
  }

  cursor_pixels_t make_cursor_xor_image(const std::vector<std::uint8_t> &shape, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info) {
    switch (info.Type) {
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
        // Plain alpha pixels never invert the screen. The empty result makes load_image clear the
        // layer, which also drops the invert image of an earlier shape.
        return {};
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR:
        return masked_image(
          shape,
          [](std::uint32_t) {
            // These pixels replace the screen and are already in the alpha image; drawing them
            // here too would invert them.
            return transparent;
          },
          [](std::uint32_t pixel) {
            return pixel;
          }
        );
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME:
        return monochrome_image(shape, info, [](bool and_bit, bool xor_bit) {
          // Only AND 1 with XOR 1 inverts the screen. AND 1 with XOR 0 leaves it alone, and both
          // cases with AND 0 are painted by the alpha image.
          return and_bit && xor_bit ? opaque_white : transparent;
        });
      default:
        log_invalid_type(info);
        return {};
    }
  }

  bool cursor_layer_t::load_image(ID3D11Device *device, const cursor_pixels_t &image, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info) {
    // A shape of width 0 has no rows to speak of (its height would divide by
    // the width): it draws nothing, whatever its buffer holds.
    if (!image.empty() && info.Width == 0) {
      BOOST_LOG(error) << "Invalid cursor shape: width 0 with " << image.size() << " bytes";
    }
    if (image.empty() || info.Width == 0) {
      // A null texture is what draw_cursor tests to skip a layer. Position, display size and
      // rotation are kept for the next image.
      view.reset();
      texture.reset();
      cursor_width = 0;
      cursor_height = 0;
      update_viewport();
      return true;
    }

    const auto row_bytes = static_cast<std::size_t>(info.Width) * 4;
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = info.Width;
    // The height comes from the data, not from info.Height, which counts both masks of a
    // monochrome shape. For a 32 × 64 shape the image has 4096 bytes, and 4096 / 128 gives the
    // true 32 rows.
    desc.Height = static_cast<UINT>(image.size() / row_bytes);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    // Matches the B, G, R, A byte order of the image, so no channel swap is needed.
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    // An immutable texture cannot be written after creation, so the pixels must be passed in now
    // and each new shape needs a new texture.
    desc.Usage = D3D11_USAGE_IMMUTABLE;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA initial {image.data(), static_cast<UINT>(row_bytes), 0};
    ID3D11Texture2D *texture_p = nullptr;
    auto status = device->CreateTexture2D(&desc, &initial, &texture_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create mouse texture " << hresult_text(status);
      return false;
    }
    // Owned from here on, so the early return below releases the new texture and the member still
    // holds the old one.
    texture2d_t new_texture {texture_p};

    view.reset();
    ID3D11ShaderResourceView *view_p = nullptr;
    status = device->CreateShaderResourceView(new_texture.get(), nullptr, &view_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create cursor shader resource view " << hresult_text(status);
      return false;
    }
    view.reset(view_p);
    texture = std::move(new_texture);
    cursor_width = static_cast<std::int32_t>(desc.Width);
    cursor_height = static_cast<std::int32_t>(desc.Height);
    // The viewport depends on the cursor size, so it has to be recomputed once the new size is
    // stored.
    update_viewport();
    return true;
  }

  // Maps the cursor from desktop coordinates to the unrotated captured image. Call it after
  // changing the position, display size or rotation, because draw_cursor uses the stored viewport
  // as it is. The examples below take a 32 × 48 cursor at (100, 200).
  void cursor_layer_t::update_viewport() {
    const auto w = cursor_width;
    const auto h = cursor_height;
    const auto width = display_width;
    const auto height = display_height;
    // Sets only the rectangle; the depth range keeps its initial 0 to 1.
    auto place = [&](std::int32_t left, std::int32_t top, std::int32_t across, std::int32_t down) {
      viewport.TopLeftX = static_cast<float>(left);
      viewport.TopLeftY = static_cast<float>(top);
      viewport.Width = static_cast<float>(across);
      viewport.Height = static_cast<float>(down);
    };
    switch (rotation) {
      case DXGI_MODE_ROTATION_UNSPECIFIED:
      case DXGI_MODE_ROTATION_IDENTITY:
        place(x, y, w, h);
        return;
      case DXGI_MODE_ROTATION_ROTATE90:
        // Quarter turns swap the axes, so width and height change places. On a 1080 × 1920 desktop
        // the left edge is 200, the top is 1080 - 32 - 100 = 948, and the size is 48 × 32.
        place(y, width - w - x, h, w);
        return;
      case DXGI_MODE_ROTATION_ROTATE180:
        // Both distances are measured from the opposite edges. On a 1920 × 1080 desktop the corner
        // lands at (1920 - 32 - 100, 1080 - 48 - 200) = (1788, 832).
        place(width - w - x, height - h - y, w, h);
        return;
      case DXGI_MODE_ROTATION_ROTATE270:
        // On a 1080 × 1920 desktop the left edge is 1920 - 48 - 200 = 1672 and the top is 100,
        // again with a size of 48 × 32.
        place(height - h - y, x, h, w);
        return;
    }
  }

  int cursor_drawing_t::init(ID3D11Device *device, ID3D11DeviceContext *context, const ::video::config_t &config, bool hdr_active, DXGI_MODE_ROTATION rotation) {
    D3D11_SAMPLER_DESC sampler_desc {};
    sampler_desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    // Clamping keeps linear filtering at a border from blending in texels of the opposite edge. W
    // plays no part for a 2D texture.
    sampler_desc.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler_desc.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
    sampler_desc.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
    sampler_desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
    sampler_desc.MaxLOD = D3D11_FLOAT32_MAX;
    ID3D11SamplerState *sampler_p = nullptr;
    auto status = device->CreateSamplerState(&sampler_desc, &sampler_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create point sampler state " << hresult_text(status);
      return -1;
    }
    cursor_sampler.reset(sampler_p);

    ID3D11VertexShader *vertex_p = nullptr;
    // An empty byte-code holder becomes E_POINTER, so a shader that was never compiled takes the
    // same error path as one the device refuses. The shader set must be compiled before this runs.
    status = cursor_vs_hlsl ? device->CreateVertexShader(cursor_vs_hlsl->GetBufferPointer(), cursor_vs_hlsl->GetBufferSize(), nullptr, &vertex_p) : E_POINTER;
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create scene vertex shader " << hresult_text(status);
      return -1;
    }
    cursor_vertex_shader.reset(vertex_p);

    // The DXGI values start at 1 for identity, so subtracting 1 gives quarter turns: ROTATE90 (2)
    // becomes 1 and ROTATE270 (4) becomes 3. Unspecified is 0 and would become -1, so it is mapped
    // to 0. The three zeros fill the 16 bytes that a constant buffer's size must be a multiple of.
    const std::int32_t rotation_steps[4] = {rotation == DXGI_MODE_ROTATION_UNSPECIFIED ? 0 : static_cast<std::int32_t>(rotation) - 1, 0, 0, 0};
    auto rotation_cb = make_buffer(device, rotation_steps);
    if (!rotation_cb) {
      BOOST_LOG(error) << "Failed to create display rotation vertex constant buffer";
      return -1;
    }
    auto *rotation_p = rotation_cb.get();
    // The context takes its own reference, so the buffer stays alive in slot 2 after the local
    // holder goes out of scope.
    context->VSSetConstantBuffers(2, 1, &rotation_p);

    ID3D11PixelShader *pixel_p = nullptr;
    // Both conditions are needed: an HDR stream of an SDR display, or an SDR stream of an HDR
    // display, uses the plain shader in the other branch.
    if (config.dynamicRange != 0 && hdr_active) {
      status = cursor_ps_normalize_white_hlsl ? device->CreatePixelShader(cursor_ps_normalize_white_hlsl->GetBufferPointer(), cursor_ps_normalize_white_hlsl->GetBufferSize(), nullptr, &pixel_p) : E_POINTER;
      if (FAILED(status)) {
        BOOST_LOG(error) << "Failed to create cursor blending (normalized white) pixel shader " << hresult_text(status);
        return -1;
      }
      cursor_pixel_shader.reset(pixel_p);
      const float white_multiplier[4] = {3.75f, 0, 0, 0};
      auto multiplier_cb = make_buffer(device, white_multiplier);
      if (!multiplier_cb) {
        BOOST_LOG(warning) << "Failed to create cursor blending (normalized white) white multiplier constant buffer";
        return -1;
      }
      auto *multiplier_p = multiplier_cb.get();
      context->PSSetConstantBuffers(1, 1, &multiplier_p);
    } else {
      status = cursor_ps_hlsl ? device->CreatePixelShader(cursor_ps_hlsl->GetBufferPointer(), cursor_ps_hlsl->GetBufferSize(), nullptr, &pixel_p) : E_POINTER;
      if (FAILED(status)) {
        BOOST_LOG(error) << "Failed to create cursor blending pixel shader " << hresult_text(status);
        return -1;
      }
      cursor_pixel_shader.reset(pixel_p);
    }

    alpha_blend_state = make_blend_state(device, true, false);
    invert_blend_state = make_blend_state(device, true, true);
    no_blend_state = make_blend_state(device, false, false);
    // make_blend_state has already logged each failure, so none is logged here.
    if (!alpha_blend_state || !invert_blend_state || !no_blend_state) {
      return -1;
    }

    // draw_cursor does not set the sampler, topology or constant buffers itself. It relies on what
    // is bound here, so it must be given this same context.
    context->OMSetBlendState(no_blend_state.get(), nullptr, 0xFFFFFFFFu);
    auto *sampler = cursor_sampler.get();
    context->PSSetSamplers(0, 1, &sampler);
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    return 0;
  }

  void draw_cursor(const cursor_drawing_t &cursor, ID3D11DeviceContext *context, ID3D11RenderTargetView *render_target) {
    context->VSSetShader(cursor.cursor_vertex_shader.get(), nullptr, 0);
    context->PSSetShader(cursor.cursor_pixel_shader.get(), nullptr, 0);
    context->OMSetRenderTargets(1, &render_target, nullptr);

    auto draw_layer = [&](const cursor_layer_t &layer, ID3D11BlendState *blend_state) {
      // A layer without an image is skipped, as the invert layer is for colour shapes.
      if (!layer.texture) {
        return;
      }
      context->OMSetBlendState(blend_state, nullptr, 0xFFFFFFFFu);
      auto *view = layer.view.get();
      context->PSSetShaderResources(0, 1, &view);
      context->RSSetViewports(1, &layer.viewport);
      // Three vertices make one triangle. The viewport set just before confines its output to the
      // cursor's rectangle.
      context->Draw(3, 0);
    };
    draw_layer(cursor.cursor_color_layer, cursor.alpha_blend_state.get());
    draw_layer(cursor.cursor_invert_layer, cursor.invert_blend_state.get());

    // Blending goes back to off, as init left it, so that later draws on this context do not blend
    // by accident.
    context->OMSetBlendState(cursor.no_blend_state.get(), nullptr, 0xFFFFFFFFu);
    ID3D11RenderTargetView *no_target = nullptr;
    // Direct3D 11 does not let a resource be read by a shader while it is bound as a render
    // target, so the image is unbound before anything samples it.
    context->OMSetRenderTargets(1, &no_target, nullptr);
    context->RSSetViewports(0, nullptr);
    ID3D11ShaderResourceView *no_view = nullptr;
    // Drops the context's reference to the last cursor view, so a replaced cursor texture is not
    // kept alive by the binding.
    context->PSSetShaderResources(0, 1, &no_view);
  }
}  // namespace platf::dxgi
