/**
 * @file src/platform/windows/capture/display_ddup_vram.cpp
 * @brief GPU-memory capture by desktop duplication: each frame is copied
 *        GPU to GPU into a shared image, and the pointer is drawn with the
 *        cursor shaders. The last image without the pointer is kept, as a
 *        clean image or a frame copy, so pointer moves redeliver it.
 */
#include "src/platform/windows/capture/display_vram_capture.h"

#include <algorithm>
#include <optional>

#include "src/core/host_clock.h"
#include "src/core/logging.h"

namespace platf::dxgi {
  namespace {
    /** How long a frame copy is kept for reuse after the pointer stops being drawn. */
    constexpr auto spare_frame_copy_lifetime = std::chrono::seconds {10};
  }  // namespace

  // Returns non-zero on failure. The short circuit fixes the order: duplication starts once the
  // base class has succeeded, and the cursor comes last because it is given the device, context,
  // HDR state and rotation of this display.
  int display_ddup_vram_t::init(const ::video::config_t &config, const std::string &display_name) {
    if (display_base_t::init(config, display_name) || dup.init(this, config)) {
      return -1;
    }
    return cursor.init(device.get(), device_ctx.get(), config, hdr_active(), rotation);
  }

  capture_result_e display_ddup_vram_t::release_snapshot() {
    return dup.release_frame();
  }

  // Sorts an update into one of two cases: pointer news alone, which redelivers what last_frame
  // holds, or a new desktop picture, which first replaces last_frame. Both end with a pulled or
  // reused image in img_out. A status other than ok returns at once, leaving the timestamp and the
  // spare copy alone.
  capture_result_e display_ddup_vram_t::snapshot(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, std::chrono::milliseconds timeout, bool cursor_visible) {
    DXGI_OUTDUPL_FRAME_INFO frame_info;
    resource_t::pointer resource_p {};
    auto status = dup.next_frame(frame_info, timeout, &resource_p);
    // Takes ownership before the status is looked at, so the early returns below release the
    // resource too. The raw pointer starts out null in case next_frame leaves it alone.
    resource_t resource {resource_p};
    if (status != capture_result_e::ok) {
      return status;
    }

    const auto present_time = frame_info.LastPresentTime.QuadPart;
    const auto mouse_time = frame_info.LastMouseUpdateTime.QuadPart;
    std::optional<std::chrono::steady_clock::time_point> capture_time;
    if (mouse_time != 0) {
      // The later of the two events dates the image: with a present at 500 and a pointer move at
      // 700, the frame is stamped with 700.
      capture_time = frame_time(std::max(present_time, mouse_time));
    } else if (present_time == 0 && frame_info.PointerShapeBufferSize == 0) {
      // Neither the picture, the pointer position nor its shape changed, so there is nothing to
      // deliver. An update with a new shape and both times zero passes this test and goes on with
      // an empty capture_time.
      return capture_result_e::timeout;
    } else if (present_time > 0) {
      capture_time = frame_time(present_time);
    }

    if (frame_info.PointerShapeBufferSize > 0) {
      status = take_pointer_shape(frame_info);
      if (status != capture_result_e::ok) {
        return status;
      }
    }
    // Desktop duplication fills in PointerPosition only when LastMouseUpdateTime is non-zero.
    // Without this test, a plain desktop update would overwrite the stored position and visibility
    // with meaningless values.
    if (mouse_time != 0) {
      move_pointer(frame_info);
    }
    const bool draw_pointer = cursor_visible && cursor.cursor_color_layer.visible;

    // A zero present time means that the desktop picture is unchanged, so the frame's texture is
    // not read. The stored frame serves instead, or a placeholder when no format is known yet or
    // last_frame is empty.
    if (present_time == 0) {
      status = capture_format.load() == DXGI_FORMAT_UNKNOWN || std::holds_alternative<std::monostate>(last_frame) ?
                 deliver_placeholder(pull_image_cb, img_out, draw_pointer) :
                 deliver_last_frame(pull_image_cb, img_out, draw_pointer);
    } else {
      texture2d_t desktop;
      status = check_desktop_texture(resource.get(), desktop);
      if (status == capture_result_e::ok) {
        // Without a pointer, the desktop goes straight into an image that can itself be delivered.
        // With one, it goes into a private texture, since drawing on the sole copy would leave no
        // pointer-free picture for the next move.
        if (!draw_pointer) {
          status = take_clean_image(pull_image_cb, desktop.get());
        } else if (!std::holds_alternative<texture2d_t>(last_frame) && !make_frame_copy()) {
          status = capture_result_e::error;
        } else {
          // last_frame holds a texture here, either from an earlier frame or from make_frame_copy
          // just above, so std::get cannot throw.
          device_ctx->CopyResource(std::get<texture2d_t>(last_frame).get(), desktop.get());
        }
      }
      if (status == capture_result_e::ok) {
        status = deliver_last_frame(pull_image_cb, img_out, draw_pointer);
      }
    }
    if (status != capture_result_e::ok) {
      return status;
    }

    drop_old_spare();
    // A redelivered clean image is the same object as before, so its earlier timestamp is
    // overwritten here.
    img_out->frame_timestamp.store(capture_time);
    return capture_result_e::ok;
  }

