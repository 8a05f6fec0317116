/**
 * @file src/platform/windows/capture/convert_device.h
 * @brief The colour-conversion device: a second Direct3D 11 device that
 *        opens each captured GPU image and draws it, scaled, rotated and
 *        converted, into the encoder's input texture.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <d3d11.h>

#include "src/platform/video_types.h"
#include "src/platform/windows/capture/display_vram.h"

namespace platf::dxgi {
  /** An HRESULT as the log shows it: "[0x887a0005]". */
  std::string hresult_text(HRESULT status);

  /** The pixel format's name ("nv12", "y410", ...). */
  const char *pixel_format_name(pixel_format_e format);

  using vs_t = com_ptr<ID3D11VertexShader>;
  using ps_t = com_ptr<ID3D11PixelShader>;
  using sampler_state_t = com_ptr<ID3D11SamplerState>;
  using blend_state_t = com_ptr<ID3D11BlendState>;

  /** One captured image opened on the encoder device. */
  struct shared_image_ctx_t {
    std::uint32_t image_id = 0;
    texture2d_t texture;
    shader_res_t srv;
    keyed_mutex_t keyed_mutex;
    std::weak_ptr<platf::img_t> image_ref;
  };

  /**
   * @brief Converts captured images into the encoder's texture. Call `init`,
   *        then `init_output`, optionally `set_colorspace`, then `convert`
   *        per frame, all from the thread that drives the encoder. Failures
   *        return -1 after an error line.
   */
  class d3d_convert_device_t {
  public:
    /** Creates the encoder device on `adapter` for `pixel_format`; `display` must be a Windows display. */
    int init(std::shared_ptr<platf::display_t> display, IDXGIAdapter *adapter, pixel_format_e pixel_format);

    /** Takes `texture` (width × height frames) as the output and prepares shaders, geometry and targets for it. */
    int init_output(ID3D11Texture2D *texture, int width, int height);

    /** Loads the conversion vectors of `colorspace`; on failure the previous ones stay. */
    void set_colorspace(const ::video::stream_colorspace_t &colorspace);

    /** Draws `image` (a GPU image) into the output; 0 without drawing for an image the capture never wrote. */
    int convert(platf::img_t &image);

    // Released in the reverse of this order.
    buf_t subsample_offset_cb;
    buf_t color_matrix_cb;
    blend_state_t no_blend_state;
    sampler_state_t linear_sampler;
    render_target_t plane0_rtv;
    render_target_t chroma_rtv;
    bool bars_cleared = false;
    std::map<std::uint32_t, shared_image_ctx_t> image_contexts;
    std::shared_ptr<display_base_t> source_display;
    vs_t main_vs;
    ps_t main_ps;
    ps_t main_ps_float;
    vs_t chroma_vs;
    ps_t chroma_ps;
    ps_t chroma_ps_float;
    D3D11_VIEWPORT content_viewports[3] {};
    D3D11_VIEWPORT full_viewports[3] {};
    D3D11_VIEWPORT chroma_content_viewport {};
    D3D11_VIEWPORT chroma_full_viewport {};
    DXGI_FORMAT output_format = DXGI_FORMAT_UNKNOWN;
    device_t encoder_device;
    device_ctx_t encoder_ctx;
    texture2d_t output_texture;

  private:
    int create_shaders(bool downscaling);
    int create_render_target_views();
    int init_image_context(img_d3d_t &image, shared_image_ctx_t &context);
    shader_res_t make_black_texture_view();
    void draw(ID3D11ShaderResourceView *input, bool float_input, const D3D11_VIEWPORT *viewports, const D3D11_VIEWPORT &chroma_viewport);
    bool load_color_matrix(const ::video::color_vectors_t &vectors);
  };
}  // namespace platf::dxgi
