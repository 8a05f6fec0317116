/**
 * @file src/platform/windows/capture/display_vram_capture.cpp
 * @brief The common part of the GPU-memory displays: shareable images, the
 *        write lock, the encode devices and the codec gate.
 */
#include "src/platform/windows/capture/display_vram_capture.h"

#include <dxgi1_2.h>
#include <handleapi.h>

#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/windows/capture/encode_device.h"

namespace platf::dxgi {
  namespace {
    /** Drops the image's GPU objects; its texture stays for the caller to decide on. */
    void release_gpu_objects(img_d3d_t &img) {
      img.render_target.reset();
      img.keyed_mutex.reset();
      img.data = nullptr;
      // Nulling the handle after closing it lets this run again on the same image, and keeps the
      // image's destructor from closing it a second time.
      if (img.shared_handle) {
        CloseHandle(img.shared_handle);
        img.shared_handle = nullptr;
      }
    }

    /** Creates the texture, view, mutex and handle of an image whose fields are set; false after an error line. */
    bool create_gpu_objects(ID3D11Device *device, img_d3d_t &img) {
      // On failure the objects made so far stay in the image; complete_img then drops them all, so
      // the early returns here do no clean-up.
      D3D11_TEXTURE2D_DESC desc {};
      desc.Width = static_cast<UINT>(img.width);
      desc.Height = static_cast<UINT>(img.height);
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = img.texture_format;
      desc.SampleDesc.Count = 1;
      desc.Usage = D3D11_USAGE_DEFAULT;
      // The capture side draws into the texture through the render target view, while the
      // shader-resource flag lets a shader sample it.
      desc.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
      // The NT-handle flag is what allows CreateSharedHandle below, and the keyed-mutex flag is
      // what makes the IDXGIKeyedMutex query succeed.
      desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
      ID3D11Texture2D *texture_p = nullptr;
      auto status = device->CreateTexture2D(&desc, nullptr, &texture_p);
      if (FAILED(status)) {
        log_failure("Failed to create img buf texture", status);
        return false;
      }
      img.texture.reset(texture_p);

      ID3D11RenderTargetView *view_p = nullptr;
      status = device->CreateRenderTargetView(img.texture.get(), nullptr, &view_p);
      if (FAILED(status)) {
        log_failure("Failed to create render target view", status);
        return false;
      }
      img.render_target.reset(view_p);

      IDXGIKeyedMutex *mutex_p = nullptr;
      status = img.texture->QueryInterface(IID_IDXGIKeyedMutex, reinterpret_cast<void **>(&mutex_p));
      if (FAILED(status)) {
        log_failure("Failed to query IDXGIKeyedMutex", status);
        return false;
      }
      img.keyed_mutex.reset(mutex_p);

      IDXGIResource1 *resource_p = nullptr;
      status = img.texture->QueryInterface(IID_IDXGIResource1, reinterpret_cast<void **>(&resource_p));
      if (FAILED(status)) {
        log_failure("Failed to query IDXGIResource1", status);
        return false;
      }
      // Owns the queried interface from here on, so it is released on both the failing and the
      // successful return.
      com_ptr<IDXGIResource1> resource {resource_p};
      status = resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &img.shared_handle);
      if (FAILED(status)) {
        // Ensures that the clean-up after a failure finds null and does not close a handle that
        // was never created.
        img.shared_handle = nullptr;
        log_failure("Failed to create shared texture handle", status);
        return false;
      }
      // Holds the texture's address without a reference of its own, not pixels the CPU could read;
      // it must be cleared whenever the texture goes.
      img.data = reinterpret_cast<std::uint8_t *>(img.texture.get());
      return true;
    }
  }  // namespace

  void log_failure(const char *what, HRESULT status) {
    BOOST_LOG(error) << what << " [" << util::hex(static_cast<std::uint32_t>(status)) << ']';
  }

  keyed_mutex_t another_reference(const keyed_mutex_t &mutex) {
    // The new wrapper releases the mutex when it goes, so the count is raised first; otherwise two
    // owners would give back one reference. The mutex must not be null.
    mutex->AddRef();
    return keyed_mutex_t {mutex.get()};
  }

  // The image must already be completed, since its mutex is used here. The parameter has been
  // moved from by the time the lock is built, hence this->image. Members go in reverse order, so
  // the key is released before the image reference is dropped.
  image_write_t::image_write_t(std::shared_ptr<img_d3d_t> image):
      image {std::move(image)},
      lock {another_reference(this->image->keyed_mutex)} {
  }

  // Makes only the description, with no texture yet; complete_img creates the GPU objects later,
  // at these unrotated dimensions.
  std::shared_ptr<platf::img_t> display_vram_t::new_img() {
    auto img = std::make_shared<img_d3d_t>();
    img->width = unrotated_width;
    img->height = unrotated_height;
    img->image_id = image_id_counter++;
    return img;
  }

  int display_vram_t::blank_img(platf::img_t *img) {
    return complete_img(img, true);
  }

  std::vector<DXGI_FORMAT> display_vram_t::get_supported_capture_formats() {
    // complete_img counts 8 bytes a pixel for the float format and 4 for the other three, so a
    // format of another size needs a change there too.
    return {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8X8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM};
  }

  int display_vram_t::complete_img(platf::img_t *img_base, bool dummy) {
    auto &img = static_cast<img_d3d_t &>(*img_base);
    // Read once, so that the texture format and the pitches below agree even if the atomic changes
    // meanwhile.
    const auto format = capture_format.load();
    // Only the kind is compared, not the format: an existing texture is kept even when
    // capture_format has since changed.
    if (img.texture && img.is_placeholder == dummy) {
      return 0;
    }
    if (!dummy && format == DXGI_FORMAT_UNKNOWN) {
      BOOST_LOG(error) << "display_vram_t::complete_img() called with unknown capture format!";
      return -1;
    }
    img.texture.reset();
    release_gpu_objects(img);

    img.texture_format = format == DXGI_FORMAT_UNKNOWN ? DXGI_FORMAT_B8G8R8A8_UNORM : format;
    // For a width of 1920 the row pitch is 1920 * 8 = 15360 bytes in the float format and 1920 * 4
    // = 7680 in the others.
    img.pixel_pitch = format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 8 : 4;
    img.row_pitch = img.width * img.pixel_pitch;
    img.is_placeholder = dummy;
    if (!create_gpu_objects(device.get(), img)) {
      // Without a texture the early return above cannot match, so the next call tries the whole
      // creation again.
      img.texture.reset();
      release_gpu_objects(img);
      return -1;
    }
    // The encoder side keeps what it opened of an image by its id: a new
    // texture under the old id would keep being read as the old one.
    img.image_id = image_id_counter++;
    return 0;
  }

  std::unique_ptr<image_write_t> display_vram_t::lock_for_write(const std::shared_ptr<platf::img_t> &img, bool dummy) {
    if (complete_img(img.get(), dummy)) {
      return nullptr;
    }
    // Built only after complete_img, which may have replaced the keyed mutex; a lock on the old
    // one would not guard the new texture.
    auto write = std::make_unique<image_write_t>(std::static_pointer_cast<img_d3d_t>(img));
    if (!write->lock.lock()) {
      BOOST_LOG(error) << "Failed to lock capture texture";
      return nullptr;
    }
    write->image->never_written = false;
    return write;
  }

  std::unique_ptr<avcodec_encode_device_t> display_vram_t::create_avcodec_device(pixel_format_e pix_fmt) {
    // shared_from_this requires that the display is already owned by a shared_ptr; otherwise it
    // throws std::bad_weak_ptr.
    return make_d3d_avcodec_encode_device(shared_from_this(), adapter.get(), pix_fmt);
  }

  std::unique_ptr<nvenc_encode_device_t> display_vram_t::create_nvenc_device(pixel_format_e pix_fmt) {
    return make_d3d_nvenc_encode_device(shared_from_this(), adapter.get(), pix_fmt);
  }

  bool display_vram_t::supports_codec(std::string_view name, const ::video::config_t &config) {
    return adapter_supports_codec(adapter.get(), name, config);
  }
}  // namespace platf::dxgi
