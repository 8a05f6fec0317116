/**
 * @file winsim/src/d3d11/pipeline.cpp
 * @brief Samplers, blend states, shaders, the state a context binds and the
 *        draw that runs the bound kernels.
 */
#include "d3d11/pipeline.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/failures.h"
#include "winsim/d3d11.h"

namespace winsim::d3d11 {

  /// What a context has bound; every object here holds a reference.
  struct pipeline_state_t {
    // One binding slot that owns a reference to its object. It cannot be copied, since two slots
    // would then release the same reference.
    template <class T>
    struct bound_t {
      T *object = nullptr;

      bound_t() = default;
      bound_t(const bound_t &) = delete;
      bound_t &operator=(const bound_t &) = delete;

      ~bound_t() {
        set(nullptr);
      }

      // The new object is referenced before the old one is released. When the same object is bound
      // again and this slot holds its last reference, the reverse order would destroy it in
      // between. Null empties the slot.
      void set(T *value) {
        if (value) {
          value->AddRef();
        }
        if (object) {
          object->Release();
        }
        object = value;
      }
    };

    bound_t<vertex_shader_t> vertex_shader;
    bound_t<pixel_shader_t> pixel_shader;
    std::array<bound_t<buffer_t>, 4> vertex_constants;
    std::array<bound_t<buffer_t>, 4> pixel_constants;
    bound_t<shader_resource_view_t> pixel_texture;
    bound_t<sampler_state_t> pixel_sampler;
    bound_t<render_target_view_t> render_target;
    bound_t<blend_state_t> blend;
    std::vector<D3D11_VIEWPORT> viewports;
    // Draw renders triangle strips only, so nothing is rendered until a topology has been set.
    D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
  };

  namespace {
    // Shared by all contexts in the process. Each access to the lists below takes the mutex first.
    struct recordings_t {
      std::mutex mutex;
      std::vector<draw_t> draws;
      std::vector<std::pair<std::string, std::string>> compile_warnings;
    };

    // Declared ahead because recordings() registers this function, which in turn calls
    // recordings().
    void forget_recordings();

    recordings_t &recordings() {
      static recordings_t instance;
      // A static local is initialised once, on the first call, so the reset is registered a single
      // time. The comma expression discards the call's result and yields true.
      static const bool registered = (core::register_reset(forget_recordings), true);
      (void) registered;
      return instance;
    }

    // Drops both the draws and the pending warnings. The bindings of contexts are not touched.
    void forget_recordings() {
      auto &current = recordings();
      std::lock_guard lock {current.mutex};
      current.draws.clear();
      current.compile_warnings.clear();
    }

    // Slots past the fourth are ignored: start 3 with count 2 sets only slot 3. A null array
    // empties the slots in the range, and so does an entry that is null or not a buffer_t.
    template <class Bound, class Interface>
    void bind_slots(std::array<Bound, 4> &slots, UINT start, UINT count, Interface *const *objects) {
      for (UINT index = 0; index < count && start + index < slots.size(); ++index) {
        slots[start + index].set(objects ? dynamic_cast<buffer_t *>(objects[index]) : nullptr);
      }
    }

    // Hands out pointers to the buffers' own bytes without copying them. They hold only while the
    // slots keep their references, so Draw collects them anew each time.
    constant_slots_t constants_of(const std::array<pipeline_state_t::bound_t<buffer_t>, 4> &slots) {
      constant_slots_t constants {};
      for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        constants[slot] = slots[slot].object ? &slots[slot].object->bytes() : nullptr;
      }
      return constants;
    }

