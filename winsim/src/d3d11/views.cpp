/**
 * @file winsim/src/d3d11/views.cpp
 * @brief Shader-resource and render-target views: which plane of a texture
 *        they see, in which format, and how texels turn into floats and back.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/failures.h"
#include "d3d11/pipeline.h"

namespace winsim::d3d11 {
  namespace {
    // Describes one texel well enough for plane_access_t::read and write to walk it generically:
    // channel n starts n * bits / 8 bytes into the texel. That rule holds only for channels of
    // whole bytes, so the packed 10:10:10:2 formats and the half floats have their own cases
    // there.
    struct format_layout_t {
      UINT texel_bytes;
      int channels;
      int bits;  ///< per channel (the 2-bit alpha of the 10:10:10:2 formats aside)
      bool integer;
    };

    // The layout of the formats views read and write; texel_bytes 0 for the rest.
    format_layout_t layout_of(DXGI_FORMAT format) {
      switch (format) {
        case DXGI_FORMAT_R8_UNORM:
          return {1, 1, 8, false};
        case DXGI_FORMAT_R8G8_UNORM:
          return {2, 2, 8, false};
        case DXGI_FORMAT_R16_UNORM:
          return {2, 1, 16, false};
        case DXGI_FORMAT_R16_UINT:
          return {2, 1, 16, true};
        case DXGI_FORMAT_R16G16_UNORM:
          return {4, 2, 16, false};
        case DXGI_FORMAT_R8G8B8A8_UNORM:
        case DXGI_FORMAT_B8G8R8A8_UNORM:
        case DXGI_FORMAT_B8G8R8X8_UNORM:
          return {4, 4, 8, false};
        case DXGI_FORMAT_R8G8B8A8_UINT:
          return {4, 4, 8, true};
        case DXGI_FORMAT_R10G10B10A2_UINT:
          return {4, 4, 10, true};
        case DXGI_FORMAT_R10G10B10A2_UNORM:
          return {4, 4, 10, false};
        case DXGI_FORMAT_R16G16B16A16_FLOAT:
          return {8, 4, 16, false};
        default:
          return {0, 0, 0, false};
      }
    }

    // Decodes a 16-bit float: 1 sign bit, 5 exponent bits with bias 15, 10 mantissa bits. For
    // example 0x3C00 has exponent 15 and mantissa 0, which gives 1024 * 2^-10 = 1.
    float half_to_float(std::uint16_t half) {
      int exponent = (half >> 10) & 0x1f;
      int mantissa = half & 0x3ff;
      float magnitude;
      // Exponent 0 marks zero and the subnormals, which lack the implicit leading 1 and count in
      // steps of 2^-24.
      if (exponent == 0) {
        magnitude = std::ldexp(static_cast<float>(mantissa), -24);
      }
      else if (exponent == 31) {
        magnitude = mantissa ? NAN : INFINITY;
      }
      else {
        // 0x400 puts the implicit leading 1 back. The 25 is the bias of 15 plus the 10 mantissa
        // bits that now stand left of the binary point.
        magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
      }
      return (half & 0x8000) ? -magnitude : magnitude;
    }

    // The inverse of half_to_float, rounding to the nearest half. The sign is taken off first and
    // put back in each return, so -0 and negative infinity keep theirs.
    std::uint16_t float_to_half(float value) {
      std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
      float magnitude = std::fabs(value);
      if (std::isnan(magnitude)) {
        return sign | 0x7e00;
      }
      // 65504 is the largest finite half and the next step would be 65536, so values from the
      // midpoint 65520 upwards become infinity. This also keeps the exponent below from
      // overflowing its five bits.
      if (magnitude >= 65520.0f) {
        return sign | 0x7c00;
      }
      // Below 2^-14 the result is subnormal, a plain count of 2^-24 steps. A value that rounds up
      // to 1024 steps yields 0x400, which is exactly the encoding of 2^-14, so no carry needs
      // handling.
      if (magnitude < std::ldexp(1.0f, -14)) {
        return sign | static_cast<std::uint16_t>(std::lround(std::ldexp(magnitude, 24)));
      }
      int exponent;
      float fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent, fraction in [0.5, 1)
      // Scaling by 2^11 puts the fraction in 1024 to 2048, and subtracting 1024 removes the
      // implicit leading 1. For 1.0, frexp gives 0.5 and exponent 1, so the mantissa is 0 and the
      // result (1 + 14) << 10 = 0x3C00.
      auto mantissa = static_cast<int>(std::lround(std::ldexp(fraction, 11))) - 1024;
      // Rounding can reach the next power of two; the mantissa then wraps to 0 and the exponent
      // takes the carry.
      if (mantissa == 1024) {
        mantissa = 0;
        ++exponent;
      }
      return sign | static_cast<std::uint16_t>(((exponent + 14) << 10) | mantissa);
    }

    // Turns a channel value into its stored code of the given number of bits. Integer formats drop
    // the fraction and clamp to the code range; normalised ones clamp to 0..1 and round to the
    // nearest code, so 0.5 in 8 bits is 127.5 and becomes 128.
    std::uint32_t quantise(float value, int bits, bool integer) {
      auto maximum = static_cast<float>((1u << bits) - 1);
      // NaN passes through std::clamp unchanged and has no integer value to convert to, so it is
      // caught first.
      if (std::isnan(value)) {
        return 0;
      }
      if (integer) {
        return static_cast<std::uint32_t>(std::clamp(std::trunc(value), 0.0f, maximum));
      }
      return static_cast<std::uint32_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * maximum));
    }

    // The inverse of quantise: integer codes come back as whole numbers, normalised ones divided
    // by the largest code, so 255 in 8 bits reads as 1.
    float dequantise(std::uint32_t code, int bits, bool integer) {
      return integer ? static_cast<float>(code) : static_cast<float>(code) / static_cast<float>((1u << bits) - 1);
    }

    // Channel order in memory of the four-channel 8-bit formats: B, G, R, A for the BGR ones.
    bool stores_bgr(DXGI_FORMAT format) {
      return format == DXGI_FORMAT_B8G8R8A8_UNORM || format == DXGI_FORMAT_B8G8R8X8_UNORM;
    }
  }  // namespace

  // Works out where the texels seen by a view of this format lie in the texture. A refusal is
  // signalled by leaving access.texture unset, which the Create functions test, even when format
  // and size are already filled in.
  plane_access_t access_plane(texture_t *texture, DXGI_FORMAT format) {
    plane_access_t access;
    const auto &desc = texture->desc();
    // A view without a format of its own takes the texture's. For NV12 and P010 that ends in a
    // refusal, because layout_of has no single layout for a two-plane format.
    if (format == DXGI_FORMAT_UNKNOWN) {
      format = desc.Format;
    }
    auto layout = layout_of(format);
    if (layout.texel_bytes == 0) {
      return access;
    }
    access.format = format;
    access.texel_bytes = layout.texel_bytes;
    access.width = desc.Width;
    access.height = desc.Height;

    auto texture_format = desc.Format;
    if (texture_format == DXGI_FORMAT_NV12 || texture_format == DXGI_FORMAT_P010) {
      // NV12 stores 8-bit samples and P010 16-bit ones; the view's format picks the plane by
      // matching this size and the channel count.
      auto sample_bytes = texture_format == DXGI_FORMAT_NV12 ? 1u : 2u;
      // One channel selects luma at full size. Size alone would not do: R8G8_UNORM has 2-byte
      // texels like a P010 luma sample, but its two channels rule it out here.
      if (layout.texel_bytes == sample_bytes && layout.channels == 1) {
        access.texture = texture;
        return access;
      }
      // Two channels select the interleaved chroma plane, which has one texel for every 2x2 block
      // of luma.
      if (layout.texel_bytes == 2 * sample_bytes && layout.channels == 2) {
        access.texture = texture;
        access.width = desc.Width / 2;
        access.height = desc.Height / 2;
        // Chroma follows the luma rows directly and uses the same row pitch. With a pitch of 2048
        // and a height of 1080 it begins at byte 2211840.
        access.first_byte = static_cast<std::size_t>(texture->row_pitch()) * desc.Height;
      }
      return access;
    }
    // For other formats only the texel size has to agree, so an R8G8B8A8 texture can be viewed as
    // B8G8R8A8 or R10G10B10A2, with the same bytes read differently.
    if (bytes_per_pixel(texture_format) == layout.texel_bytes) {
      access.texture = texture;
    }
    return access;
  }

  // Fetches one texel as floats in R, G, B, A order. The coordinates are not checked, so callers
  // keep x below width and y below height, as sample does by clamping.
  float4 plane_access_t::read(UINT x, UINT y) const {
    const auto *texel = texture->bytes().data() + first_byte + static_cast<std::size_t>(y) * texture->row_pitch() + static_cast<std::size_t>(x) * texel_bytes;
    auto layout = layout_of(format);
    // Channels the format lacks keep these defaults, so an R8 texel reads as (value, 0, 0, 1).
    float4 value {0, 0, 0, 1};
    switch (format) {
      case DXGI_FORMAT_R16G16B16A16_FLOAT:
        for (int channel = 0; channel < 4; ++channel) {
          std::uint16_t half;
          std::memcpy(&half, texel + 2 * channel, 2);
          value[channel] = half_to_float(half);
        }
        return value;
      case DXGI_FORMAT_R10G10B10A2_UINT:
      case DXGI_FORMAT_R10G10B10A2_UNORM: {
        std::uint32_t word;
        std::memcpy(&word, texel, 4);
        // Red sits in the lowest ten bits, then green, then blue; alpha has the top two.
        for (int channel = 0; channel < 3; ++channel) {
          value[channel] = dequantise((word >> (10 * channel)) & 0x3ff, 10, layout.integer);
        }
        // Two-bit alpha has its own scale, so code 3 is 1.0 when normalised and 3 when integer.
        value[3] = dequantise(word >> 30, 2, layout.integer);
        return value;
      }
      default:
        break;
    }
    for (int channel = 0; channel < layout.channels; ++channel) {
      // The code must start at zero, since memcpy fills only its low one or two bytes; this relies
      // on little-endian order.
      std::uint32_t code = 0;
      std::memcpy(&code, texel + channel * (layout.bits / 8), layout.bits / 8);
      value[channel] = dequantise(code, layout.bits, layout.integer);
    }
    if (stores_bgr(format)) {
      std::swap(value[0], value[2]);
    }
    // The fourth byte of an X8 format carries no alpha, so whatever is stored there reads as
    // opaque.
    if (format == DXGI_FORMAT_B8G8R8X8_UNORM) {
      value[3] = 1;
    }
    return value;
  }

  // Stores one texel, mirroring read case by case; a change to the packing in one has to be made
  // in the other. The same unchecked bounds apply. Only the pixels are modified, not this object,
  // hence the const.
  void plane_access_t::write(UINT x, UINT y, const float4 &value) const {
    auto *texel = texture->bytes().data() + first_byte + static_cast<std::size_t>(y) * texture->row_pitch() + static_cast<std::size_t>(x) * texel_bytes;
    auto layout = layout_of(format);
    switch (format) {
      case DXGI_FORMAT_R16G16B16A16_FLOAT:
        for (int channel = 0; channel < 4; ++channel) {
          auto half = float_to_half(value[channel]);
          std::memcpy(texel + 2 * channel, &half, 2);
        }
        return;
      case DXGI_FORMAT_R10G10B10A2_UINT:
      case DXGI_FORMAT_R10G10B10A2_UNORM: {
        std::uint32_t word = 0;
        for (int channel = 0; channel < 3; ++channel) {
          word |= quantise(value[channel], 10, layout.integer) << (10 * channel);
        }
        // quantise keeps each code within its field, so the shifted parts cannot spill into their
        // neighbours.
        word |= quantise(value[3], 2, layout.integer) << 30;
        std::memcpy(texel, &word, 4);
        return;
      }
      default:
        break;
    }
    // The value is const, so the swap to memory order works on a copy.
    auto ordered = value;
    if (stores_bgr(format)) {
      std::swap(ordered[0], ordered[2]);
    }
    for (int channel = 0; channel < layout.channels; ++channel) {
      auto code = quantise(ordered[channel], layout.bits, layout.integer);
      std::memcpy(texel + channel * (layout.bits / 8), &code, layout.bits / 8);
    }
  }

  // Shader-resource views.

  shader_resource_view_t::shader_resource_view_t(ID3D11Device *device, texture_t *texture, const D3D11_SHADER_RESOURCE_VIEW_DESC &desc, const plane_access_t &access):
      device_ {dxgi::add_reference(device)},
      texture_ {dxgi::add_reference(texture)},
      desc_ {desc},
      access_ {access} {
  }

  // Gives back the references taken in the constructor. Until then the one on the texture also
  // keeps the pixels behind access_ alive, even if the application has released its own.
  shader_resource_view_t::~shader_resource_view_t() {
    texture_->Release();
    device_->Release();
  }

  // Each of these interfaces is a base of ID3D11ShaderResourceView in a single inheritance chain,
  // so one pointer answers for them all. Null means the interface is not supported.
  void *shader_resource_view_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == IID_ID3D11View || iid == IID_ID3D11ShaderResourceView) {
      return static_cast<ID3D11ShaderResourceView *>(this);
    }
    return nullptr;
  }

  void shader_resource_view_t::GetDevice(ID3D11Device **ppDevice) {
    *ppDevice = dxgi::add_reference(device_);
  }

  void shader_resource_view_t::GetResource(ID3D11Resource **ppResource) {
    *ppResource = dxgi::add_reference(static_cast<ID3D11Resource *>(texture_));
  }

  void shader_resource_view_t::GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC *pDesc) {
    *pDesc = desc_;
  }

  // Bilinear filtering: reads the 2x2 texels around the point and blends them, first along x in
  // both rows, then along y between the rows. With width 4, u = 0.5 gives x = 1.5, so texels 1 and
  // 2 count half each.
  float4 shader_resource_view_t::sample(float u, float v) const {
    // Texel centres sit at (i + 0.5) / size; clamp addressing repeats the edge texels.
    auto x = u * static_cast<float>(access_.width) - 0.5f;
    auto y = v * static_cast<float>(access_.height) - 0.5f;
    auto x0 = std::floor(x);
    auto y0 = std::floor(y);
    auto fx = x - x0;
    auto fy = y - y0;
    // Clamps while the value is still a float, because a negative one cannot be converted to UINT.
    // At u = 0 and width 4, x0 is -1 and both columns land on texel 0, so the edge colour comes
    // out unblended.
    auto clamp_x = [&](float value) {
      return static_cast<UINT>(std::clamp(value, 0.0f, static_cast<float>(access_.width - 1)));
    };
    auto clamp_y = [&](float value) {
      return static_cast<UINT>(std::clamp(value, 0.0f, static_cast<float>(access_.height - 1)));
    };
    auto top_left = access_.read(clamp_x(x0), clamp_y(y0));
    auto top_right = access_.read(clamp_x(x0 + 1), clamp_y(y0));
    auto bottom_left = access_.read(clamp_x(x0), clamp_y(y0 + 1));
    auto bottom_right = access_.read(clamp_x(x0 + 1), clamp_y(y0 + 1));
    float4 result;
    for (int channel = 0; channel < 4; ++channel) {
      auto top = top_left[channel] + (top_right[channel] - top_left[channel]) * fx;
      auto bottom = bottom_left[channel] + (bottom_right[channel] - bottom_left[channel]) * fx;
      result[channel] = top + (bottom - top) * fy;
    }
    return result;
  }

  // Render-target views.

  render_target_view_t::render_target_view_t(ID3D11Device *device, texture_t *texture, const D3D11_RENDER_TARGET_VIEW_DESC &desc, const plane_access_t &access):
      device_ {dxgi::add_reference(device)},
      texture_ {dxgi::add_reference(texture)},
      desc_ {desc},
      access_ {access} {
  }

  render_target_view_t::~render_target_view_t() {
    texture_->Release();
    device_->Release();
  }

  void *render_target_view_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == IID_ID3D11View || iid == IID_ID3D11RenderTargetView) {
      return static_cast<ID3D11RenderTargetView *>(this);
    }
    return nullptr;
  }

  void render_target_view_t::GetDevice(ID3D11Device **ppDevice) {
    *ppDevice = dxgi::add_reference(device_);
  }

  void render_target_view_t::GetResource(ID3D11Resource **ppResource) {
    *ppResource = dxgi::add_reference(static_cast<ID3D11Resource *>(texture_));
  }

  void render_target_view_t::GetDesc(D3D11_RENDER_TARGET_VIEW_DESC *pDesc) {
    *pDesc = desc_;
  }

  // Creation on the device.

  HRESULT device_t::CreateShaderResourceView(ID3D11Resource *pResource, const D3D11_SHADER_RESOURCE_VIEW_DESC *pDesc, ID3D11ShaderResourceView **ppSRView) {
    // A failure from take_failure is returned before the arguments are looked at, and *ppSRView is
    // left untouched, as on the other failing paths.
    if (auto error = core::take_failure("CreateShaderResourceView")) {
      return static_cast<HRESULT>(error);
    }
    // The cast gives null for a null resource as well as for one that is not a texture_t, so the
    // next check covers both.
    auto *texture = dynamic_cast<texture_t *>(pResource);
    if (!texture || !ppSRView || !(texture->desc().BindFlags & D3D11_BIND_SHADER_RESOURCE)) {
      return E_INVALIDARG;
    }
    D3D11_SHADER_RESOURCE_VIEW_DESC desc {};
    if (pDesc) {
      desc = *pDesc;
    }
    else {
      // Without a description the view covers the texture in its own format, and GetDesc later
      // reports these filled-in values.
      desc.Format = texture->desc().Format;
      desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
      desc.Texture2D.MipLevels = 1;
    }
    // The plane is resolved once here, so sampling never has to look at the texture's format
    // again.
    auto access = access_plane(texture, desc.Format);
    if (!access.texture) {
      return E_INVALIDARG;
    }
    *ppSRView = new shader_resource_view_t {this, texture, desc, access};
    return S_OK;
  }

  // Follows the same steps as CreateShaderResourceView, but requires the render-target bind flag.
  HRESULT device_t::CreateRenderTargetView(ID3D11Resource *pResource, const D3D11_RENDER_TARGET_VIEW_DESC *pDesc, ID3D11RenderTargetView **ppRTView) {
    if (auto error = core::take_failure("CreateRenderTargetView")) {
      return static_cast<HRESULT>(error);
    }
    auto *texture = dynamic_cast<texture_t *>(pResource);
    if (!texture || !ppRTView || !(texture->desc().BindFlags & D3D11_BIND_RENDER_TARGET)) {
      return E_INVALIDARG;
    }
    D3D11_RENDER_TARGET_VIEW_DESC desc {};
    if (pDesc) {
      desc = *pDesc;
    }
    else {
      desc.Format = texture->desc().Format;
      desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    }
    // A render target can therefore be one plane of an NV12 or P010 texture: R8_UNORM draws NV12
    // luma and R8G8_UNORM its chroma.
    auto access = access_plane(texture, desc.Format);
    if (!access.texture) {
      return E_INVALIDARG;
    }
    *ppRTView = new render_target_view_t {this, texture, desc, access};
    return S_OK;
  }
}  // namespace winsim::d3d11
