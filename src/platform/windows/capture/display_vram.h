/**
 * @file src/platform/windows/capture/display_vram.h
 * @brief GPU-memory capture: the shareable image handed from the capture
 *        device to the encoder's device, and the keyed-mutex lock the
 *        capture side writes it under.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include <d3d11.h>
#include <dxgi.h>

#include "src/platform/windows/capture/display.h"

namespace platf::dxgi {
  using keyed_mutex_t = com_ptr<IDXGIKeyedMutex>;
  using render_target_t = com_ptr<ID3D11RenderTargetView>;
  using shader_res_t = com_ptr<ID3D11ShaderResourceView>;

  /**
   * @brief A captured image on the GPU: a texture shared by NT handle with
   *        the encoder's device. Whoever reads or writes the texture holds
   *        its keyed mutex with key 0.
   */
  struct img_d3d_t: platf::img_t {
    ~img_d3d_t() override;

    texture2d_t texture;
    render_target_t render_target;
    keyed_mutex_t keyed_mutex;
    /** NT handle of `texture` for the encoder device; closed with the image. */
    HANDLE shared_handle = nullptr;
    bool is_placeholder = false;
    /** True until the capture first writes the image; such an image is not converted. Cleared by the capture thread, read by encode threads. */
    std::atomic<bool> never_written {true};
    /**
     * Unique within the display's life and renewed with every new texture;
     * the encoder side keys what it opened of the image by it.
     */
    std::uint32_t image_id = 0;
    DXGI_FORMAT texture_format = DXGI_FORMAT_UNKNOWN;
  };

  /**
   * @brief Key 0 of an image's keyed mutex, held from `lock` until the lock
   *        goes. Used on one thread.
   */
  class keyed_mutex_lock_t {
  public:
    explicit keyed_mutex_lock_t(keyed_mutex_t mutex);
    ~keyed_mutex_lock_t();

    keyed_mutex_lock_t(const keyed_mutex_lock_t &) = delete;
    keyed_mutex_lock_t &operator=(const keyed_mutex_lock_t &) = delete;

    /** Takes key 0, waiting without limit; true at once when already held; false after an error line. */
    bool lock();

  private:
    keyed_mutex_t mutex;
    bool locked = false;
  };
}  // namespace platf::dxgi