    // Gives the factor for a single channel. blend_pixel asks twice per channel, once for each
    // side, and passes a source already clamped where the format calls for it. With a source alpha
    // of 0.25, the inverse source alpha factor is 0.75.
    float blend_factor(D3D11_BLEND blend, int channel, const float4 &source, const float4 &target) {
      // For the alpha channel the colour factors take the alpha component, as Direct3D does.
      switch (blend) {
        case D3D11_BLEND_ZERO:
          return 0;
        case D3D11_BLEND_ONE:
          return 1;
        case D3D11_BLEND_SRC_COLOR:
          return source[channel];
        case D3D11_BLEND_INV_SRC_COLOR:
          return 1 - source[channel];
        case D3D11_BLEND_SRC_ALPHA:
          return source[3];
        case D3D11_BLEND_INV_SRC_ALPHA:
          return 1 - source[3];
        case D3D11_BLEND_DEST_ALPHA:
          return target[3];
        case D3D11_BLEND_INV_DEST_ALPHA:
          return 1 - target[3];
        case D3D11_BLEND_DEST_COLOR:
          return target[channel];
        case D3D11_BLEND_INV_DEST_COLOR:
          return 1 - target[channel];
      }
      return 0;
    }

    // Works by exclusion, so a format not named here is treated as normalised and its source
    // colours are clamped to 0..1 before blending. A new float or integer target format must be
    // added to this list.
    bool is_unorm(DXGI_FORMAT format) {
      return format != DXGI_FORMAT_R16G16B16A16_FLOAT && format != DXGI_FORMAT_R16_UINT && format != DXGI_FORMAT_R8G8B8A8_UINT && format != DXGI_FORMAT_R10G10B10A2_UINT;
    }

    float4 blend_pixel(const D3D11_RENDER_TARGET_BLEND_DESC &blend, DXGI_FORMAT format, float4 source, const float4 &target) {
      // Starting from the target lets channels that the write mask excludes keep their old value.
      float4 result = target;
      // Clamping comes before the factors are computed, so they see the limited values too. Float
      // and integer targets skip it, otherwise an integer result such as 235 would be cut down to
      // 1.
      if (is_unorm(format)) {
        for (auto &channel : source) {
          channel = std::clamp(channel, 0.0f, 1.0f);
        }
      }
      for (int channel = 0; channel < 4; ++channel) {
        // Bit 0 of the mask is red and bit 3 is alpha, so a mask of 7 leaves the target's alpha as
        // it was.
        if (!(blend.RenderTargetWriteMask & (1 << channel))) {
          continue;
        }
        if (!blend.BlendEnable) {
          result[channel] = source[channel];
          continue;
        }
        // Alpha has its own factors and operation, separate from those of the three colour
        // channels.
        auto alpha = channel == 3;
        auto source_factor = blend_factor(alpha ? blend.SrcBlendAlpha : blend.SrcBlend, channel, source, target);
        auto target_factor = blend_factor(alpha ? blend.DestBlendAlpha : blend.DestBlend, channel, source, target);
        auto op = alpha ? blend.BlendOpAlpha : blend.BlendOp;
        auto source_term = source[channel] * source_factor;
        auto target_term = target[channel] * target_factor;
        // With source alpha and inverse source alpha as factors, source 0.8 at alpha 0.25 over
        // target 0.4 gives 0.2 + 0.3 = 0.5.
        result[channel] = op == D3D11_BLEND_OP_SUBTRACT ? source_term - target_term : source_term + target_term;
      }
      return result;
    }

    // Used when no blend state is bound. Zero initialisation leaves blending off, so with the full
    // mask the source simply replaces the target.
    D3D11_RENDER_TARGET_BLEND_DESC default_blend() {
      D3D11_RENDER_TARGET_BLEND_DESC blend {};
      blend.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
      return blend;
    }

    // The first and one-past-last pixel whose centre lies in [start, start + size), within [0, limit).
    std::pair<long, long> covered_range(float start, float size, UINT limit) {
      // Pixel n has its centre at n + 0.5, hence the shift by a half. A start of 0.5 and size of 2
      // give pixels 0 and 1. Because the end is rounded the same way as the start, two ranges that
      // meet do not share a pixel.
      auto first = static_cast<long>(std::ceil(start - 0.5f));
      auto last = static_cast<long>(std::ceil(start + size - 0.5f));
      // Parts outside the target are cut off. A range that lies wholly outside ends up with its
      // first pixel at or past its end, and the caller's loop then does not run.
      return {std::max(first, 0L), std::min(last, static_cast<long>(limit))};
    }

