/**
 * @file tests/winsim/d3d_pipeline_test.cpp
 * @brief The substitute's Direct3D 11 pipeline: the shader compiler, views
 *        on planes of YUV textures, draws through the shader kernels with
 *        blending, and textures shared between devices.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <d3d11_1.h>
#include <d3dcompiler.h>
#include <dxgi1_2.h>
#include <handleapi.h>
#include <synchapi.h>
#include <winbase.h>
#include <winerror.h>

#include "winsim/core.h"
#include "winsim/d3d11.h"

#include "tests/winsim/com_ref.h"

namespace {
  using test_support::com_t;

  // The path points into the source tree, so the tests need the shader files there at run time.
  std::string shader_path(const std::string &name) {
    return std::string {LUMIVANE_SOURCE_DIR} + "/assets/shaders/directx/" + name + ".hlsl";
  }

  // Widens byte by byte, which is right for ASCII paths only.
  std::u16string wide(const std::string &text) {
    return {text.begin(), text.end()};
  }

  // Takes the blob's full size, so a terminator stored in the blob becomes part of the string.
  std::string blob_text(ID3DBlob *blob) {
    return {static_cast<const char *>(blob->GetBufferPointer()), blob->GetBufferSize()};
  }

  class winsim_d3d: public testing::Test {
  protected:
    // The reset comes first, so that the device is made on the default scene.
    void SetUp() override {
      winsim::reset_all();
      device.p = make_device(context);
    }

    // The fixture's device and context are members, so they are released only after this reset,
    // when the fixture is destroyed.
    void TearDown() override {
      winsim::reset_all();
    }

    /** A device on the default scene's first adapter; the caller owns both references. */
    static ID3D11Device *make_device(com_t<ID3D11DeviceContext> &device_context) {
      com_t<IDXGIFactory1> factory;
      com_t<IDXGIAdapter1> adapter;
      EXPECT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, factory.out_void()));
      EXPECT_EQ(S_OK, factory->EnumAdapters1(0, adapter.out()));
      ID3D11Device *made = nullptr;
      // Direct3D requires D3D_DRIVER_TYPE_UNKNOWN when an adapter is passed. The factory and the
      // adapter are released on return, while the device and context stay with the caller.
      EXPECT_EQ(S_OK, D3D11CreateDevice(adapter.p, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &made, nullptr, device_context.out()));
      return made;
    }

    // The caller owns the returned reference and usually puts it straight into com_t::p. Without
    // pixels no initial data is passed; with them, pitch is the number of bytes from one row to
    // the next.
    ID3D11Texture2D *make_texture(UINT width, UINT height, DXGI_FORMAT format, const void *pixels = nullptr, UINT pitch = 0, UINT misc = 0) {
      D3D11_TEXTURE2D_DESC desc {};
      desc.Width = width;
      desc.Height = height;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = format;
      desc.SampleDesc.Count = 1;
      desc.Usage = D3D11_USAGE_DEFAULT;
      // Both flags are set, so a test can clear, draw to or sample the same texture.
      desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      desc.MiscFlags = misc;
      D3D11_SUBRESOURCE_DATA data {pixels, pitch, 0};
      ID3D11Texture2D *texture = nullptr;
      EXPECT_EQ(S_OK, device.p->CreateTexture2D(&desc, pixels ? &data : nullptr, &texture));
      return texture;
    }

    /** The bytes of a texture, copied through a staging texture of the same shape. */
    std::vector<std::uint8_t> read_back(ID3D11Texture2D *texture, UINT rows) {
      D3D11_TEXTURE2D_DESC desc;
      texture->GetDesc(&desc);
      // The CPU can't map a default texture, so the copy goes through a staging one. That usage
      // allows no bind flags, and the sharing flags of the source are dropped too. Size and format
      // stay, as CopyResource needs them to match.
      desc.Usage = D3D11_USAGE_STAGING;
      desc.BindFlags = 0;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      desc.MiscFlags = 0;
      com_t<ID3D11Texture2D> staging;
      EXPECT_EQ(S_OK, device.p->CreateTexture2D(&desc, nullptr, staging.out()));
      context->CopyResource(staging.p, texture);
      D3D11_MAPPED_SUBRESOURCE mapped {};
      EXPECT_EQ(S_OK, context->Map(staging.p, 0, D3D11_MAP_READ, 0, &mapped));
      const auto *bytes = static_cast<const std::uint8_t *>(mapped.pData);
      // Copies whole rows with the pitch of the mapping, including any padding. The caller counts
      // the rows over all planes: an NV12 texture of height 4 has 6.
      std::vector<std::uint8_t> copy(bytes, bytes + static_cast<std::size_t>(mapped.RowPitch) * rows);
      context->Unmap(staging.p, 0);
      return copy;
    }

    // The view format is given explicitly because it selects the plane of a YUV texture: R8 for
    // the luma of NV12, R8G8 for its chroma.
    ID3D11RenderTargetView *make_target(ID3D11Texture2D *texture, DXGI_FORMAT format) {
      D3D11_RENDER_TARGET_VIEW_DESC desc {};
      desc.Format = format;
      desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
      ID3D11RenderTargetView *view = nullptr;
      EXPECT_EQ(S_OK, device.p->CreateRenderTargetView(texture, &desc, &view));
      return view;
    }

    // Compiles one of the project's shader files and creates the shader from the result. Every
    // type other than ID3D11VertexShader takes the pixel shader branch. The caller owns the
    // shader; both blobs are released here.
    template <class Shader>
    Shader *compile(const std::string &name, const char *entry, const char *target) {
      com_t<ID3DBlob> code;
      com_t<ID3DBlob> messages;
      // The widened path is a temporary that lives to the end of this full expression, so the
      // pointer stays valid for the whole call.
      EXPECT_EQ(S_OK, D3DCompileFromFile(reinterpret_cast<LPCWSTR>(wide(shader_path(name)).c_str()), nullptr, D3D_COMPILE_STANDARD_FILE_INCLUDE, entry, target, D3DCOMPILE_ENABLE_STRICTNESS, 0, code.out(), messages.out()));
      Shader *shader = nullptr;
      if constexpr (std::is_same_v<Shader, ID3D11VertexShader>) {
        EXPECT_EQ(S_OK, device.p->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &shader));
      }
      else {
        EXPECT_EQ(S_OK, device.p->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, &shader));
      }
      return shader;
    }

    // An immutable buffer can't be written later, so it needs its data at creation. Direct3D wants
    // the size of a constant buffer to be a multiple of 16 bytes.
    ID3D11Buffer *make_constants(const void *bytes, UINT size) {
      D3D11_BUFFER_DESC desc {size, D3D11_USAGE_IMMUTABLE, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
      D3D11_SUBRESOURCE_DATA data {bytes, 0, 0};
      ID3D11Buffer *buffer = nullptr;
      EXPECT_EQ(S_OK, device.p->CreateBuffer(&desc, &data, &buffer));
      return buffer;
    }

    com_t<ID3D11Device> device;
    com_t<ID3D11DeviceContext> context;
  };

  TEST_F(winsim_d3d, compiler_names_the_shader_fails_on_a_missing_file_and_passes_warnings) {
    com_t<ID3DBlob> code;
    com_t<ID3DBlob> messages;
    auto path = shader_path("cursor_ps");
    // Has to be set before the compile call. The warning is tied to the file name and doesn't make
    // compilation fail: the call returns S_OK and fills both blobs.
    winsim::d3d11::add_compile_warning("cursor_ps.hlsl", "warning X3206: implicit truncation");
    ASSERT_EQ(S_OK, D3DCompileFromFile(reinterpret_cast<LPCWSTR>(wide(path).c_str()), nullptr, D3D_COMPILE_STANDARD_FILE_INCLUDE, "main_ps", "ps_5_0", D3DCOMPILE_ENABLE_STRICTNESS, 0, code.out(), messages.out()));
    ASSERT_NE(nullptr, messages.p);
    EXPECT_EQ(std::string("warning X3206: implicit truncation") + '\0', blob_text(messages.p));
    // The compiled code carries the name of the shader, which is how the test can tell which file
    // it came from.
    EXPECT_NE(std::string::npos, blob_text(code.p).find("cursor_ps"));

    com_t<ID3D11PixelShader> shader;
    EXPECT_EQ(S_OK, device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), nullptr, shader.out()));
    com_t<ID3D11PixelShader> foreign;
    // Bytes that did not come from the compiler must be refused, even though they start like a
    // shader container.
    const char garbage[] = "DXBC";
    EXPECT_EQ(E_INVALIDARG, device->CreatePixelShader(garbage, sizeof(garbage), nullptr, foreign.out()));

    com_t<ID3DBlob> missing_code;
    com_t<ID3DBlob> missing_messages;
    auto missing = shader_path("no_such_shader_ps");
    // A missing file gives no code blob but does give a message blob that contains the path.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), D3DCompileFromFile(reinterpret_cast<LPCWSTR>(wide(missing).c_str()), nullptr, D3D_COMPILE_STANDARD_FILE_INCLUDE, "main_ps", "ps_5_0", 0, 0, missing_code.out(), missing_messages.out()));
    EXPECT_EQ(nullptr, missing_code.p);
    ASSERT_NE(nullptr, missing_messages.p);
    EXPECT_NE(std::string::npos, blob_text(missing_messages.p).find(missing));
  }

  // Each shader file must have a kernel named like the file without its extension. The two totals
  // then show that no further kernel is listed. A new shader therefore needs a kernel and a higher
  // number in both checks.
  TEST_F(winsim_d3d, every_shader_file_has_a_kernel) {
    auto names = winsim::d3d11::kernel_names();
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::string {LUMIVANE_SOURCE_DIR} + "/assets/shaders/directx")) {
      if (entry.path().extension() != ".hlsl") {
        continue;
      }
      ++files;
      SCOPED_TRACE(entry.path().string());
      EXPECT_NE(names.end(), std::find(names.begin(), names.end(), entry.path().stem().string()));
    }
    EXPECT_EQ(25, files);
    EXPECT_EQ(25u, names.size());
  }

  TEST_F(winsim_d3d, views_address_the_planes_of_yuv_textures) {
    struct case_t {
      const char *name;
      DXGI_FORMAT texture_format;
      DXGI_FORMAT view_format;
      UINT width, height;
      std::array<float, 4> colour;
      std::size_t first_byte;  ///< of the plane within the texture
      std::vector<std::uint8_t> texel;  ///< the first texel the clear writes
    };
    // Chroma starts after all luma rows: 8 * 4 = 32 bytes for NV12, and 16 * 4 = 64 for P010 with
    // two bytes per sample. UNORM values are scaled and rounded: 0.5 * 255 = 127.5 gives 128, and
    // 0.5 * 65535 gives 0x8000, stored low byte first. UINT values are stored unscaled. Y410 packs
    // 10, 10, 10 and 2 bits from the lowest up: 512 + (940 << 10) + (64 << 20) + (3 << 30) =
    // 0xc40eb200.
    const case_t cases[] = {
      {"NV12 luma", DXGI_FORMAT_NV12, DXGI_FORMAT_R8_UNORM, 8, 4, {1, 0, 0, 0}, 0, {0xff}},
      {"NV12 chroma", DXGI_FORMAT_NV12, DXGI_FORMAT_R8G8_UNORM, 8, 4, {0.5f, 0.25f, 0, 0}, 8 * 4, {128, 64}},
      {"P010 luma", DXGI_FORMAT_P010, DXGI_FORMAT_R16_UNORM, 8, 4, {1, 0, 0, 0}, 0, {0xff, 0xff}},
      {"P010 chroma", DXGI_FORMAT_P010, DXGI_FORMAT_R16G16_UNORM, 8, 4, {0.5f, 0, 0, 0}, 16 * 4, {0x00, 0x80, 0, 0}},
      {"planar 4:4:4", DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R16_UINT, 8, 12, {1023, 0, 0, 0}, 0, {0xff, 0x03}},
      {"AYUV", DXGI_FORMAT_AYUV, DXGI_FORMAT_R8G8B8A8_UINT, 8, 4, {1, 2, 3, 255}, 0, {1, 2, 3, 255}},
      {"Y410", DXGI_FORMAT_Y410, DXGI_FORMAT_R10G10B10A2_UINT, 8, 4, {512, 940, 64, 3}, 0, {0x00, 0xb2, 0x0e, 0xc4}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      com_t<ID3D11Texture2D> texture;
      texture.p = make_texture(c.width, c.height, c.texture_format);
      com_t<ID3D11RenderTargetView> view;
      view.p = make_target(texture.p, c.view_format);
      context->ClearRenderTargetView(view.p, c.colour.data());
      // The 4:2:0 formats add half as many chroma rows, so 4 becomes 6. The planar 4:4:4 texture
      // already has its three planes of 4 rows in its height of 12.
      auto rows = c.texture_format == DXGI_FORMAT_NV12 || c.texture_format == DXGI_FORMAT_P010 ? c.height * 3 / 2 : c.height;
      auto bytes = read_back(texture.p, rows);
      std::vector<std::uint8_t> texel(bytes.begin() + static_cast<std::ptrdiff_t>(c.first_byte), bytes.begin() + static_cast<std::ptrdiff_t>(c.first_byte + c.texel.size()));
      EXPECT_EQ(c.texel, texel);
    }

    com_t<ID3D11Texture2D> nv12;
    nv12.p = make_texture(8, 4, DXGI_FORMAT_NV12);
    com_t<ID3D11RenderTargetView> unfit;
    D3D11_RENDER_TARGET_VIEW_DESC desc {};
    // This format fits AYUV above but neither plane of NV12, so the view must be refused.
    desc.Format = DXGI_FORMAT_R8G8B8A8_UINT;
    desc.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    EXPECT_EQ(E_INVALIDARG, device->CreateRenderTargetView(nv12.p, &desc, unfit.out()));
  }

  TEST_F(winsim_d3d, draw_runs_the_kernels_over_the_viewport_and_blends_in_floats) {
    // A 4x4 BGRA target, mid grey; a 2x2 cursor half white at alpha 128 and
    // half black opaque, drawn with the alpha blend into the viewport (1, 1, 2, 2).
    std::vector<std::uint8_t> grey(4 * 4 * 4, 100);
    com_t<ID3D11Texture2D> target;
    target.p = make_texture(4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, grey.data(), 16);
    // Each row of the cursor is one white pixel at alpha 128 and one opaque black pixel. Column 1
    // of the target therefore gets the white half and column 2 the black one.
    const std::uint8_t cursor_pixels[] = {255, 255, 255, 128, 0, 0, 0, 255, 255, 255, 255, 128, 0, 0, 0, 255};
    com_t<ID3D11Texture2D> cursor;
    cursor.p = make_texture(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, cursor_pixels, 8);
    com_t<ID3D11ShaderResourceView> cursor_view;
    ASSERT_EQ(S_OK, device->CreateShaderResourceView(cursor.p, nullptr, cursor_view.out()));
    com_t<ID3D11RenderTargetView> target_view;
    ASSERT_EQ(S_OK, device->CreateRenderTargetView(target.p, nullptr, target_view.out()));

    D3D11_BLEND_DESC blend {};
    // Colour uses the source alpha and its inverse. Both alpha factors are zero, so every blended
    // pixel ends with alpha 0, whatever the cursor holds.
    blend.RenderTarget[0] = {TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_BLEND_ZERO, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL};
    com_t<ID3D11BlendState> blend_state;
    ASSERT_EQ(S_OK, device->CreateBlendState(&blend, blend_state.out()));
    com_t<ID3D11VertexShader> vertex_shader;
    vertex_shader.p = compile<ID3D11VertexShader>("cursor_vs", "main_vs", "vs_5_0");
    com_t<ID3D11PixelShader> pixel_shader;
    pixel_shader.p = compile<ID3D11PixelShader>("cursor_ps", "main_ps", "ps_5_0");

    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    context->VSSetShader(vertex_shader.p, nullptr, 0);
    context->PSSetShader(pixel_shader.p, nullptr, 0);
    context->PSSetShaderResources(0, 1, &cursor_view.p);
    context->OMSetRenderTargets(1, &target_view.p, nullptr);
    context->OMSetBlendState(blend_state.p, nullptr, 0xffffffff);
    D3D11_VIEWPORT viewport {1, 1, 2, 2, 0, 1};
    context->RSSetViewports(1, &viewport);
    // Three vertices make the one triangle that has to cover the viewport, here the pixels 1 to 2
    // in both directions.
    context->Draw(3, 0);

    auto bytes = read_back(target.p, 4);
    auto pixel = [&](int x, int y) {
      return std::vector<std::uint8_t>(bytes.begin() + (y * 16 + x * 4), bytes.begin() + (y * 16 + x * 4 + 4));
    };
    // 1 * 128/255 + 100/255 * (1 - 128/255) = 0.6999 -> 178; the alpha blend writes alpha 0.
    EXPECT_EQ((std::vector<std::uint8_t> {178, 178, 178, 0}), pixel(1, 1));
    // Opaque black leaves nothing of the target: 0 * 1 + 100/255 * (1 - 1) = 0.
    EXPECT_EQ((std::vector<std::uint8_t> {0, 0, 0, 0}), pixel(2, 1));
    // These two corners lie outside the viewport, one on each side, and must keep all four bytes,
    // alpha included.
    EXPECT_EQ((std::vector<std::uint8_t> {100, 100, 100, 100}), pixel(0, 0));
    EXPECT_EQ((std::vector<std::uint8_t> {100, 100, 100, 100}), pixel(3, 3));

    // The record shows the state bound at the time of the draw, with shaders under their file
    // names. One Draw() gives one entry; the clears and copies of other helpers don't matter here.
    auto draws = winsim::d3d11::recorded_draws();
    ASSERT_EQ(1u, draws.size());
    EXPECT_EQ("cursor_vs", draws[0].vertex_shader);
    EXPECT_EQ("cursor_ps", draws[0].pixel_shader);
    EXPECT_EQ(3u, draws[0].vertex_count);
    ASSERT_EQ(1u, draws[0].viewports.size());
    EXPECT_EQ(2.0f, draws[0].viewports[0].width);
    EXPECT_TRUE(draws[0].blend_enabled);
    EXPECT_EQ(static_cast<std::uint32_t>(D3D11_BLEND_SRC_ALPHA), draws[0].source_blend);
    EXPECT_EQ(static_cast<std::uint32_t>(DXGI_FORMAT_B8G8R8A8_UNORM), draws[0].render_target_format);
  }

  TEST_F(winsim_d3d, planar_444_draw_sends_one_triangle_to_each_viewport) {
    // White 2x2 input; integer vectors that give 10, 20 and 30 whatever the colour.
    std::vector<std::uint8_t> white(2 * 2 * 4, 255);
    com_t<ID3D11Texture2D> input;
    input.p = make_texture(2, 2, DXGI_FORMAT_B8G8R8A8_UNORM, white.data(), 8);
    com_t<ID3D11ShaderResourceView> input_view;
    ASSERT_EQ(S_OK, device->CreateShaderResourceView(input.p, nullptr, input_view.out()));
    com_t<ID3D11Texture2D> output;
    // Three planes of 2x2 lie one below the other, which makes the height 6.
    output.p = make_texture(2, 6, DXGI_FORMAT_R16_UINT);
    com_t<ID3D11RenderTargetView> output_view;
    output_view.p = make_target(output.p, DXGI_FORMAT_R16_UINT);
    // In the first three rows the colour weights are zero and only the last number counts. White
    // input thus gives 10.5, 20.5 and 30.5, and the integer target keeps 10, 20 and 30. A
    // different number per plane shows up swapped planes.
    const float vectors[16] = {0, 0, 0, 10.5f, 0, 0, 0, 20.5f, 0, 0, 0, 30.5f, 1, 0, 1, 0};
    com_t<ID3D11Buffer> matrix;
    matrix.p = make_constants(vectors, sizeof(vectors));

    com_t<ID3D11VertexShader> vertex_shader;
    vertex_shader.p = compile<ID3D11VertexShader>("convert_yuv444_planar_vs", "main_vs", "vs_5_0");
    com_t<ID3D11PixelShader> pixel_shader;
    pixel_shader.p = compile<ID3D11PixelShader>("convert_yuv444_planar_ps", "main_ps", "ps_5_0");
    context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    context->VSSetShader(vertex_shader.p, nullptr, 0);
    context->PSSetShader(pixel_shader.p, nullptr, 0);
    context->PSSetConstantBuffers(0, 1, &matrix.p);
    context->PSSetShaderResources(0, 1, &input_view.p);
    context->OMSetRenderTargets(1, &output_view.p, nullptr);
    // The viewports start at rows 0, 2 and 4, one for each plane.
    D3D11_VIEWPORT viewports[3] = {{0, 0, 2, 2, 0, 1}, {0, 2, 2, 2, 0, 1}, {0, 4, 2, 2, 0, 1}};
    context->RSSetViewports(3, viewports);
    // Nine vertices are three for each of the three viewports.
    context->Draw(9, 0);

    auto bytes = read_back(output.p, 6);
    // 2 * 6 values of two bytes are 24 bytes. This relies on rows without padding, 4 bytes each.
    std::vector<std::uint16_t> values(12);
    std::memcpy(values.data(), bytes.data(), 24);
    EXPECT_EQ((std::vector<std::uint16_t> {10, 10, 10, 10, 20, 20, 20, 20, 30, 30, 30, 30}), values);
  }

  TEST_F(winsim_d3d, shared_texture_opens_on_another_device_with_the_same_pixels) {
    const std::uint8_t pixels[] = {1, 2, 3, 4};
    com_t<ID3D11Texture2D> texture;
    // Direct3D wants the NT handle flag together with the keyed mutex flag, and CreateSharedHandle
    // works only on a texture made with it.
    texture.p = make_texture(1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, pixels, 4, D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
    com_t<IDXGIResource1> resource;
    ASSERT_EQ(S_OK, texture->QueryInterface(IID_IDXGIResource1, resource.out_void()));
    HANDLE handle = nullptr;
    ASSERT_EQ(S_OK, resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &handle));

    com_t<ID3D11DeviceContext> other_context;
    com_t<ID3D11Device> other;
    other.p = make_device(other_context);
    com_t<ID3D11Device1> other1;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_ID3D11Device1, other1.out_void()));
    com_t<ID3D11Texture2D> opened;
    ASSERT_EQ(S_OK, other1->OpenSharedResource1(handle, IID_ID3D11Texture2D, opened.out_void()));
    // Closed before the opened texture is used: that texture must keep the shared pixels alive
    // without the handle.
    EXPECT_TRUE(CloseHandle(handle));

    com_t<ID3D11Device> owner;
    opened->GetDevice(owner.out());
    // The opened texture belongs to the device that opened it, not to the one that created it.
    // GetDevice hands out a reference of its own, which com_t releases.
    EXPECT_EQ(other.p, owner.p);
    com_t<ID3D11RenderTargetView> view;
    ASSERT_EQ(S_OK, other->CreateRenderTargetView(opened.p, nullptr, view.out()));
    const float red[4] = {1, 0, 0, 1};
    other_context->ClearRenderTargetView(view.p, red);
    // The clear went through the second device and the bytes are read through the first, so both
    // textures must share one memory. Red is 0, 0, 255, 255 in BGRA order.
    EXPECT_EQ((std::vector<std::uint8_t> {0, 0, 255, 255}), read_back(texture.p, 1));

    com_t<ID3D11Texture2D> not_opened;
    // The handle was closed above, so it no longer opens anything, although the texture itself
    // still exists.
    EXPECT_EQ(E_INVALIDARG, other1->OpenSharedResource1(handle, IID_ID3D11Texture2D, not_opened.out_void()));
  }

  TEST_F(winsim_d3d, keyed_mutex_excludes_across_devices_and_threads) {
    com_t<ID3D11Texture2D> texture;
    texture.p = make_texture(1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, nullptr, 0, D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX);
    com_t<IDXGIResource1> resource;
    ASSERT_EQ(S_OK, texture->QueryInterface(IID_IDXGIResource1, resource.out_void()));
    HANDLE handle = nullptr;
    ASSERT_EQ(S_OK, resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &handle));
    com_t<ID3D11DeviceContext> other_context;
    com_t<ID3D11Device> other;
    other.p = make_device(other_context);
    com_t<ID3D11Device1> other1;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_ID3D11Device1, other1.out_void()));
    com_t<ID3D11Texture2D> opened;
    ASSERT_EQ(S_OK, other1->OpenSharedResource1(handle, IID_ID3D11Texture2D, opened.out_void()));
    CloseHandle(handle);

    com_t<IDXGIKeyedMutex> capture_side;
    com_t<IDXGIKeyedMutex> encoder_side;
    // Each side gets the interface from its own texture on its own device. The lock behind the two
    // must still be the same.
    ASSERT_EQ(S_OK, texture->QueryInterface(IID_IDXGIKeyedMutex, capture_side.out_void()));
    ASSERT_EQ(S_OK, opened->QueryInterface(IID_IDXGIKeyedMutex, encoder_side.out_void()));

    // Both sides take key 0 many times; no two holders ever overlap.
    std::atomic<int> holders {0};
    std::atomic<bool> overlapped {false};
    // fetch_add returns the count before the call, so anything but 0 means that the other side is
    // inside as well. The count goes down before ReleaseSync; the other way round, the next holder
    // could still see the old 1 and report a false overlap.
    auto hammer = [&](IDXGIKeyedMutex *mutex) {
      for (int round = 0; round < 2000; ++round) {
        ASSERT_EQ(S_OK, mutex->AcquireSync(0, INFINITE));
        if (holders.fetch_add(1) != 0) {
          overlapped = true;
        }
        holders.fetch_sub(1);
        ASSERT_EQ(S_OK, mutex->ReleaseSync(0));
      }
    };
    std::thread capture_thread {hammer, capture_side.p};
    std::thread encoder_thread {hammer, encoder_side.p};
    capture_thread.join();
    encoder_thread.join();
    EXPECT_FALSE(overlapped);

    ASSERT_EQ(S_OK, capture_side->AcquireSync(0, INFINITE));
    // A timeout of 0 returns at once while the other side holds the key. WAIT_TIMEOUT is a
    // positive value that SUCCEEDED() accepts, so callers have to compare with S_OK.
    EXPECT_EQ(static_cast<HRESULT>(WAIT_TIMEOUT), encoder_side->AcquireSync(0, 0));
    EXPECT_EQ(S_OK, capture_side->ReleaseSync(0));
    // Works without waiting because the other side released with key 0, the same key that is asked
    // for here.
    EXPECT_EQ(S_OK, encoder_side->AcquireSync(0, 0));
    EXPECT_EQ(S_OK, encoder_side->ReleaseSync(0));
  }
}  // namespace
