/**
 * @file winsim/src/d3d11/kernels.cpp
 * @brief The C++ kernels that stand for the shader files under
 *        assets/shaders/directx/: each computes what its HLSL file computes,
 *        on the substitute's textures.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "d3d11/pipeline.h"

namespace winsim::d3d11 {
  namespace {
    /// The `index`-th 32-bit value of a constant buffer, as T; zero when unbound or short.
    template <class T>
    T constant_at(const std::vector<std::uint8_t> *buffer, std::size_t index) {
      T value {};
      // A T of four bytes is assumed, since exactly four are copied. Index 3 needs at least 16
      // bytes in the buffer, and a shorter one leaves the zero set above.
      if (buffer && buffer->size() >= (index + 1) * 4) {
        std::memcpy(&value, buffer->data() + index * 4, 4);
      }
      return value;
    }

    // Vertex stage helpers (include/vertex_geometry.hlsl, include/convert_vertex_base.hlsl).

    float2 rotate_tex_coord(float2 tex_coord, int rotate_steps) {
      // The remainder keeps the sign of its left operand in C++, so 4 is added and the remainder
      // taken again. For -1 that gives 3, and for 5 it gives 1.
      auto steps = ((rotate_steps % 4) + 4) % 4;
      for (int step = 0; step < steps; ++step) {
        // One step is a quarter turn and four steps restore the input: (0.25, 0) goes to (0,
        // 0.75), (0.75, 1), (1, 0.25) and back to (0.25, 0).
        tex_coord = {tex_coord[1], 1.0f - tex_coord[0]};
      }
      return tex_coord;
    }

    // Sends each triangle to viewport 0. Draw takes the result as an index into the bound
    // viewports.
    unsigned first_viewport(unsigned) {
      return 0;
    }

    // Spreads the triangles over the viewports, so a draw of nine vertices from vertex 0 fills
    // viewports 0, 1 and 2. Draw skips a triangle whose viewport is not bound.
    unsigned viewport_per_triangle(unsigned triangle) {
      return triangle;
    }

    // Here s and t are the pixel centre's position inside the viewport, as fractions of its width
    // and height. The number of quarter turns is the first value of vertex slot 1, and an unbound
    // slot means no rotation.
    varyings_t conversion_vs(const constant_slots_t &constants, unsigned, float s, float t) {
      varyings_t varyings;
      varyings.tex_coords[0] = rotate_tex_coord({s, t}, constant_at<int>(constants[1], 0));
      return varyings;
    }

    // The half-texel shift comes before the rotation, so it runs along the output's horizontal
    // axis whatever the number of turns. With a texel width of 0.01, s = 0.5 is moved to 0.495.
    varyings_t chroma_type0_vs(const constant_slots_t &constants, unsigned, float s, float t) {
      auto texel_width = constant_at<float>(constants[0], 0);
      varyings_t varyings;
      varyings.tex_coords[0] = rotate_tex_coord({s - texel_width * 0.5f, t}, constant_at<int>(constants[1], 0));
      return varyings;
    }

    // Yields two positions one texel width apart, both turned by the same steps. chroma_type0s_ps
    // samples them and takes the mean.
    varyings_t chroma_type0s_vs(const constant_slots_t &constants, unsigned, float s, float t) {
      auto texel_width = constant_at<float>(constants[0], 0);
      auto steps = constant_at<int>(constants[1], 0);
      varyings_t varyings;
      varyings.tex_coords[0] = rotate_tex_coord({s - texel_width, t}, steps);
      varyings.tex_coords[1] = rotate_tex_coord({s, t}, steps);
      return varyings;
    }

    // The triangle number travels on as the plane, from which planar_444_ps chooses its matrix
    // row. Viewport and matrix row therefore both follow from the triangle.
    varyings_t planar_444_vs(const constant_slots_t &constants, unsigned triangle, float s, float t) {
      varyings_t varyings;
      varyings.tex_coords[0] = rotate_tex_coord({s, t}, constant_at<int>(constants[1], 0));
      varyings.plane = triangle;
      return varyings;
    }

    // The rotation is read from vertex slot 2 here, while the conversion kernels read it from slot
    // 1.
    varyings_t cursor_vs(const constant_slots_t &constants, unsigned, float s, float t) {
      varyings_t varyings;
      varyings.tex_coords[0] = rotate_tex_coord({s, t}, constant_at<int>(constants[2], 0));
      return varyings;
    }

    // Pixel stage helpers (include/convert_base.hlsl, include/transfer.hlsl).

    using rgb_t = std::array<float, 3>;

    // Drops alpha and gives black when no texture is bound, so the conversion kernels still write
    // the colour that their matrix assigns to black.
    rgb_t sample_rgb(const pixel_resources_t &resources, const float2 &tex_coord) {
      if (!resources.texture) {
        return {0, 0, 0};
      }
      auto texel = resources.texture->sample(tex_coord[0], tex_coord[1]);
      return {texel[0], texel[1], texel[2]};
    }

    rgb_t saturate(rgb_t rgb) {
      for (auto &channel : rgb) {
        channel = std::clamp(channel, 0.0f, 1.0f);
      }
      return rgb;
    }

    rgb_t transfer_none(const rgb_t &rgb) {
      return saturate(rgb);
    }

    // The sRGB encoding curve, linear near zero and a power function above. Clamping first keeps
    // negative values away from the power. An input of 0.5 becomes about 0.735.
    rgb_t transfer_linear(const rgb_t &rgb) {
      auto encoded = saturate(rgb);
      for (auto &channel : encoded) {
        channel = channel <= 0.0031308f ? channel * 12.92f : 1.055f * std::pow(channel, 1.0f / 2.4f) - 0.055f;
      }
      return encoded;
    }

    // Converts the primaries first and then applies the PQ curve. Unlike the other two transfers
    // it does not clamp its input to 1, because larger values stand for brighter light and must
    // reach the curve.
    rgb_t transfer_perceptual_quantizer(const rgb_t &rgb) {
      // Each row sums to about 1, so equal red, green and blue stay equal after the conversion.
      static const float rec709_to_rec2020[3][3] = {
        {0.627403914928436f, 0.329283038616180f, 0.043313046455383f},
        {0.069097287952900f, 0.919540405273438f, 0.011362315714359f},
        {0.016391439363360f, 0.088013306260109f, 0.895595252513885f},
      };
      const float m1 = 0.1593017578125f;
      const float m2 = 78.84375f;
      const float c1 = 0.8359375f;
      const float c2 = 18.8515625f;
      const float c3 = 18.6875f;
      rgb_t encoded;
      for (int row = 0; row < 3; ++row) {
        auto rec2020 = rec709_to_rec2020[row][0] * rgb[0] + rec709_to_rec2020[row][1] * rgb[1] + rec709_to_rec2020[row][2] * rgb[2];
        // Input 1.0 becomes level 0.008, and 125 or more reaches the top of the curve. The lower
        // bound matters as well: a negative level raised to a fractional power would be NaN.
        auto level = std::clamp(rec2020 * (80.0f / 10000.0f), 0.0f, 1.0f);
        auto power = std::pow(level, m1);
        encoded[row] = std::pow((c1 + c2 * power) / (1.0f + c3 * power), m2);
      }
      return encoded;
    }

    // One row of the colour matrix at pixel constant slot 0: dot(weights, rgb) + offset.
    float component(const pixel_resources_t &resources, int row, const rgb_t &rgb) {
      // A row takes four consecutive values, the fourth being the offset, so row 2 reads indices 8
      // to 11. With no buffer bound all of them read as zero and the result is 0.
      const auto *matrix = resources.constants[0];
      auto at = [&](int column) {
        return constant_at<float>(matrix, static_cast<std::size_t>(row * 4 + column));
      };
      return at(0) * rgb[0] + at(1) * rgb[1] + at(2) * rgb[2] + at(3);
    }

    // HLSL's float to uint conversion: truncation, negative values give 0.
    float to_uint(float value) {
      // The result stays a float, because kernels return float4 for integer targets too: 235.9
      // becomes 235.0. NaN fails the comparison and gives 0.
      return value > 0 ? std::trunc(value) : 0.0f;
    }

    // The transfer is a template argument, so each instance is a plain function whose address can
    // stand in the kernel table. Matrix row 0 supplies the single output channel.
    template <rgb_t (*transfer)(const rgb_t &)>
    float4 luma_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      auto rgb = transfer(sample_rgb(resources, varyings.tex_coords[0]));
      return {component(resources, 0, rgb), 0, 0, 0};
    }

    template <rgb_t (*transfer)(const rgb_t &)>
    float4 chroma_type0_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      auto rgb = transfer(sample_rgb(resources, varyings.tex_coords[0]));
      return {component(resources, 1, rgb), component(resources, 2, rgb), 0, 0};
    }

    // The transfer runs on each sample before the mean is taken, so the averaging happens on
    // encoded values. Swapping the two would change the result for the curved transfers.
    template <rgb_t (*transfer)(const rgb_t &)>
    float4 chroma_type0s_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      auto left = transfer(sample_rgb(resources, varyings.tex_coords[0]));
      auto right = transfer(sample_rgb(resources, varyings.tex_coords[1]));
      rgb_t rgb {(left[0] + right[0]) * 0.5f, (left[1] + right[1]) * 0.5f, (left[2] + right[2]) * 0.5f};
      return {component(resources, 1, rgb), component(resources, 2, rgb), 0, 0};
    }

    // The matrix rows land in reverse order, 2, 1, 0, as whole numbers, with a constant 255 in the
    // fourth channel. The matrix must already scale to the integer range, since nothing here does.
    template <rgb_t (*transfer)(const rgb_t &)>
    float4 ayuv_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      auto rgb = transfer(sample_rgb(resources, varyings.tex_coords[0]));
      return {to_uint(component(resources, 2, rgb)), to_uint(component(resources, 1, rgb)), to_uint(component(resources, 0, rgb)), 255};
    }

    // The rows go out in the order 1, 0, 2. The constant 3 is the largest value that a two-bit
    // alpha can hold.
    template <rgb_t (*transfer)(const rgb_t &)>
    float4 y410_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      auto rgb = transfer(sample_rgb(resources, varyings.tex_coords[0]));
      return {to_uint(component(resources, 1, rgb)), to_uint(component(resources, 0, rgb)), to_uint(component(resources, 2, rgb)), 3};
    }

    template <rgb_t (*transfer)(const rgb_t &)>
    float4 planar_444_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      auto rgb = transfer(sample_rgb(resources, varyings.tex_coords[0]));
      // The cap keeps a fourth or later triangle on row 2 instead of reading past the three rows.
      auto row = static_cast<int>(std::min(varyings.plane, 2u));
      return {to_uint(component(resources, row, rgb)), 0, 0, 0};
    }

    // Keeps the texel's alpha for the blend stage. With no texture bound the result is zero in all
    // four channels.
    float4 cursor_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      if (!resources.texture) {
        return {0, 0, 0, 0};
      }
      return resources.texture->sample(varyings.tex_coords[0][0], varyings.tex_coords[0][1]);
    }

    // Only the colour channels are scaled and alpha is left alone, so coverage does not change.
    // The multiplier comes from pixel slot 1, and if that is unbound it reads as 0 and the colour
    // turns black.
    float4 cursor_normalize_white_ps(const pixel_resources_t &resources, const varyings_t &varyings) {
      auto texel = cursor_ps(resources, varyings);
      auto multiplier = constant_at<float>(resources.constants[1], 0);
      return {texel[0] * multiplier, texel[1] * multiplier, texel[2] * multiplier, texel[3]};
    }

    // Each name has to equal the one written into the byte code, as lookup is by exact match. The
    // second entry picks the viewport for a triangle and the third computes the varyings for one
    // pixel.
    const vertex_kernel_t vertex_kernels[] = {
      {"convert_yuv420_packed_uv_type0_vs", first_viewport, chroma_type0_vs},
      {"convert_yuv420_packed_uv_type0s_vs", first_viewport, chroma_type0s_vs},
      {"convert_yuv420_planar_y_vs", first_viewport, conversion_vs},
      {"convert_yuv444_packed_vs", first_viewport, conversion_vs},
      {"convert_yuv444_planar_vs", viewport_per_triangle, planar_444_vs},
      {"cursor_vs", first_viewport, cursor_vs},
    };

    // The end of the name tells the transfer: none, sRGB for "_linear", PQ for
    // "_perceptual_quantizer". A combination that is not listed has no kernel, so creating a
    // shader from it fails.
    const pixel_kernel_t pixel_kernels[] = {
      {"convert_yuv420_packed_uv_type0_ps", chroma_type0_ps<transfer_none>},
      {"convert_yuv420_packed_uv_type0_ps_linear", chroma_type0_ps<transfer_linear>},
      {"convert_yuv420_packed_uv_type0_ps_perceptual_quantizer", chroma_type0_ps<transfer_perceptual_quantizer>},
      {"convert_yuv420_packed_uv_type0s_ps", chroma_type0s_ps<transfer_none>},
      {"convert_yuv420_packed_uv_type0s_ps_linear", chroma_type0s_ps<transfer_linear>},
      {"convert_yuv420_packed_uv_type0s_ps_perceptual_quantizer", chroma_type0s_ps<transfer_perceptual_quantizer>},
      {"convert_yuv420_planar_y_ps", luma_ps<transfer_none>},
      {"convert_yuv420_planar_y_ps_linear", luma_ps<transfer_linear>},
      {"convert_yuv420_planar_y_ps_perceptual_quantizer", luma_ps<transfer_perceptual_quantizer>},
      {"convert_yuv444_packed_ayuv_ps", ayuv_ps<transfer_none>},
      {"convert_yuv444_packed_ayuv_ps_linear", ayuv_ps<transfer_linear>},
      {"convert_yuv444_planar_ps", planar_444_ps<transfer_none>},
      {"convert_yuv444_planar_ps_linear", planar_444_ps<transfer_linear>},
      {"convert_yuv444_planar_ps_perceptual_quantizer", planar_444_ps<transfer_perceptual_quantizer>},
      {"convert_yuv444_packed_y410_ps", y410_ps<transfer_none>},
      {"convert_yuv444_packed_y410_ps_linear", y410_ps<transfer_linear>},
      {"convert_yuv444_packed_y410_ps_perceptual_quantizer", y410_ps<transfer_perceptual_quantizer>},
      {"cursor_ps", cursor_ps},
      {"cursor_ps_normalize_white", cursor_normalize_white_ps},
    };
  }  // namespace

  // The pointer leads into a constant table that lives as long as the program, so shaders can keep
  // it without owning it. An unknown name gives null.
  const vertex_kernel_t *find_vertex_kernel(const std::string &name) {
    auto found = std::find_if(std::begin(vertex_kernels), std::end(vertex_kernels), [&](const auto &kernel) {
      return name == kernel.name;
    });
    return found == std::end(vertex_kernels) ? nullptr : found;
  }

  const pixel_kernel_t *find_pixel_kernel(const std::string &name) {
    auto found = std::find_if(std::begin(pixel_kernels), std::end(pixel_kernels), [&](const auto &kernel) {
      return name == kernel.name;
    });
    return found == std::end(pixel_kernels) ? nullptr : found;
  }

  std::vector<std::string> all_kernel_names() {
    std::vector<std::string> names;
    for (const auto &kernel : vertex_kernels) {
      names.emplace_back(kernel.name);
    }
    for (const auto &kernel : pixel_kernels) {
      names.emplace_back(kernel.name);
    }
    return names;
  }

  // Byte code: a marker line, then the shader's name, entry point and target.

  namespace {
    // Shared by writer and reader below, which must agree on it. The line break belongs to the
    // marker, so the shader's name starts directly after it.
    constexpr std::string_view bytecode_marker = "winsim-hlsl\n";
  }

  // The name must not contain a line break, because shader_name_of reads up to the first one. The
  // entry point and target are stored but not used to find a kernel.
  std::string shader_bytecode(const std::string &name, const std::string &entry_point, const std::string &target) {
    return std::string {bytecode_marker} + name + "\n" + entry_point + "\n" + target + "\n";
  }

  // Null or foreign byte code gives an empty name, which matches no table entry, so the shader
  // creation calls answer with E_INVALIDARG.
  std::string shader_name_of(const void *bytecode, SIZE_T length) {
    if (!bytecode) {
      return {};
    }
    std::string_view bytes {static_cast<const char *>(bytecode), length};
    // substr shortens itself to the data available, so input shorter than the marker simply
    // compares unequal.
    if (bytes.substr(0, bytecode_marker.size()) != bytecode_marker) {
      return {};
    }
    bytes.remove_prefix(bytecode_marker.size());
    // If no line break follows, find returns npos and the whole remainder becomes the name.
    return std::string {bytes.substr(0, bytes.find('\n'))};
  }
}  // namespace winsim::d3d11
