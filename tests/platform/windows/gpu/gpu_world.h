/**
 * @file tests/platform/windows/gpu/gpu_world.h
 * @brief The substitute's default adapter with a capture device, a Windows
 *        display whose size, rotation and HDR state a test sets, and shared
 *        GPU images the way GPU-memory capture makes them.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <d3d11_1.h>
#include <dxgi1_2.h>

#include "src/platform/windows/capture/display_vram.h"
#include "src/platform/windows/capture/shaders.h"
#include "winsim/core.h"

namespace gpu_test {
  /** A display with no output: only what conversion reads of it. */
  class test_display_t: public platf::dxgi::display_base_t {
  public:
    bool hdr = false;

    bool hdr_active() override {
      return hdr;
    }

    std::shared_ptr<platf::img_t> new_img() override {
      return std::make_shared<platf::dxgi::img_d3d_t>();
    }

    int blank_img(platf::img_t *) override {
      return 0;
    }

    std::vector<DXGI_FORMAT> get_supported_capture_formats() override {
      return {};
    }

    platf::capture_result_e snapshot(const platf::pull_image_cb_t &, std::shared_ptr<platf::img_t> &, std::chrono::milliseconds, bool) override {
      return platf::capture_result_e::error;
    }

    platf::capture_result_e release_snapshot() override {
      return platf::capture_result_e::ok;
    }

    int complete_img(platf::img_t *, bool) override {
      return 0;
    }
  };

  /** A client's 60 fps stream request of the given size. */
  inline video::config_t stream_request(int width = 1920, int height = 1080) {
    video::config_t config {};
    config.width = width;
    config.height = height;
    config.framerate = 60;
    config.bitrate = 20000;
    config.slicesPerFrame = 1;
    return config;
  }

  /** The first adapter of a new factory. */
  inline platf::dxgi::adapter_t first_adapter() {
    IDXGIFactory1 *factory = nullptr;
    EXPECT_EQ(S_OK, CreateDXGIFactory1(IID_IDXGIFactory1, reinterpret_cast<void **>(&factory)));
    IDXGIAdapter1 *adapter = nullptr;
    EXPECT_EQ(S_OK, factory->EnumAdapters1(0, &adapter));
    factory->Release();
    return platf::dxgi::adapter_t {adapter};
  }

  inline platf::dxgi::device_t make_device(IDXGIAdapter *adapter, platf::dxgi::device_ctx_t *context = nullptr) {
    ID3D11Device *device = nullptr;
    ID3D11DeviceContext *context_p = nullptr;
    EXPECT_EQ(S_OK, D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context_p));
    if (context) {
      context->reset(context_p);
    } else {
      context_p->Release();
    }
    return platf::dxgi::device_t {device};
  }

  /** 32-bit pixels 0xAARRGGBB, row after row. */
  struct picture_t {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    std::uint32_t at(int x, int y) const {
      return pixels[static_cast<std::size_t>(y) * width + x];
    }
  };

  inline picture_t solid(int width, int height, std::uint32_t colour) {
    return {width, height, std::vector<std::uint32_t>(static_cast<std::size_t>(width) * height, colour)};
  }

  /** Eight full-intensity bars: white, yellow, cyan, green, magenta, red, blue, black. */
  inline picture_t colour_bars(int width, int height) {
    const std::uint32_t bars[8] = {0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00, 0xFFFF00FF, 0xFFFF0000, 0xFF0000FF, 0xFF000000};
    picture_t picture {width, height, {}};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        picture.pixels.push_back(bars[x * 8 / width]);
      }
    }
    return picture;
  }

  /**
   * @brief A GPU image as GPU-memory capture completes one: a shareable
   *        BGRA texture on the capture device with its keyed mutex and NT
   *        handle, already written with `picture`.
   */
  inline std::shared_ptr<platf::dxgi::img_d3d_t> make_image(ID3D11Device *capture_device, const picture_t &picture, std::uint32_t image_id, DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM) {
    auto image = std::make_shared<platf::dxgi::img_d3d_t>();
    image->width = picture.width;
    image->height = picture.height;
    image->pixel_pitch = 4;
    image->row_pitch = picture.width * 4;
    image->image_id = image_id;
    image->texture_format = format;
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = static_cast<UINT>(picture.width);
    desc.Height = static_cast<UINT>(picture.height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
    desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
    D3D11_SUBRESOURCE_DATA initial {picture.pixels.data(), static_cast<UINT>(picture.width * 4), 0};
    ID3D11Texture2D *texture = nullptr;
    // Only BGRA pictures carry pixels; other formats start zeroed.
    EXPECT_EQ(S_OK, capture_device->CreateTexture2D(&desc, format == DXGI_FORMAT_B8G8R8A8_UNORM ? &initial : nullptr, &texture));
    image->texture.reset(texture);
    IDXGIKeyedMutex *mutex = nullptr;
    EXPECT_EQ(S_OK, texture->QueryInterface(IID_IDXGIKeyedMutex, reinterpret_cast<void **>(&mutex)));
    image->keyed_mutex.reset(mutex);
    IDXGIResource1 *resource = nullptr;
    EXPECT_EQ(S_OK, texture->QueryInterface(IID_IDXGIResource1, reinterpret_cast<void **>(&resource)));
    EXPECT_EQ(S_OK, resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &image->shared_handle));
    resource->Release();
    image->data = reinterpret_cast<std::uint8_t *>(texture);
    image->never_written = false;
    return image;
  }

  /** A texture's bytes, read back through a staging copy on its own device. */
  inline std::vector<std::uint8_t> read_back(ID3D11Device *device, ID3D11DeviceContext *context, ID3D11Texture2D *texture, UINT &row_pitch) {
    D3D11_TEXTURE2D_DESC desc;
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D *staging = nullptr;
    EXPECT_EQ(S_OK, device->CreateTexture2D(&desc, nullptr, &staging));
    context->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE mapped {};
    EXPECT_EQ(S_OK, context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped));
    row_pitch = mapped.RowPitch;
    auto rows = desc.Format == DXGI_FORMAT_NV12 || desc.Format == DXGI_FORMAT_P010 ? desc.Height * 3 / 2 : desc.Height;
    const auto *bytes = static_cast<const std::uint8_t *>(mapped.pData);
    std::vector<std::uint8_t> copy(bytes, bytes + static_cast<std::size_t>(mapped.RowPitch) * rows);
    context->Unmap(staging, 0);
    staging->Release();
    return copy;
  }
}  // namespace gpu_test
