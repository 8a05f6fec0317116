/**
 * @file src/platform/windows/capture/display_ram.cpp
 * @brief System-memory capture: desktop-duplication frames copied through a
 *        staging texture into images, with the pointer blended on the CPU.
 */
#include "src/platform/windows/capture/display.h"

#include <cstring>

#include "src/core/host_clock.h"
#include "src/core/logging.h"
#include "src/core/util.h"

namespace platf::dxgi {
  namespace {
    // Four 16-bit channels take 8 bytes. Anything else counts as 4, including DXGI_FORMAT_UNKNOWN,
    // which lets a blank image be sized before the first frame.
    std::int32_t pixel_pitch_of(DXGI_FORMAT format) {
      return format == DXGI_FORMAT_R16G16B16A16_FLOAT ? 8 : 4;
    }

    /** (Re)allocates the image's buffer for its row pitch and `height` rows. */
    void allocate_buffer(img_t &img, std::int32_t height) {
      // Deleting null is harmless, so this also serves an image without a buffer. The old pixels
      // are not carried over. Widening to size_t before multiplying keeps the product out of
      // 32-bit arithmetic; a pitch of 7680 and 1080 rows give 8294400 bytes.
      delete[] img.data;
      img.data = new std::uint8_t[static_cast<std::size_t>(img.row_pitch) * height];
    }
  }  // namespace

  // Moves a performance-counter value onto host_clock by measuring its age and subtracting that
  // from now: a counter taken 3 ms ago becomes now minus 3 ms. Zero means that no time was
  // reported and gives an empty result.
  std::optional<std::chrono::steady_clock::time_point> frame_time(LONGLONG performance_counter) {
    if (performance_counter == 0) {
      return std::nullopt;
    }
    return host_clock::now() - std::chrono::nanoseconds {perf_counter_delta_ns(perf_counter(), performance_counter)};
  }

  img_t::~img_t() {
    // Matches the new[] in allocate_buffer; the image is the owner of its pixels.
    delete[] data;
  }

  // Sets the size but allocates no pixels, because the row pitch is not known yet. complete_img
  // does that later.
  std::shared_ptr<platf::img_t> display_ram_t::new_img() {
    auto img = std::make_shared<img_t>();
    // Images take the output's size as scanned out, before any rotation.
    img->width = unrotated_width;
    img->height = unrotated_height;
    return img;
  }

  int display_ram_t::blank_img(platf::img_t *img) {
    if (complete_img(img, true)) {
      return -1;
    }
    // The length equals the size that complete_img gives the buffer, so the padding at the row
    // ends is cleared too.
    std::memset(img->data, 0, static_cast<std::size_t>(img->row_pitch) * unrotated_height);
    return 0;
  }

  std::unique_ptr<avcodec_encode_device_t> display_ram_t::create_avcodec_device(pixel_format_e pix_fmt) {
    (void) pix_fmt;
    return std::make_unique<avcodec_encode_device_t>();
  }

  std::vector<DXGI_FORMAT> display_ram_t::get_supported_capture_formats() {
    return {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_B8G8R8X8_UNORM};
  }

  // Brings an image's pitches and buffer into line with the capture. A dummy image may be
  // completed before any frame has arrived, so it works without a known format. A real one follows
  // the pitch of the mapped staging texture and must be completed after Map has filled img_info.
  int display_ram_t::complete_img(platf::img_t *img_base, bool dummy) {
    auto &img = static_cast<img_t &>(*img_base);
    auto format = capture_format.load();
    if (dummy) {
      img.pixel_pitch = pixel_pitch_of(format);
      // An existing pitch is kept, since the buffer was allocated for it. A new image gets tightly
      // packed rows: 1920 pixels of 4 bytes make 7680.
      if (img.row_pitch == 0) {
        img.row_pitch = img.pixel_pitch * unrotated_width;
      }
    }
    else {
      if (format == DXGI_FORMAT_UNKNOWN) {
        BOOST_LOG(error) << "display_ram_t::complete_img() called with unknown capture format!";
        return -1;
      }
      img.pixel_pitch = pixel_pitch_of(format);
      // Drivers may pad rows, so the mapped pitch can exceed the pixel bytes. A width of 1366
      // needs 5464 bytes, and if the driver reports 5504, a buffer sized for 5464 is replaced. The
      // early return skips the null test below, as the buffer is new.
      if (static_cast<std::int32_t>(img_info.RowPitch) != img.row_pitch) {
        img.row_pitch = static_cast<std::int32_t>(img_info.RowPitch);
        allocate_buffer(img, unrotated_height);
        return 0;
      }
    }
    if (!img.data) {
      allocate_buffer(img, unrotated_height);
    }
    return 0;
  }