  // One shape becomes two images, an alpha-blended one and an inverting one, because a pointer may
  // contain pixels that invert the screen beneath them. Both layers must load, otherwise the
  // snapshot ends in an error.
  capture_result_e display_ddup_vram_t::take_pointer_shape(const DXGI_OUTDUPL_FRAME_INFO &frame_info) {
    std::vector<std::uint8_t> shape(frame_info.PointerShapeBufferSize, 0);
    DXGI_OUTDUPL_POINTER_SHAPE_INFO shape_info {};
    UINT required = 0;
    auto status = dup.dup->GetFramePointerShape(frame_info.PointerShapeBufferSize, shape.data(), &required, &shape_info);
    if (FAILED(status)) {
      log_failure("Failed to get new pointer shape", status);
      return capture_result_e::error;
    }
    auto colour_image = make_cursor_alpha_image(shape, shape_info);
    auto invert_image = make_cursor_xor_image(shape, shape_info);
    if (!cursor.cursor_color_layer.load_image(device.get(), colour_image, shape_info) || !cursor.cursor_invert_layer.load_image(device.get(), invert_image, shape_info)) {
      return capture_result_e::error;
    }
    return capture_result_e::ok;
  }

  void display_ddup_vram_t::move_pointer(const DXGI_OUTDUPL_FRAME_INFO &frame_info) {
    // Both layers draw parts of the same pointer, so they get identical placement. The values
    // persist, which lets later frames without pointer news draw it at the same spot.
    for (auto *layer : {&cursor.cursor_color_layer, &cursor.cursor_invert_layer}) {
      layer->rotation = rotation;
      layer->x = frame_info.PointerPosition.Position.x;
      layer->y = frame_info.PointerPosition.Position.y;
      layer->display_width = width;
      layer->display_height = height;
      layer->visible = frame_info.PointerPosition.Visible != FALSE;
      // Comes after the assignments so that the viewport is updated with the new position and
      // sizes in place.
      layer->update_viewport();
    }
  }

