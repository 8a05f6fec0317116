/**
 * @file tests/platform/windows/gpu/cursor_test.cpp
 * @brief Drawing the pointer on the GPU, compared with the CPU blend of the
 *        same shape into the same picture, and the cursor layers' viewports.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "src/platform/windows/capture/gpu_cursor.h"
#include "tests/platform/windows/gpu/gpu_world.h"
#include "tests/support/log_capture.h"
#include "winsim/d3d11.h"

namespace {
  using gpu_test::picture_t;

  // The tests use this as both width and height. It is also the largest size the gradient in
  // desktop() allows: at x = 32 the red term x * 8 would reach 256 and carry into the alpha byte.
  constexpr int desktop_size = 32;

  /** A desktop with every channel varying, so that blending mistakes show. */
  picture_t desktop() {
    picture_t picture {desktop_size, desktop_size, {}};
    for (int y = 0; y < desktop_size; ++y) {
      for (int x = 0; x < desktop_size; ++x) {
        // The last pixel, x = y = 31, has red and green 248 and blue 107, so no channel overflows
        // its byte or goes negative. Pixel (5, 7), for example, is 0xFF2838B9.
        picture.pixels.push_back(0xFF000000u | static_cast<std::uint32_t>(x * 8) << 16 | static_cast<std::uint32_t>(y * 8) << 8 | static_cast<std::uint32_t>(200 - x * 3));
      }
    }
    return picture;
  }

  // Keeps the raw shape bytes with the description needed to read them; the image makers take the
  // two as separate arguments, so a mismatched pair would be read with the wrong pitch or type.
  struct shape_t {
    std::vector<std::uint8_t> bytes;
    DXGI_OUTDUPL_POINTER_SHAPE_INFO info {};
  };

  // Writes the lowest byte first, so 0xAARRGGBB lands in memory as B, G, R, A: 0x80FF4000 becomes
  // 00 40 FF 80. This is the byte order of a BGRA texture.
  void append_pixel(std::vector<std::uint8_t> &bytes, std::uint32_t pixel) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<std::uint8_t>(pixel >> shift));
    }
  }

  /** 16 × 16 monochrome: the four AND/XOR pairs in bands of four columns. */
  shape_t monochrome_shape() {
    shape_t shape;
    // The height is 32 for a 16-row cursor because a monochrome shape stacks its AND mask on top
    // of its XOR mask. The pitch of 2 bytes holds 16 one-bit pixels.
    shape.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME, 16, 32, 2, {0, 0}};
    // Columns 0-3: AND 0 XOR 0 (black); 4-7: AND 0 XOR 1 (white); 8-11: AND 1 XOR 0 (keep); 12-15: AND 1 XOR 1 (invert).
    for (int row = 0; row < 16; ++row) {
      // AND mask rows, which must come first: the highest bit is the leftmost pixel, so columns
      // 0-7 are 0 and columns 8-15 are 1.
      shape.bytes.insert(shape.bytes.end(), {0x00, 0xFF});
    }
    for (int row = 0; row < 16; ++row) {
      // XOR mask rows: 0x0F sets the right half of each byte, columns 4-7 and 12-15, which
      // together with the AND rows gives all four combinations.
      shape.bytes.insert(shape.bytes.end(), {0x0F, 0x0F});
    }
    return shape;
  }

  /** 8 × 8 colour: opaque colours and fully transparent (all-zero) pixels in a checkerboard. */
  shape_t colour_shape() {
    shape_t shape;
    shape.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 8, 8, 32, {0, 0}};
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        // The conditional covers the whole OR expression, so pixels with an even x + y, the top
        // left one included, are zero in every byte, alpha too. The largest colour term is 7 * 30
        // = 210, which stays within its byte.
        append_pixel(shape.bytes, (x + y) % 2 ? 0xFF000000u | static_cast<std::uint32_t>(x * 30) << 16 | static_cast<std::uint32_t>(y * 30) : 0u);
      }
    }
    return shape;
  }

  /** 8 × 8 masked colour: opaque colours (mask 0), and white or black (mask 0xFF) that invert or keep. */
  shape_t masked_shape() {
    shape_t shape;
    shape.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 8, 8, 32, {0, 0}};
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        // The top byte is 0, so the pixel replaces what is below it. Only x up to 3 keeps this
        // value; there blue is 0x30 + 60 = 0x6C, so the sum never carries into green.
        std::uint32_t pixel = 0x00102030u + static_cast<std::uint32_t>(x * 20);
        if (x >= 4) {
          // With mask 0xFF the colour is XORed with the desktop: white on odd rows inverts it,
          // black on even rows leaves it as it was.
          pixel = y % 2 ? 0xFFFFFFFFu : 0xFF000000u;
        }
        append_pixel(shape.bytes, pixel);
      }
    }
    return shape;
  }

  class gpu_cursor: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      ASSERT_EQ(0, platf::dxgi::init());
      adapter = gpu_test::first_adapter();
      // The device is made on this explicit adapter, so the adapter has to be fetched first. The
      // immediate context comes back through the second argument.
      device = gpu_test::make_device(adapter.get(), &context);
    }

    void TearDown() override {
      winsim::reset_all();
    }

    /** Loads both layers from `shape` at (x, y) on a desktop-sized display. */
    void load(platf::dxgi::cursor_drawing_t &cursor, const shape_t &shape, int x, int y) {
      // Both layers get the same placement, because they are two parts of one cursor and must
      // cover the same desktop pixels.
      for (auto *layer : {&cursor.cursor_color_layer, &cursor.cursor_invert_layer}) {
        layer->x = x;
        layer->y = y;
        layer->display_width = desktop_size;
        layer->display_height = desktop_size;
        layer->rotation = DXGI_MODE_ROTATION_IDENTITY;
      }
      // The alpha image feeds the colour layer and the XOR image the invert layer. A failed ASSERT
      // here leaves only load(): the failure is recorded, but the calling draw_on_gpu continues.
      ASSERT_TRUE(cursor.cursor_color_layer.load_image(device.get(), platf::dxgi::make_cursor_alpha_image(shape.bytes, shape.info), shape.info));
      ASSERT_TRUE(cursor.cursor_invert_layer.load_image(device.get(), platf::dxgi::make_cursor_xor_image(shape.bytes, shape.info), shape.info));
    }

    /** The desktop picture with the cursor drawn on the GPU, read back as 0xAARRGGBB pixels. */
    std::vector<std::uint32_t> draw_on_gpu(const shape_t &shape, int x, int y, const ::video::config_t &config = {}, bool hdr = false) {
      platf::dxgi::cursor_drawing_t cursor;
      // This helper returns a value, so it has to use EXPECT; the ASSERT macros only compile in
      // functions returning void.
      EXPECT_EQ(0, cursor.init(device.get(), context.get(), config, hdr, DXGI_MODE_ROTATION_IDENTITY));
      load(cursor, shape, x, y);
      // Each call draws onto a new copy of the desktop, so results never build on an earlier
      // drawing.
      auto image = gpu_test::make_image(device.get(), desktop(), 1);
      ID3D11RenderTargetView *target = nullptr;
      EXPECT_EQ(S_OK, device->CreateRenderTargetView(image->texture.get(), nullptr, &target));
      platf::dxgi::draw_cursor(cursor, context.get(), target);
      // Creating the view returned a reference that no smart pointer holds, so it is dropped by
      // hand once the drawing is done.
      target->Release();
      UINT pitch = 0;
      auto bytes = gpu_test::read_back(device.get(), context.get(), image->texture.get(), pitch);
      std::vector<std::uint32_t> pixels(desktop_size * desktop_size);
      for (int row = 0; row < desktop_size; ++row) {
        // A mapped texture may pad its rows, so the pitch can exceed the 128 bytes of 32 pixels.
        // Copying row by row drops the padding and makes the result comparable with a picture's
        // pixels.
        std::memcpy(pixels.data() + row * desktop_size, bytes.data() + row * pitch, desktop_size * 4);
      }
      return pixels;
    }

    /** The desktop picture with the cursor drawn by the CPU blend of system-memory capture. */
    static std::vector<std::uint32_t> draw_on_cpu(const shape_t &shape, int x, int y) {
      auto picture = desktop();
      platf::img_t img;
      // The image borrows the picture's storage, so the blend changes picture.pixels in place and
      // the picture must stay alive until it has been returned.
      img.data = reinterpret_cast<std::uint8_t *>(picture.pixels.data());
      img.width = desktop_size;
      img.height = desktop_size;
      img.pixel_pitch = 4;
      img.row_pitch = desktop_size * 4;
      platf::dxgi::cursor_image_t cursor;
      cursor.shape_buffer = shape.bytes;
      cursor.shape_info = shape.info;
      cursor.x = x;
      cursor.y = y;
      cursor.visible = true;
      platf::dxgi::blend_cursor(cursor, img);
      return picture.pixels;
    }

    platf::dxgi::adapter_t adapter;
    platf::dxgi::device_t device;
    platf::dxgi::device_ctx_t context;
  };

  TEST_F(gpu_cursor, gpu_and_cpu_draw_the_same_colours) {
    const std::pair<const char *, shape_t> shapes[] = {
      {"monochrome", monochrome_shape()},
      {"colour, alpha 255 or all zero", colour_shape()},
      {"masked colour, opaque or inverting with white or black", masked_shape()},
    };
    for (const auto &[name, shape] : shapes) {
      SCOPED_TRACE(name);
      // At (5, 7) even the 16 × 16 shape ends at column 21 and row 23, so nothing is clipped at
      // the desktop's edge.
      auto gpu = draw_on_gpu(shape, 5, 7);
      auto cpu = draw_on_cpu(shape, 5, 7);
      int different = 0;
      for (std::size_t index = 0; index < gpu.size(); ++index) {
        // Counts differing pixels by colour alone. The alpha byte is masked out because the GPU
        // drawing changes it, as the partial alpha test checks.
        different += (gpu[index] & 0x00FFFFFF) != (cpu[index] & 0x00FFFFFF);
      }
      EXPECT_EQ(0, different);
      // Without this, two paths that both drew nothing would agree and the test would pass.
      EXPECT_NE(desktop().pixels, cpu);
    }
  }

  TEST_F(gpu_cursor, partial_alpha_follows_the_blend_formula_and_writes_alpha_zero) {
    shape_t shape;
    shape.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 2, 1, 8, {0, 0}};
    append_pixel(shape.bytes, 0x80FF4000);
    append_pixel(shape.bytes, 0x40FFFFFF);
    auto gpu = draw_on_gpu(shape, 3, 2);
    const auto background = desktop();
    for (int column = 0; column < 2; ++column) {
      SCOPED_TRACE(column);
      const std::uint32_t source = column == 0 ? 0x80FF4000 : 0x40FFFFFF;
      const double alpha = (source >> 24) / 255.0;
      const auto target = background.at(3 + column, 2);
      const auto drawn = gpu[2 * desktop_size + 3 + column];
      for (int shift = 0; shift < 24; shift += 8) {
        // For column 0, alpha is 128 / 255, about 0.502, and the desktop's red is 24, so red is
        // expected at 255 * 0.502 + 24 * 0.498, about 140. The tolerance of 1 allows for rounding
        // to whole bytes.
        const double expected = ((source >> shift) & 0xFF) * alpha + ((target >> shift) & 0xFF) * (1 - alpha);
        EXPECT_NEAR(expected, static_cast<double>((drawn >> shift) & 0xFF), 1.0);
      }
      EXPECT_EQ(0u, drawn >> 24);
    }
    // The shape is two pixels wide from column 3, so column 5 is the first one beside it and must
    // keep its value, alpha included.
    EXPECT_EQ(background.at(5, 2), gpu[2 * desktop_size + 5]);
  }

  TEST_F(gpu_cursor, viewports_follow_the_display_rotation) {
    struct case_t {
      const char *name;
      DXGI_MODE_ROTATION rotation;
      float left, top, width, height;
    };
    // A 32 × 16 cursor at (10, 20) on a 1920 × 1080 display.
    const case_t cases[] = {
      {"unspecified", DXGI_MODE_ROTATION_UNSPECIFIED, 10, 20, 32, 16},
      {"identity", DXGI_MODE_ROTATION_IDENTITY, 10, 20, 32, 16},
      {"90 degrees", DXGI_MODE_ROTATION_ROTATE90, 20, 1920 - 32 - 10, 16, 32},
      {"180 degrees", DXGI_MODE_ROTATION_ROTATE180, 1920 - 32 - 10, 1080 - 16 - 20, 32, 16},
      {"270 degrees", DXGI_MODE_ROTATION_ROTATE270, 1080 - 16 - 20, 10, 16, 32},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      platf::dxgi::cursor_layer_t layer;
      layer.cursor_width = 32;
      layer.cursor_height = 16;
      layer.x = 10;
      layer.y = 20;
      layer.display_width = 1920;
      layer.display_height = 1080;
      layer.rotation = c.rotation;
      // The fields were set directly, so the viewport has to be recomputed from them. At 90
      // degrees the left edge is y = 20, the top is 1920 - 32 - 10 = 1878, and width and height
      // change places.
      layer.update_viewport();
      EXPECT_EQ(c.left, layer.viewport.TopLeftX);
      EXPECT_EQ(c.top, layer.viewport.TopLeftY);
      EXPECT_EQ(c.width, layer.viewport.Width);
      EXPECT_EQ(c.height, layer.viewport.Height);
      EXPECT_EQ(1.0f, layer.viewport.MaxDepth);
    }

    // Leaves x and y at their defaults: a cursor in the top left corner turns up in the bottom
    // right one at 180 degrees, at 1920 - 32 = 1888 and 1080 - 32 = 1048.
    platf::dxgi::cursor_layer_t corner;
    corner.cursor_width = 32;
    corner.cursor_height = 32;
    corner.display_width = 1920;
    corner.display_height = 1080;
    corner.rotation = DXGI_MODE_ROTATION_ROTATE180;
    corner.update_viewport();
    EXPECT_EQ(1888.0f, corner.viewport.TopLeftX);
    EXPECT_EQ(1048.0f, corner.viewport.TopLeftY);
  }

  TEST_F(gpu_cursor, layers_and_shaders_drawn_depend_on_shape_and_stream) {
    struct case_t {
      const char *name;
      shape_t shape;
      int dynamic_range;
      bool hdr_display;
      // Holds one name per expected draw, in order, so its length also checks how many layers were
      // drawn.
      std::vector<std::string> pixel_shaders;
    };
    const case_t cases[] = {
      {"colour shape: colour layer only", colour_shape(), 0, false, {"cursor_ps"}},
      {"monochrome: both layers", monochrome_shape(), 0, false, {"cursor_ps", "cursor_ps"}},
      {"HDR stream on an HDR display", colour_shape(), 1, true, {"cursor_ps_normalize_white"}},
      {"SDR stream on an HDR display", colour_shape(), 0, true, {"cursor_ps"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ::video::config_t config {};
      config.dynamicRange = c.dynamic_range;
      // Empties the record for each case; otherwise the draws of earlier cases would be counted
      // again.
      winsim::d3d11::clear_recorded_draws();
      // The returned pixels are ignored here; the call is made for the draws it leaves in the
      // record.
      draw_on_gpu(c.shape, 0, 0, config, c.hdr_display);
      std::vector<std::string> drawn;
      for (const auto &draw : winsim::d3d11::recorded_draws()) {
        drawn.push_back(draw.pixel_shader);
      }
      EXPECT_EQ(c.pixel_shaders, drawn);
    }
  }

  TEST_F(gpu_cursor, odd_shapes_draw_nothing_with_a_log_line) {
    test_support::log_capture_t log;
    // Width 0 with bytes: the layers stay empty instead of dividing by the width.
    shape_t zero_width {std::vector<std::uint8_t>(64, 0xFF), {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, 0, 4, 16, {0, 0}}};
    platf::dxgi::cursor_layer_t layer;
    // An empty image counts as success: loading returns true, and the layer simply has no texture
    // and no width.
    EXPECT_TRUE(layer.load_image(device.get(), platf::dxgi::make_cursor_alpha_image(zero_width.bytes, zero_width.info), zero_width.info));
    EXPECT_FALSE(layer.texture);
    EXPECT_EQ(0, layer.cursor_width);
    EXPECT_TRUE(log.contains("Invalid cursor shape: width 0 with 64 bytes"));

    // The known shape types are 1, 2 and 4, so 3 matches none of them and the result is empty.
    shape_t unknown {std::vector<std::uint8_t>(16, 0), {3, 2, 2, 8, {0, 0}}};
    EXPECT_TRUE(platf::dxgi::make_cursor_alpha_image(unknown.bytes, unknown.info).empty());
    EXPECT_TRUE(log.contains("Invalid cursor shape type: 3"));

    shape_t illegal_mask;
    illegal_mask.info = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR, 1, 1, 4, {0, 0}};
    // The mask byte 0x80 is neither of the two legal values, 0 and 0xFF. Both image makers are
    // expected to return such a pixel unchanged.
    append_pixel(illegal_mask.bytes, 0x80123456);
    test_support::log_capture_t mask_log;
    EXPECT_EQ(illegal_mask.bytes, platf::dxgi::make_cursor_alpha_image(illegal_mask.bytes, illegal_mask.info));
    EXPECT_EQ(illegal_mask.bytes, platf::dxgi::make_cursor_xor_image(illegal_mask.bytes, illegal_mask.info));
    // The message ends in the mask as one raw character, not as the digits 128, so the expected
    // text is built with the same byte.
    const std::string warning = std::string("Illegal alpha value in masked color cursor: ") + static_cast<char>(0x80);
    auto text = mask_log.text();
    EXPECT_NE(std::string::npos, text.find(warning));
    // Different first and last positions mean that the warning was logged at least twice across
    // the two calls.
    EXPECT_NE(text.find(warning), text.rfind(warning));
  }
}  // namespace
