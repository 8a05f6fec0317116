/**
 * @file src/platform/windows/capture/gpu_cursor.h
 * @brief Drawing the desktop-duplication pointer on the GPU into a captured
 *        image: each shape becomes a colour image (alpha-blended) and an
 *        invert image (inverting blend), each held by a cursor layer.
 */
#pragma once

#include <cstdint>
#include <vector>

#include <d3d11.h>
#include <dxgi1_2.h>

#include "src/platform/windows/capture/convert_device.h"

namespace platf::dxgi {
  /** 32-bit pixels 0xAARRGGBB (bytes B, G, R, A), rows of the shape's Width; empty for no image. */
  using cursor_pixels_t = std::vector<std::uint8_t>;

  /** The colour image of a pointer shape; empty, after an error line, for an unknown type. */
  cursor_pixels_t make_cursor_alpha_image(const std::vector<std::uint8_t> &shape, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info);

  /** The invert image of a pointer shape; empty for colour shapes and, after an error line, unknown types. */
  cursor_pixels_t make_cursor_xor_image(const std::vector<std::uint8_t> &shape, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info);

  /** One cursor layer: its immutable texture and where it lands in a captured image. */
  class cursor_layer_t {
  public:
    /**
     * @brief Replaces the layer's image (empty: the layer draws nothing).
     * @return false, after an error line, when the texture or view cannot be
     *         made (the layer keeps its old texture).
     */
    bool load_image(ID3D11Device *device, const cursor_pixels_t &image, const DXGI_OUTDUPL_POINTER_SHAPE_INFO &info);

    /** Recomputes `viewport` from the cursor size, position, display size and rotation. */
    void update_viewport();

    texture2d_t texture;
    std::int32_t cursor_width = 0;
    std::int32_t cursor_height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t display_width = 0;
    std::int32_t display_height = 0;
    DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_UNSPECIFIED;
    shader_res_t view;
    D3D11_VIEWPORT viewport {0, 0, 0, 0, 0, 1};
    bool visible = false;
  };

  /**
   * @brief The cursor drawing state a duplication display into GPU memory
   *        holds, used on its capture thread with its immediate context.
   */
  struct cursor_drawing_t {
    /**
     * @brief Makes the sampler, shaders, rotation constant (and, for an HDR
     *        stream on an HDR display, the white multiplier) and blend states,
     *        and sets up `context`. @return 0, or -1 after an error line.
     */
    int init(ID3D11Device *device, ID3D11DeviceContext *context, const ::video::config_t &config, bool hdr_active, DXGI_MODE_ROTATION rotation);

    sampler_state_t cursor_sampler;
    blend_state_t alpha_blend_state;
    blend_state_t invert_blend_state;
    blend_state_t no_blend_state;
    ps_t cursor_pixel_shader;
    vs_t cursor_vertex_shader;
    cursor_layer_t cursor_color_layer;
    cursor_layer_t cursor_invert_layer;
  };

  /** Draws both layers into `render_target` on `context`; the caller holds the image's keyed mutex. */
  void draw_cursor(const cursor_drawing_t &cursor, ID3D11DeviceContext *context, ID3D11RenderTargetView *render_target);
}  // namespace platf::dxgi
