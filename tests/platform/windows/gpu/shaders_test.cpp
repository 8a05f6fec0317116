/**
 * @file tests/platform/windows/gpu/shaders_test.cpp
 * @brief Compiling the shader set at platform start-up, and the blend states.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "src/platform/windows/capture/shaders.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "winsim/core.h"
#include "winsim/d3d11.h"

namespace {
  /** Runs the test body from another working directory, restored on exit. */
  class working_directory_t {
  public:
    // The initializer list runs before the body, so the old folder is stored before the process
    // moves. If the new folder cannot be entered, current_path throws, the destructor does not run
    // and the directory stays as it was.
    explicit working_directory_t(const std::filesystem::path &folder):
        _previous {std::filesystem::current_path()} {
      std::filesystem::current_path(folder);
    }

    ~working_directory_t() {
      std::filesystem::current_path(_previous);
    }

    // A copy would restore the directory a second time when it died, perhaps after other code had
    // moved on.
    working_directory_t(const working_directory_t &) = delete;
    working_directory_t &operator=(const working_directory_t &) = delete;

  private:
    std::filesystem::path _previous;
  };

  const std::string third_shader = "assets/shaders/directx/convert_yuv420_packed_uv_type0_ps_perceptual_quantizer.hlsl";

  class gpu_shaders: public testing::Test {
  protected:
    // Resetting before and after each test keeps armed failures and compile warnings from leaking
    // in either direction.
    void SetUp() override {
      winsim::reset_all();
    }

    void TearDown() override {
      winsim::reset_all();
    }
  };

  TEST_F(gpu_shaders, init_compiles_every_file_from_the_working_directory) {
    test_support::log_capture_t log;
    ASSERT_EQ(0, platf::dxgi::init());
    EXPECT_TRUE(log.contains("Compiling shaders..."));
    EXPECT_TRUE(log.contains("Compiled shaders"));
    EXPECT_TRUE(platf::dxgi::convert_yuv420_packed_uv_type0_ps_hlsl);
    EXPECT_TRUE(platf::dxgi::convert_yuv444_planar_vs_hlsl);
    EXPECT_TRUE(platf::dxgi::cursor_vs_hlsl);

    // A second run replaces the blobs.
    auto *first = platf::dxgi::cursor_vs_hlsl.get();
    // The extra reference keeps the first blob alive across the second run, so its address cannot
    // be given to the new blob and the pointer comparison below means something.
    first->AddRef();
    ASSERT_EQ(0, platf::dxgi::init());
    EXPECT_NE(first, platf::dxgi::cursor_vs_hlsl.get());
    // The holder let its reference go; ours was the last.
    EXPECT_EQ(0u, first->Release());
  }

  TEST_F(gpu_shaders, a_missing_third_file_stops_compilation_there) {
    ASSERT_EQ(0, platf::dxgi::init());
    // The earlier run filled every holder. An unchanged pointer after the failing run therefore
    // shows that the loop stopped before the fourth file.
    auto *fourth_before = platf::dxgi::convert_yuv420_packed_uv_type0_vs_hlsl.get();

    test_support::temp_folder_t folder;
    // Shader paths are relative, so a copied assets tree plus a changed working directory is
    // enough to redirect the compiler.
    std::filesystem::copy(std::filesystem::current_path() / "assets", folder.path() / "assets", std::filesystem::copy_options::recursive);
    std::filesystem::remove(folder.path() / third_shader);
    test_support::log_capture_t log;
    {
      // The inner scope ends before the checks, which brings back the real assets for the last
      // init() and leaves the temporary folder before it is deleted.
      working_directory_t inside {folder.path()};
      EXPECT_EQ(-1, platf::dxgi::init());
    }
    // The code is the HRESULT form of Win32 error 2, file not found: 0x80070000 + 2.
    EXPECT_TRUE(log.contains("Couldn't compile [" + third_shader + "] [0x80070002]"));
    EXPECT_FALSE(log.contains("Compiled shaders"));
    // This holder was filled by the first run, so a failed compilation empties it rather than
    // keeping the old blob.
    EXPECT_FALSE(platf::dxgi::convert_yuv420_packed_uv_type0_ps_perceptual_quantizer_hlsl);
    EXPECT_EQ(fourth_before, platf::dxgi::convert_yuv420_packed_uv_type0_vs_hlsl.get());
    // The blobs are process-wide; a full compile puts the emptied one back for the tests that
    // follow.
    ASSERT_EQ(0, platf::dxgi::init());
  }

  TEST_F(gpu_shaders, compiler_warnings_are_logged_and_accepted) {
    winsim::d3d11::add_compile_warning("cursor_ps.hlsl", "cursor_ps.hlsl(3,1): warning X3571: pow(f, e) will not work for negative f");
    test_support::log_capture_t log;
    EXPECT_TRUE(platf::dxgi::compile_pixel_shader("assets/shaders/directx/cursor_ps.hlsl"));
    EXPECT_TRUE(log.contains("warning X3571: pow(f, e) will not work for negative f"));
  }

  TEST_F(gpu_shaders, blend_states_match_their_kind) {
    winsim::reset_all();
    IDXGIFactory1 *factory = nullptr;
    ASSERT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory)));
    platf::dxgi::adapter_t adapter;
    IDXGIAdapter1 *adapter_p = nullptr;
    ASSERT_EQ(S_OK, factory->EnumAdapters1(0, &adapter_p));
    adapter.reset(adapter_p);
    factory->Release();
    ID3D11Device *device_p = nullptr;
    // Direct3D 11 demands the driver type UNKNOWN when an explicit adapter is passed.
    ASSERT_EQ(S_OK, D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device_p, nullptr, nullptr));
    platf::dxgi::device_t device {device_p};

    struct case_t {
      const char *name;
      bool enable, invert;
      BOOL blend_enable;
      D3D11_BLEND source, dest;
    };
    // With additive blending, "alpha" puts white at alpha 0.25 over black as 0.25. "invert" puts
    // white over 0.2 as 1 * (1 - 0.2) + 0.2 * (1 - 1) = 0.8.
    const case_t cases[] = {
      {"alpha", true, false, TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA},
      {"invert", true, true, TRUE, D3D11_BLEND_INV_DEST_COLOR, D3D11_BLEND_INV_SRC_COLOR},
      {"disabled", false, false, FALSE, static_cast<D3D11_BLEND>(0), static_cast<D3D11_BLEND>(0)},
      {"disabled, invert ignored", false, true, FALSE, static_cast<D3D11_BLEND>(0), static_cast<D3D11_BLEND>(0)},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto state = platf::dxgi::make_blend_state(device.get(), c.enable, c.invert);
      ASSERT_TRUE(state);
      D3D11_BLEND_DESC desc;
      state->GetDesc(&desc);
      EXPECT_FALSE(desc.AlphaToCoverageEnable);
      EXPECT_FALSE(desc.IndependentBlendEnable);
      EXPECT_EQ(c.blend_enable, desc.RenderTarget[0].BlendEnable);
      EXPECT_EQ(c.source, desc.RenderTarget[0].SrcBlend);
      EXPECT_EQ(c.dest, desc.RenderTarget[0].DestBlend);
      EXPECT_EQ(c.enable ? D3D11_BLEND_ZERO : 0, desc.RenderTarget[0].SrcBlendAlpha);
      EXPECT_EQ(D3D11_COLOR_WRITE_ENABLE_ALL, desc.RenderTarget[0].RenderTargetWriteMask);
      // Without independent blending Direct3D uses entry 0 for all targets, so entry 1 stays
      // zeroed.
      EXPECT_EQ(0, desc.RenderTarget[1].RenderTargetWriteMask);
    }

    // Armed after the loop, so that the failure hits the next creation and not one of the four
    // cases.
    winsim::fail_next("CreateBlendState", static_cast<std::uint32_t>(E_OUTOFMEMORY));
    test_support::log_capture_t log;
    EXPECT_FALSE(platf::dxgi::make_blend_state(device.get(), true, false));
    EXPECT_TRUE(log.contains("Failed to create blend state: [0x8007000E]"));
  }
}  // namespace