  // Hands the frame's texture to `desktop` and checks that it still fits the sizes and format in
  // use. A mismatch returns reinit, because CopyResource needs equal dimensions and compatible
  // formats.
  capture_result_e display_ddup_vram_t::check_desktop_texture(IDXGIResource *resource, texture2d_t &desktop) {
    ID3D11Texture2D *texture_p = nullptr;
    auto status = resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void **>(&texture_p));
    if (FAILED(status)) {
      log_failure("Couldn't query interface", status);
      return capture_result_e::error;
    }
    desktop.reset(texture_p);
    D3D11_TEXTURE2D_DESC desc;
    desktop->GetDesc(&desc);
    // A rotated output delivers frames as scanned out: compare unrotated sizes.
    if (static_cast<std::int32_t>(desc.Width) != unrotated_width || static_cast<std::int32_t>(desc.Height) != unrotated_height) {
      BOOST_LOG(info) << "Capture size changed [" << width << 'x' << height << " -> " << desc.Width << 'x' << desc.Height << ']';
      return capture_result_e::reinit;
    }
    const auto format = capture_format.load();
    // The first frame settles the format. If it arrives as B8G8R8A8_UNORM, that is stored, and a
    // later R16G16B16A16_FLOAT frame leads to reinit.
    if (format == DXGI_FORMAT_UNKNOWN) {
      capture_format = desc.Format;
      BOOST_LOG(info) << "Capture format [" << dxgi_format_to_string(desc.Format) << ']';
    } else if (desc.Format != format) {
      BOOST_LOG(info) << "Capture format changed [" << dxgi_format_to_string(format) << " -> " << dxgi_format_to_string(desc.Format) << ']';
      return capture_result_e::reinit;
    }
    return capture_result_e::ok;
  }

  capture_result_e display_ddup_vram_t::deliver_placeholder(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, bool draw_pointer) {
    if (!pull_image_cb(img_out)) {
      return capture_result_e::interrupted;
    }
    // Examined before lock_for_write, so that the answer describes the image as the callback
    // handed it over.
    const auto &candidate = static_cast<img_d3d_t &>(*img_out);
    // An image that held a frame must not show it behind the placeholder's pointer.
    const bool held_a_frame = candidate.texture && !candidate.never_written;
    auto write = lock_for_write(img_out, true);
    if (!write) {
      return capture_result_e::error;
    }
    if (held_a_frame) {
      const float transparent_black[4] = {0, 0, 0, 0};
      device_ctx->ClearRenderTargetView(write->image->render_target.get(), transparent_black);
    }
    if (draw_pointer) {
      draw_cursor(cursor, device_ctx.get(), write->image->render_target.get());
    }
    return capture_result_e::ok;
  }

  capture_result_e display_ddup_vram_t::take_clean_image(const pull_image_cb_t &pull_image_cb, ID3D11Texture2D *source) {
    // Gives up the reference to the previous image before asking for another. If pulling or
    // locking then fails, last_frame stays empty, and the next update without a present gets a
    // placeholder instead of a stale picture.
    last_frame = std::monostate {};
    std::shared_ptr<platf::img_t> img;
    if (!pull_image_cb(img)) {
      return capture_result_e::interrupted;
    }
    auto write = lock_for_write(img, false);
    if (!write) {
      return capture_result_e::error;
    }
    device_ctx->CopyResource(write->image->texture.get(), source);
    // Shares ownership of the image, so the same object can be delivered again without a GPU copy.
    last_frame = write->image;
    return capture_result_e::ok;
  }

  // Keeps a pointer-free picture in last_frame whichever way it delivers. A clean image is handed
  // out as it is when no pointer is wanted; otherwise it is first turned into a frame copy, and
  // the output is a fresh image filled from that copy.
  capture_result_e display_ddup_vram_t::deliver_last_frame(const pull_image_cb_t &pull_image_cb, std::shared_ptr<platf::img_t> &img_out, bool draw_pointer) {
    if (auto *clean = std::get_if<std::shared_ptr<img_d3d_t>>(&last_frame)) {
      if (!draw_pointer) {
        img_out = *clean;
        return capture_result_e::ok;
      }
      // The pointer goes on a fresh image: keep the clean one as a frame copy first.
      auto read = lock_for_write(*clean, false);
      if (!read) {
        return capture_result_e::error;
      }
      // This destroys the pointer that `clean` refers to, so `clean` must not be used from here
      // on. The copy below reaches the image through `read` instead.
      last_frame = std::monostate {};
      if (!make_frame_copy()) {
        return capture_result_e::error;
      }
      device_ctx->CopyResource(std::get<texture2d_t>(last_frame).get(), read->image->texture.get());
    }

    auto *frame_copy = std::get_if<texture2d_t>(&last_frame);
    if (!frame_copy) {
      BOOST_LOG(error) << "Logical error at " << __FILE__ << ':' << __LINE__;
      return capture_result_e::error;
    }
    if (!pull_image_cb(img_out)) {
      return capture_result_e::interrupted;
    }
    auto write = lock_for_write(img_out, false);
    if (!write) {
      return capture_result_e::error;
    }
    device_ctx->CopyResource(write->image->texture.get(), frame_copy->get());
    // The pointer is drawn on the delivered image while the frame copy stays untouched. Three
    // pointer moves in a row therefore give three images filled from the same copy, with no trail
    // of old pointers.
    if (draw_pointer) {
      draw_cursor(cursor, device_ctx.get(), write->image->render_target.get());
      return capture_result_e::ok;
    }
    // With no pointer drawn, the image just filled is clean and can take over as last_frame. The
    // texture must be moved out first, because frame_copy points into last_frame and the
    // assignment below would destroy it.
    spare_frame_copy = std::move(*frame_copy);
    spare_frame_copy_since = host_clock::now();
    last_frame = write->image;
    return capture_result_e::ok;
  }

  // Puts a texture into last_frame, preferring the spare over a new allocation. Its contents are
  // undefined or outdated until the caller copies a picture into it.
  bool display_ddup_vram_t::make_frame_copy() {
    if (spare_frame_copy) {
      last_frame = std::move(spare_frame_copy);
      return true;
    }
    // Size and format match the desktop frames, as CopyResource requires. There are no bind flags,
    // since the texture serves purely as a source and target of copies.
    D3D11_TEXTURE2D_DESC desc {};
    desc.Width = static_cast<UINT>(unrotated_width);
    desc.Height = static_cast<UINT>(unrotated_height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = capture_format.load();
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    ID3D11Texture2D *texture_p = nullptr;
    auto status = device->CreateTexture2D(&desc, nullptr, &texture_p);
    if (FAILED(status)) {
      log_failure("Failed to create frame copy texture", status);
      return false;
    }
    last_frame = texture2d_t {texture_p};
    return true;
  }

  // Runs after a successful delivery, not on a timer. A spare set aside at second 100 survives a
  // delivery at second 110 and goes at the first one after that, so a pointer that flickers on and
  // off does not cause repeated allocations.
  void display_ddup_vram_t::drop_old_spare() {
    if (spare_frame_copy && host_clock::now() - spare_frame_copy_since > spare_frame_copy_lifetime) {
      spare_frame_copy.reset();
    }
  }
}  // namespace platf::dxgi