    // Copies names, formats and viewports instead of holding on to the objects, so a record stays
    // valid after the shaders and views are released.
    void record_draw(const pipeline_state_t &state, UINT vertex_count, UINT start_vertex) {
      draw_t draw;
      draw.vertex_shader = state.vertex_shader.object ? state.vertex_shader.object->kernel()->name : "";
      draw.pixel_shader = state.pixel_shader.object ? state.pixel_shader.object->kernel()->name : "";
      draw.vertex_count = vertex_count;
      draw.start_vertex = start_vertex;
      for (const auto &viewport : state.viewports) {
        draw.viewports.push_back({viewport.TopLeftX, viewport.TopLeftY, viewport.Width, viewport.Height});
      }
      // Zero is DXGI_FORMAT_UNKNOWN and marks a draw without a target. The input format below
      // follows the same rule.
      draw.render_target_format = state.render_target.object ? static_cast<std::uint32_t>(state.render_target.object->access().format) : 0u;
      draw.input_format = state.pixel_texture.object ? static_cast<std::uint32_t>(state.pixel_texture.object->access().format) : 0u;
      // The factors are recorded only when blending is on. Otherwise those fields keep the
      // defaults of draw_t.
      if (state.blend.object && state.blend.object->desc().RenderTarget[0].BlendEnable) {
        const auto &blend = state.blend.object->desc().RenderTarget[0];
        draw.blend_enabled = true;
        draw.source_blend = blend.SrcBlend;
        draw.dest_blend = blend.DestBlend;
      }
      auto &current = recordings();
      // The record is complete by now, so the lock covers only the append.
      std::lock_guard lock {current.mutex};
      current.draws.push_back(std::move(draw));
    }
  }  // namespace

  // Returns a copy made under the lock, so the caller can walk through it while other threads go
  // on drawing.
  std::vector<draw_t> recorded_draws() {
    auto &current = recordings();
    std::lock_guard lock {current.mutex};
    return current.draws;
  }

  // Leaves pending compile warnings in place, unlike forget_recordings.
  void clear_recorded_draws() {
    auto &current = recordings();
    std::lock_guard lock {current.mutex};
    current.draws.clear();
  }

  // The warning waits until take_compile_warning is asked for a path that ends in this suffix.
  // Adding the same suffix twice queues two warnings, handed out one per call in the order they
  // were added.
  void add_compile_warning(const std::string &file_suffix, const std::string &text) {
    auto &current = recordings();
    std::lock_guard lock {current.mutex};
    current.compile_warnings.emplace_back(file_suffix, text);
  }

  std::vector<std::string> kernel_names() {
    return all_kernel_names();
  }

  /// The warning injected for the file at `path`, consumed; empty when none.
  std::string take_compile_warning(const std::string &path) {
    auto &current = recordings();
    std::lock_guard lock {current.mutex};
    auto found = std::find_if(current.compile_warnings.begin(), current.compile_warnings.end(), [&](const auto &warning) {
      // The length test has to come first: for a path shorter than the suffix, the unsigned
      // subtraction would wrap round. The path "shaders/cursor_ps.hlsl" matches the suffix
      // "cursor_ps.hlsl".
      return path.size() >= warning.first.size() && path.compare(path.size() - warning.first.size(), warning.first.size(), warning.first) == 0;
    });
    if (found == current.compile_warnings.end()) {
      return {};
    }
    // The text is copied out before the erase, which destroys the entry that it belongs to.
    auto text = found->second;
    current.compile_warnings.erase(found);
    return text;
  }

  // Samplers and blend states.

  sampler_state_t::sampler_state_t(ID3D11Device *device, const D3D11_SAMPLER_DESC &desc):
      device_ {dxgi::add_reference(device)},
      desc_ {desc} {
  }

  // Gives back the reference taken in the constructor, which kept the device alive as long as this
  // object.
  sampler_state_t::~sampler_state_t() {
    device_->Release();
  }

  void *sampler_state_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == IID_ID3D11SamplerState) {
      // The result travels as an untyped pointer, so it must first be cast to the very interface
      // the caller will use it as. The base interfaces accepted here are reached through that same
      // pointer.
      return static_cast<ID3D11SamplerState *>(this);
    }
    return nullptr;
  }

  // The returned device carries a reference of its own, which the caller has to release.
  void sampler_state_t::GetDevice(ID3D11Device **ppDevice) {
    *ppDevice = dxgi::add_reference(device_);
  }

  void sampler_state_t::GetDesc(D3D11_SAMPLER_DESC *pDesc) {
    *pDesc = desc_;
  }

  // Takes a reference on the device for the lifetime of the state, and copies the description so
  // the caller's structure need not outlive the call.
  blend_state_t::blend_state_t(ID3D11Device *device, const D3D11_BLEND_DESC &desc):
      device_ {dxgi::add_reference(device)},
      desc_ {desc} {
  }

  blend_state_t::~blend_state_t() {
    device_->Release();
  }

  void *blend_state_t::find_interface(REFIID iid) {
    if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild || iid == IID_ID3D11BlendState) {
      // Cast to the concrete interface first, for the same reason as in sampler_state_t.
      return static_cast<ID3D11BlendState *>(this);
    }
    return nullptr;
  }

  void blend_state_t::GetDevice(ID3D11Device **ppDevice) {
    *ppDevice = dxgi::add_reference(device_);
  }

  void blend_state_t::GetDesc(D3D11_BLEND_DESC *pDesc) {
    *pDesc = desc_;
  }

  // Creation on the device.

  HRESULT device_t::CreateBlendState(const D3D11_BLEND_DESC *pBlendStateDesc, ID3D11BlendState **ppBlendState) {
    // A failure set up for this call name is returned before the arguments are checked, and the
    // output pointer is then left untouched. The other creation calls below keep this order.
    if (auto error = core::take_failure("CreateBlendState")) {
      return static_cast<HRESULT>(error);
    }
    if (!pBlendStateDesc || !ppBlendState) {
      return E_INVALIDARG;
    }
    *ppBlendState = new blend_state_t {this, *pBlendStateDesc};
    return S_OK;
  }

  HRESULT device_t::CreateSamplerState(const D3D11_SAMPLER_DESC *pSamplerDesc, ID3D11SamplerState **ppSamplerState) {
    if (auto error = core::take_failure("CreateSamplerState")) {
      return static_cast<HRESULT>(error);
    }
    if (!pSamplerDesc || !ppSamplerState) {
      return E_INVALIDARG;
    }
    *ppSamplerState = new sampler_state_t {this, *pSamplerDesc};
    return S_OK;
  }

  // The byte code holds no instructions to run; it only names a kernel in the table. The class
  // linkage argument is ignored.
  HRESULT device_t::CreateVertexShader(const void *pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage *, ID3D11VertexShader **ppVertexShader) {
    if (auto error = core::take_failure("CreateVertexShader")) {
      return static_cast<HRESULT>(error);
    }
    const auto *kernel = find_vertex_kernel(shader_name_of(pShaderBytecode, BytecodeLength));
    // Unrecognised byte code and a missing output pointer give the same error. A shader object
    // therefore has a kernel from the start, and Draw and record_draw can use it without a null
    // check.
    if (!kernel || !ppVertexShader) {
      return E_INVALIDARG;
    }
    *ppVertexShader = new vertex_shader_t {this, kernel, IID_ID3D11VertexShader};
    return S_OK;
  }

  HRESULT device_t::CreatePixelShader(const void *pShaderBytecode, SIZE_T BytecodeLength, ID3D11ClassLinkage *, ID3D11PixelShader **ppPixelShader) {
    if (auto error = core::take_failure("CreatePixelShader")) {
      return static_cast<HRESULT>(error);
    }
    // Only the pixel table is searched, so byte code that names a vertex shader is refused here.
    const auto *kernel = find_pixel_kernel(shader_name_of(pShaderBytecode, BytecodeLength));
    if (!kernel || !ppPixelShader) {
      return E_INVALIDARG;
    }
    *ppPixelShader = new pixel_shader_t {this, kernel, IID_ID3D11PixelShader};
    return S_OK;
  }

  // The context's pipeline.

  pipeline_state_t &context_t::pipeline() {
    // The state is created on first use, so a context that binds and draws nothing has none.
    if (!pipeline_) {
      pipeline_ = std::make_shared<pipeline_state_t>();
    }
    return *pipeline_;
  }

  void context_t::PSSetShaderResources(UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView *const *ppShaderResourceViews) {
    // Only slot 0 is read by the kernels.
    if (StartSlot == 0 && NumViews > 0) {
      // The cast accepts only this library's own view class. Null or a foreign object yields null,
      // which unbinds the slot.
      pipeline().pixel_texture.set(ppShaderResourceViews ? dynamic_cast<shader_resource_view_t *>(ppShaderResourceViews[0]) : nullptr);
    }
  }

  void context_t::PSSetShader(ID3D11PixelShader *pPixelShader, ID3D11ClassInstance *const *, UINT) {
    // Casting a null pointer gives null, so passing null unbinds the shader. VSSetShader and
    // OMSetBlendState work the same way.
    pipeline().pixel_shader.set(dynamic_cast<pixel_shader_t *>(pPixelShader));
  }

  void context_t::PSSetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState *const *ppSamplers) {
    if (StartSlot == 0 && NumSamplers > 0) {
      pipeline().pixel_sampler.set(ppSamplers ? dynamic_cast<sampler_state_t *>(ppSamplers[0]) : nullptr);
    }
  }

  void context_t::PSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer *const *ppConstantBuffers) {
    // Pixel and vertex constants are kept in separate arrays, so binding slot 0 for one stage does
    // not affect the other.
    bind_slots(pipeline().pixel_constants, StartSlot, NumBuffers, ppConstantBuffers);
  }

  void context_t::VSSetShader(ID3D11VertexShader *pVertexShader, ID3D11ClassInstance *const *, UINT) {
    pipeline().vertex_shader.set(dynamic_cast<vertex_shader_t *>(pVertexShader));
  }

  void context_t::VSSetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer *const *ppConstantBuffers) {
    bind_slots(pipeline().vertex_constants, StartSlot, NumBuffers, ppConstantBuffers);
  }

  void context_t::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY Topology) {
    pipeline().topology = Topology;
  }

  void context_t::OMSetRenderTargets(UINT NumViews, ID3D11RenderTargetView *const *ppRenderTargetViews, ID3D11DepthStencilView *) {
    // Only the first view is kept. A count of zero or a null array unbinds the target, after which
    // Draw records but renders nothing. The depth view is ignored.
    pipeline().render_target.set(NumViews > 0 && ppRenderTargetViews ? dynamic_cast<render_target_view_t *>(ppRenderTargetViews[0]) : nullptr);
  }

  void context_t::OMSetBlendState(ID3D11BlendState *pBlendState, const FLOAT *, UINT) {
    pipeline().blend.set(dynamic_cast<blend_state_t *>(pBlendState));
  }

  void context_t::RSSetViewports(UINT NumViewports, const D3D11_VIEWPORT *pViewports) {
    auto &viewports = pipeline().viewports;
    // Each call replaces the whole list, so viewports from an earlier call do not linger. A null
    // array leaves the list empty, and Draw then skips its triangles.
    viewports.clear();
    if (pViewports) {
      // The count is limited to the Direct3D maximum before the end pointer is formed from it.
      viewports.assign(pViewports, pViewports + std::min<UINT>(NumViewports, D3D11_VIEWPORT_AND_SCISSORRECT_OBJECT_COUNT_PER_PIPELINE));
    }
  }

  // Fills the whole view, without regard to the bound viewports, blend state or write mask. The
  // view need not be bound as the render target.
  void context_t::ClearRenderTargetView(ID3D11RenderTargetView *pRenderTargetView, const FLOAT ColorRGBA[4]) {
    auto *view = dynamic_cast<render_target_view_t *>(pRenderTargetView);
    if (!view || !ColorRGBA) {
      return;
    }
    const auto &access = view->access();
    float4 colour {ColorRGBA[0], ColorRGBA[1], ColorRGBA[2], ColorRGBA[3]};
    for (UINT y = 0; y < access.height; ++y) {
      for (UINT x = 0; x < access.width; ++x) {
        access.write(x, y, colour);
      }
    }
  }

  void context_t::Draw(UINT VertexCount, UINT StartVertexLocation) {
    auto &state = pipeline();
    // Recorded before the checks below, so a draw that renders nothing for lack of a shader,
    // target or suitable topology still shows up in the recordings.
    record_draw(state, VertexCount, StartVertexLocation);
    auto *vertex_shader = state.vertex_shader.object;
    auto *pixel_shader = state.pixel_shader.object;
    auto *target = state.render_target.object;
    // A missing texture, blend state or constant buffer does not stop the draw, as the kernels and
    // default_blend have fallbacks for them.
    if (!vertex_shader || !pixel_shader || !target || state.topology != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP) {
      return;
    }
    const auto &access = target->access();
    auto blend = state.blend.object ? state.blend.object->desc().RenderTarget[0] : default_blend();
    // Collected once per draw. The bound objects keep their references throughout, so the pointers
    // hold for every pixel.
    auto vertex_constants = constants_of(state.vertex_constants);
    pixel_resources_t resources;
    resources.texture = state.pixel_texture.object;
    resources.constants = constants_of(state.pixel_constants);

    // Each run of three vertices is one triangle that covers its whole viewport.
    for (UINT triangle = StartVertexLocation / 3; triangle < (StartVertexLocation + VertexCount) / 3; ++triangle) {
      // The triangle number counts from vertex 0, not from the start of this draw: three vertices
      // from vertex 6 run triangle 2 alone. This lets separate draws address separate planes.
      auto viewport_index = vertex_shader->kernel()->viewport_of(triangle);
      if (viewport_index >= state.viewports.size()) {
        continue;
      }
      const auto &viewport = state.viewports[viewport_index];
      // Besides skipping empty areas, this keeps the divisions below from dividing by zero.
      if (viewport.Width <= 0 || viewport.Height <= 0) {
        continue;
      }
      auto [first_x, end_x] = covered_range(viewport.TopLeftX, viewport.Width, access.width);
      auto [first_y, end_y] = covered_range(viewport.TopLeftY, viewport.Height, access.height);
      for (auto y = first_y; y < end_y; ++y) {
        // Measured at the pixel centre: with a height of 4 at the top edge, row 0 gives 0.125. The
        // full viewport is the base even where the target cuts it off, so the visible part of the
        // image is not stretched.
        auto t = (static_cast<float>(y) + 0.5f - viewport.TopLeftY) / viewport.Height;
        for (auto x = first_x; x < end_x; ++x) {
          auto s = (static_cast<float>(x) + 0.5f - viewport.TopLeftX) / viewport.Width;
          // The vertex kernel runs for each pixel and returns the values at that point directly,
          // so no interpolation between corners is needed.
          auto varyings = vertex_shader->kernel()->at(vertex_constants, triangle, s, t);
          auto colour = pixel_shader->kernel()->shade(resources, varyings);
          // The old colour is read before the write, because blending and masked channels both
          // depend on it.
          auto target_colour = access.read(static_cast<UINT>(x), static_cast<UINT>(y));
          access.write(static_cast<UINT>(x), static_cast<UINT>(y), blend_pixel(blend, access.format, colour, target_colour));
        }
      }
    }
  }
}  // namespace winsim::d3d11
