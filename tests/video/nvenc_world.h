/**
 * @file tests/video/nvenc_world.h
 * @brief The scene the NVENC tests run in: the substitute's Direct3D 11
 *        device on the default adapter, the scripted NVENC runtime and CUDA
 *        driver, and a log capture.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <d3d11.h>
#include <dxgi1_6.h>

#include "src/video/direct_nvenc/nvenc_d3d11.h"
#include "tests/support/log_capture.h"
#include "winsim/core.h"
#include "winsim/cuda.h"
#include "winsim/dxgi.h"
#include "winsim/modules.h"
#include "winsim/nvenc.h"

namespace nvenc_test {
  /** A 1920x1080 H.264 stream at 60 fps and 20 Mbit/s, one slice. */
  inline video::config_t stream(int video_format = 0) {
    video::config_t config {};
    config.width = 1920;
    config.height = 1080;
    config.framerate = 60;
    config.bitrate = 20000;
    config.slicesPerFrame = 1;
    config.videoFormat = video_format;
    return config;
  }

  /** BT.709, limited range. */
  inline nvenc::vui_colorspace rec709() {
    return {1, 1, 1, 0};
  }

  /** Names of the recorded calls, without the capability queries. */
  inline std::vector<std::string> calls_without_caps() {
    auto names = winsim::nvenc::call_names();
    names.erase(std::remove(names.begin(), names.end(), "NvEncGetEncodeCaps"), names.end());
    return names;
  }

  inline std::vector<std::uint64_t> invalidated_frames() {
    std::vector<std::uint64_t> frames;
    for (const auto &call : winsim::nvenc::calls()) {
      if (call.function == "NvEncInvalidateRefFrames") {
        frames.push_back(call.argument);
      }
    }
    return frames;
  }

  class nvenc_world: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      winsim::nvenc::install();
      winsim::cuda::install();
      IDXGIFactory1 *factory = nullptr;
      ASSERT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory)));
      IDXGIAdapter1 *adapter = nullptr;
      ASSERT_EQ(S_OK, factory->EnumAdapters1(0, &adapter));
      ASSERT_EQ(S_OK, D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context));
      adapter->Release();
      factory->Release();
    }

    void TearDown() override {
      if (context) {
        context->Release();
      }
      if (device) {
        device->Release();
      }
      winsim::reset_all();
    }

    /** Installs a GPU changed by `change` in place of the default one. */
    template <class Change>
    void install_gpu(Change change) {
      auto gpu = winsim::nvenc::default_gpu();
      change(gpu);
      winsim::nvenc::install(gpu);
    }

    bool open(nvenc::nvenc_base &encoder, const video::config_t &config = stream(), const nvenc::nvenc_settings &settings = {}, NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12, const nvenc::vui_colorspace &colorspace = rec709()) {
      return encoder.open_session(settings, config, colorspace, format);
    }

    /** Fills the texture's rows with a byte pattern that depends on `seed`. */
    void paint(ID3D11Texture2D *texture, std::uint8_t seed) {
      D3D11_TEXTURE2D_DESC desc {};
      texture->GetDesc(&desc);
      const UINT bytes_per_pixel = desc.Format == DXGI_FORMAT_NV12 ? 1 : desc.Format == DXGI_FORMAT_AYUV ? 4 : 2;
      const UINT pitch = desc.Width * bytes_per_pixel;
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(pitch) * desc.Height);
      for (std::size_t index = 0; index < bytes.size(); ++index) {
        bytes[index] = static_cast<std::uint8_t>(index * 7 + seed);
      }
      context->UpdateSubresource(texture, 0, nullptr, bytes.data(), pitch, 0);
    }

    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context = nullptr;
    test_support::log_capture_t log;
  };
}  // namespace nvenc_test