  int display_ddup_ram_t::init(const ::video::config_t &config, const std::string &display_name) {
    if (display_base_t::init(config, display_name) || dup.init(this, config)) {
      return -1;
    }
    return 0;
  }

  // Updates the stored pointer and staging texture from whatever changed, then builds a complete
  // image from both. A pointer move alone therefore still gives a full picture, copied again from
  // the staging texture.
  capture_result_e display_ddup_ram_t::snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) {
    DXGI_OUTDUPL_FRAME_INFO frame_info;
    resource_t::pointer res_p {};
    auto status = dup.next_frame(frame_info, timeout, &res_p);
    resource_t resource {res_p};
    if (status != capture_result_e::ok) {
      return status;
    }

    auto mouse_event = frame_info.LastMouseUpdateTime.QuadPart != 0 || frame_info.PointerShapeBufferSize != 0;
    auto picture_changed = frame_info.AccumulatedFrames != 0 || frame_info.LastPresentTime.QuadPart != 0;
    // Stays zero when no time was reported, for instance for a shape change alone, and frame_time
    // then gives an empty timestamp. With a pointer event at 700 and a present at 650, it becomes
    // 700.
    LONGLONG time_source = 0;
    if (mouse_event) {
      time_source = std::max(frame_info.LastMouseUpdateTime.QuadPart, frame_info.LastPresentTime.QuadPart);
    }
    else if (!picture_changed) {
      return capture_result_e::timeout;
    }
    else if (frame_info.LastPresentTime.QuadPart > 0) {
      time_source = frame_info.LastPresentTime.QuadPart;
    }
    auto capture_time = frame_time(time_source);

    if (frame_info.PointerShapeBufferSize > 0) {
      // The shape is kept in `cursor` between calls, because duplication sends it only when it
      // changes.
      cursor.shape_buffer.resize(frame_info.PointerShapeBufferSize);
      UINT required;
      auto shape_status = dup.dup->GetFramePointerShape(frame_info.PointerShapeBufferSize, cursor.shape_buffer.data(), &required, &cursor.shape_info);
      if (FAILED(shape_status)) {
        BOOST_LOG(error) << "Failed to get new pointer shape [" << util::hex(shape_status) << ']';
        return capture_result_e::error;
      }
    }
    // The position fields are valid only with a non-zero update time. Otherwise the stored
    // position and visibility remain in force.
    if (frame_info.LastMouseUpdateTime.QuadPart) {
      cursor.x = frame_info.PointerPosition.Position.x;
      cursor.y = frame_info.PointerPosition.Position.y;
      cursor.visible = frame_info.PointerPosition.Visible;
    }

    if (picture_changed) {
      // Has to run before the format test below, since the first desktop frame is what sets
      // capture_format.
      status = take_desktop_frame(resource.get());
      if (status != capture_result_e::ok) {
        return status;
      }
    }

    if (!pull_image_cb(img_out)) {
      return capture_result_e::interrupted;
    }
    if (capture_format.load() != DXGI_FORMAT_UNKNOWN) {
      status = fill_image(*img_out);
      if (status != capture_result_e::ok) {
        return status;
      }
    }
    else {
      BOOST_LOG(debug) << "Capture format is still unknown. Encoding a blank image";
      if (blank_img(img_out.get())) {
        return capture_result_e::error;
      }
    }
    // Blending goes into the delivered image and not into the staging texture, so the next image
    // starts from a picture without the pointer.
    if (cursor_visible && cursor.visible) {
      blend_cursor(cursor, *img_out);
    }
    img_out->frame_timestamp.store(capture_time);
    return capture_result_e::ok;
  }

  capture_result_e display_ddup_ram_t::take_desktop_frame(IDXGIResource *resource) {
    ID3D11Texture2D *frame_p;
    auto query_status = resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void **>(&frame_p));
    if (FAILED(query_status)) {
      BOOST_LOG(error) << "Couldn't query interface [" << util::hex(query_status) << ']';
      return capture_result_e::error;
    }
    texture2d_t frame {frame_p};
    D3D11_TEXTURE2D_DESC desc;
    frame->GetDesc(&desc);

    // The staging texture is created at the first frame, which also records the format. The shape
    // check must follow: on that first frame it passes the format test by construction, yet still
    // compares the size.
    auto status = texture ? capture_result_e::ok : create_staging_texture(desc);
    if (status != capture_result_e::ok) {
      return status;
    }
    status = check_frame_shape(desc);
    if (status != capture_result_e::ok) {
      return status;
    }
    // Needs equal sizes and compatible formats, which the check above has established. The copy
    // runs on the GPU, and the CPU sees the result through Map in fill_image.
    device_ctx->CopyResource(texture.get(), frame.get());
    return capture_result_e::ok;
  }

  // Expects the staging texture to exist. Map without a no-wait flag blocks until the GPU has
  // finished the pending copy, so the pixels read are those of the latest frame.
  capture_result_e display_ram_t::fill_image(platf::img_t &img) {
    auto status = device_ctx->Map(texture.get(), 0, D3D11_MAP_READ, 0, &img_info);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to map texture [" << util::hex(status) << ']';
      return capture_result_e::error;
    }
    // Called while the texture is mapped because it takes the row pitch from img_info. The failure
    // path has to unmap as well, or later copies into the texture would hit a mapped resource.
    if (complete_img(&img, false)) {
      device_ctx->Unmap(texture.get(), 0);
      img_info.pData = nullptr;
      return capture_result_e::error;
    }
    // One block copy is enough because complete_img has made the image's pitch equal to the mapped
    // pitch, padding included.
    std::memcpy(img.data, img_info.pData, static_cast<std::size_t>(unrotated_height) * img_info.RowPitch);
    device_ctx->Unmap(texture.get(), 0);
    // The mapped address is invalid after Unmap, so it is cleared.
    img_info.pData = nullptr;
    return capture_result_e::ok;
  }

  capture_result_e display_ram_t::create_staging_texture(const D3D11_TEXTURE2D_DESC &frame_desc) {
    capture_format = frame_desc.Format;
    BOOST_LOG(info) << "Capture format [" << dxgi_format_to_string(frame_desc.Format) << ']';
    D3D11_TEXTURE2D_DESC staging {};
    staging.Width = static_cast<UINT>(unrotated_width);
    staging.Height = static_cast<UINT>(unrotated_height);
    staging.MipLevels = 1;
    staging.ArraySize = 1;
    staging.Format = frame_desc.Format;
    staging.SampleDesc.Count = 1;
    // Staging usage with read access is what allows Map to read the texture. Such a texture cannot
    // be bound to the pipeline, so it serves for copying alone.
    staging.Usage = D3D11_USAGE_STAGING;
    staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ID3D11Texture2D *texture_p;
    auto status = device->CreateTexture2D(&staging, nullptr, &texture_p);
    if (FAILED(status)) {
      BOOST_LOG(error) << "Failed to create staging texture [" << util::hex(status) << ']';
      return capture_result_e::error;
    }
    texture.reset(texture_p);
    return capture_result_e::ok;
  }

  capture_result_e display_ram_t::check_frame_shape(const D3D11_TEXTURE2D_DESC &frame_desc) {
    // A rotated output delivers frames as scanned out: compare unrotated sizes.
    if (static_cast<std::int32_t>(frame_desc.Width) != unrotated_width || static_cast<std::int32_t>(frame_desc.Height) != unrotated_height) {
      BOOST_LOG(info) << "Capture size changed [" << unrotated_width << 'x' << unrotated_height << " -> " << frame_desc.Width << 'x' << frame_desc.Height << ']';
      return capture_result_e::reinit;
    }
    // A changed format could alter the bytes per pixel, for example from 4 to 8, and would no
    // longer fit the staging texture. Capture is therefore set up again instead of being adapted
    // here.
    if (frame_desc.Format != capture_format.load()) {
      BOOST_LOG(info) << "Capture format changed [" << dxgi_format_to_string(capture_format.load()) << " -> " << dxgi_format_to_string(frame_desc.Format) << ']';
      return capture_result_e::reinit;
    }
    return capture_result_e::ok;
  }

  capture_result_e display_ddup_ram_t::release_snapshot() {
    return dup.release_frame();
  }
}  // namespace platf::dxgi
