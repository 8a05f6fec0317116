/**
 * @file winsim/src/d3d11/pipeline.h
 * @brief The pipeline objects (views, samplers, blend states, shaders), the
 *        state a context binds and the kernels that stand for the HLSL
 *        shaders.
 */
#pragma once

#include <array>
#include <string>
#include <vector>

#include <d3d11_1.h>

#include "d3d11/resources.h"
#include "dxgi/com_object.h"

namespace winsim::d3d11 {

  using float2 = std::array<float, 2>;
  using float4 = std::array<float, 4>;

  /// Where a view's texels lie in its texture: one plane of it, in one format.
  struct plane_access_t {
    texture_t *texture = nullptr;  ///< not owned; the view holds the reference
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    UINT width = 0;
    UINT height = 0;
    std::size_t first_byte = 0;
    UINT texel_bytes = 0;

    /// The texel at (x, y) as four floats (integer formats give their integers).
    float4 read(UINT x, UINT y) const;
    /// Stores four floats, quantised to the format (rounded for UNORM, clamped for UINT).
    void write(UINT x, UINT y, const float4 &value) const;
  };

  /// The access of a view of `format` on `texture`; texture empty when the
  /// format cannot view it.
  plane_access_t access_plane(texture_t *texture, DXGI_FORMAT format);

  class shader_resource_view_t: public dxgi::com_object_t<ID3D11ShaderResourceView> {
  public:
    shader_resource_view_t(ID3D11Device *device, texture_t *texture, const D3D11_SHADER_RESOURCE_VIEW_DESC &desc, const plane_access_t &access);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetResource(ID3D11Resource **ppResource) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC *pDesc) override;

    const plane_access_t &access() const {
      return access_;
    }

    /// Bilinear sample at texture coordinates (u, v), clamped to the edges.
    float4 sample(float u, float v) const;

  protected:
    ~shader_resource_view_t() override;
    void *find_interface(REFIID iid) override;

  private:
    ID3D11Device *device_;
    texture_t *texture_;
    D3D11_SHADER_RESOURCE_VIEW_DESC desc_;
    plane_access_t access_;
  };

  class render_target_view_t: public dxgi::com_object_t<ID3D11RenderTargetView> {
  public:
    render_target_view_t(ID3D11Device *device, texture_t *texture, const D3D11_RENDER_TARGET_VIEW_DESC &desc, const plane_access_t &access);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetResource(ID3D11Resource **ppResource) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_RENDER_TARGET_VIEW_DESC *pDesc) override;

    const plane_access_t &access() const {
      return access_;
    }

  protected:
    ~render_target_view_t() override;
    void *find_interface(REFIID iid) override;

  private:
    ID3D11Device *device_;
    texture_t *texture_;
    D3D11_RENDER_TARGET_VIEW_DESC desc_;
    plane_access_t access_;
  };

  class sampler_state_t: public dxgi::com_object_t<ID3D11SamplerState> {
  public:
    sampler_state_t(ID3D11Device *device, const D3D11_SAMPLER_DESC &desc);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_SAMPLER_DESC *pDesc) override;

  protected:
    ~sampler_state_t() override;
    void *find_interface(REFIID iid) override;

  private:
    ID3D11Device *device_;
    D3D11_SAMPLER_DESC desc_;
  };

  class blend_state_t: public dxgi::com_object_t<ID3D11BlendState> {
  public:
    blend_state_t(ID3D11Device *device, const D3D11_BLEND_DESC &desc);

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override;
    void STDMETHODCALLTYPE GetDesc(D3D11_BLEND_DESC *pDesc) override;

    const D3D11_BLEND_DESC &desc() const {
      return desc_;
    }

  protected:
    ~blend_state_t() override;
    void *find_interface(REFIID iid) override;

  private:
    ID3D11Device *device_;
    D3D11_BLEND_DESC desc_;
  };

  // Kernels.

  /// The constant buffers a stage sees, by slot (empty when unbound).
  using constant_slots_t = std::array<const std::vector<std::uint8_t> *, 4>;

  /// The inputs of the pixel stage at one pixel, interpolated from the vertices.
  struct varyings_t {
    std::array<float2, 2> tex_coords {};
    unsigned plane = 0;
  };

  /// What a pixel kernel reads besides its varyings.
  struct pixel_resources_t {
    const shader_resource_view_t *texture = nullptr;  ///< slot 0
    constant_slots_t constants {};
  };

  struct vertex_kernel_t {
    const char *name;
    /// The viewport the triangle with this index goes to.
    unsigned (*viewport_of)(unsigned triangle);
    /// The varyings at position (s, t) of the viewport, each from 0 to 1.
    /// The HLSL stage's outputs are affine in the position, so this equals
    /// the rasteriser's interpolation.
    varyings_t (*at)(const constant_slots_t &constants, unsigned triangle, float s, float t);
  };

  struct pixel_kernel_t {
    const char *name;
    float4 (*shade)(const pixel_resources_t &resources, const varyings_t &varyings);
  };

  /// The kernel of the shader file named `name` (no ".hlsl"); null when none.
  const vertex_kernel_t *find_vertex_kernel(const std::string &name);
  const pixel_kernel_t *find_pixel_kernel(const std::string &name);

  /// Every kernel's name.
  std::vector<std::string> all_kernel_names();

  template <class Interface, class Kernel>
  class shader_t: public dxgi::com_object_t<Interface> {
  public:
    shader_t(ID3D11Device *device, const Kernel *kernel, const IID &iid):
        device_ {dxgi::add_reference(device)},
        kernel_ {kernel},
        iid_ {iid} {
    }

    void STDMETHODCALLTYPE GetDevice(ID3D11Device **ppDevice) override {
      *ppDevice = dxgi::add_reference(device_);
    }

    const Kernel *kernel() const {
      return kernel_;
    }

  protected:
    ~shader_t() override {
      device_->Release();
    }

    void *find_interface(REFIID iid) override {
      if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == iid_) {
        return static_cast<Interface *>(this);
      }
      return nullptr;
    }

  private:
    ID3D11Device *device_;
    const Kernel *kernel_;
    IID iid_;
  };

  using vertex_shader_t = shader_t<ID3D11VertexShader, vertex_kernel_t>;
  using pixel_shader_t = shader_t<ID3D11PixelShader, pixel_kernel_t>;

  /// The compiled form of a shader: what D3DCompileFromFile's blob holds.
  std::string shader_bytecode(const std::string &name, const std::string &entry_point, const std::string &target);

  /// The compile warning injected for the file at `path` (<winsim/d3d11.h>),
  /// consumed; empty when none is pending.
  std::string take_compile_warning(const std::string &path);

  /// The shader name in compiled byte code; empty when the bytes are not ours.
  std::string shader_name_of(const void *bytecode, SIZE_T length);

}  // namespace winsim::d3d11
