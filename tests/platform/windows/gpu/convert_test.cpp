/**
 * @file tests/platform/windows/gpu/convert_test.cpp
 * @brief The colour-conversion device on the substitute's Direct3D 11:
 *        output code values against the conversion vectors, geometry,
 *        shader choice, the black pass, image contexts and the keyed mutex
 *        between a capture thread and conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "src/platform/windows/capture/convert_device.h"
#include "tests/platform/windows/gpu/gpu_world.h"
#include "tests/support/log_capture.h"
#include "winsim/d3d11.h"

namespace {
  using gpu_test::picture_t;

  /** Y, U and V of an 0xAARRGGBB colour: dot product plus offset, before quantising. */
  std::array<double, 3> components(const ::video::color_vectors_t &vectors, std::uint32_t colour) {
    // Scales each channel from 0-255 to 0.0-1.0; the alpha byte is ignored.
    const double rgb[3] = {((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0};
    const float *rows[3] = {vectors.y_row, vectors.u_row, vectors.v_row};
    std::array<double, 3> result {};
    for (int row = 0; row < 3; ++row) {
      // The fourth element of a row is its offset. The result is either a fraction of the code
      // range or a code value, depending on which kind of vectors was passed in.
      result[row] = rows[row][0] * rgb[0] + rows[row][1] * rgb[1] + rows[row][2] * rgb[2] + rows[row][3];
    }
    return result;
  }

  // Code stored by a UNORM target: the fraction is clamped, scaled and rounded to nearest. With 8
  // bits, 0.501961 * 255 gives 128.
  int unorm_code(double value, int bits) {
    return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * ((1 << bits) - 1)));
  }

  // Code stored by an integer target: the value is in code units already and its fraction is cut
  // off. The vectors make up for that with an extra half in the offset, so neutral 10-bit chroma,
  // 512.5, becomes 512.
  int integer_code(double value, int bits) {
    return static_cast<int>(std::clamp(std::trunc(value), 0.0, static_cast<double>((1 << bits) - 1)));
  }

  // Low byte first, as the 16-bit formats store their samples.
  std::uint32_t read_u16(const std::vector<std::uint8_t> &bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset] | (bytes[offset + 1] << 8));
  }

  std::uint32_t read_u32(const std::vector<std::uint8_t> &bytes, std::size_t offset) {
    std::uint32_t value;
    // Copied rather than cast, since a byte buffer promises neither the alignment nor the type of
    // a 32-bit word.
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
  }

  /** The output texture's code values: Y, U and V of one pixel (or chroma sample). */
  struct output_t {
    platf::pixel_format_e format;
    int width;
    // Height of the frame, not of the texture: chroma rows follow below it in NV12 and P010, and
    // planar 4:4:4 stacks three planes of this height.
    int height;
    // Bytes from one row to the next as reported by the read-back. It may exceed the width times
    // the pixel size, so offsets are built from it and not from `width`.
    UINT pitch;
    std::vector<std::uint8_t> bytes;

    // These formats have one chroma sample for each 2x2 block of pixels. compare() also uses this
    // to choose between UNORM and integer codes.
    bool is_420() const {
      return format == platf::pixel_format_e::nv12 || format == platf::pixel_format_e::p010;
    }

    int luma(int x, int y) const {
      const auto row = static_cast<std::size_t>(y) * pitch;
      switch (format) {
        case platf::pixel_format_e::nv12:
          return bytes[row + x];
        case platf::pixel_format_e::p010:
          // P010 keeps its 10 bits at the top of a 16-bit word, so the shift by 6 recovers the
          // code.
          return static_cast<int>(read_u16(bytes, row + 2 * x) >> 6);
        case platf::pixel_format_e::ayuv:
          // The bytes of an AYUV pixel lie in memory as V, U, Y, A, which puts Y at index 2.
          return bytes[row + 4 * x + 2];
        case platf::pixel_format_e::y410:
          // Y410 packs U in bits 0-9, Y in bits 10-19 and V in bits 20-29, with alpha on top.
          return static_cast<int>((read_u32(bytes, row + 4 * x) >> 10) & 0x3FF);
        default:
          // Planar 4:4:4: the integer target holds the code itself in the low bits, so nothing is
          // shifted.
          return static_cast<int>(read_u16(bytes, row + 2 * x));
      }
    }

    /** U (plane 1) or V (plane 2) at a luma position (4:4:4) or a chroma position (4:2:0). */
    int chroma(int plane, int x, int y) const {
      switch (format) {
        case platf::pixel_format_e::nv12:
          // The chroma plane starts at row `height` and alternates U and V bytes. For x = 3, U is
          // at byte 6 and V at byte 7 of the row.
          return bytes[(static_cast<std::size_t>(height) + y) * pitch + 2 * x + (plane - 1)];
        case platf::pixel_format_e::p010:
          // As for NV12, but each sample takes two bytes, so a U and V pair spans four.
          return static_cast<int>(read_u16(bytes, (static_cast<std::size_t>(height) + y) * pitch + 4 * x + 2 * (plane - 1)) >> 6);
        case platf::pixel_format_e::ayuv:
          return bytes[static_cast<std::size_t>(y) * pitch + 4 * x + (plane == 1 ? 1 : 0)];
        case platf::pixel_format_e::y410: {
          auto word = read_u32(bytes, static_cast<std::size_t>(y) * pitch + 4 * x);
          return static_cast<int>(plane == 1 ? word & 0x3FF : (word >> 20) & 0x3FF);
        }
        default:
          // Whole planes follow each other in one texture: with a height of 16, row 3 of V (plane
          // 2) is texture row 2 * 16 + 3 = 35.
          return static_cast<int>(read_u16(bytes, (static_cast<std::size_t>(plane) * height + y) * pitch + 2 * x));
      }
    }
  };

  DXGI_FORMAT texture_format_of(platf::pixel_format_e format) {
    switch (format) {
      case platf::pixel_format_e::nv12:
        return DXGI_FORMAT_NV12;
      case platf::pixel_format_e::p010:
        return DXGI_FORMAT_P010;
      case platf::pixel_format_e::ayuv:
        return DXGI_FORMAT_AYUV;
      case platf::pixel_format_e::y410:
        return DXGI_FORMAT_Y410;
      default:
        // Planar 4:4:4 has no matching DXGI format here, so it goes into a single-channel 16-bit
        // texture that make_converter() makes three times as tall.
        return DXGI_FORMAT_R16_UINT;
    }
  }

  // Two devices take part: images are created on capture_device, while the converter draws with
  // its own encoder_device. A test sets the display with show(), builds a converter, converts an
  // image and reads the output texture back on the encoder side.
  class gpu_convert: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      // A fatal failure here makes GoogleTest skip the test body, so the tests can rely on the
      // adapter, device and display set up below.
      ASSERT_EQ(0, platf::dxgi::init());
      adapter = gpu_test::first_adapter();
      capture_device = gpu_test::make_device(adapter.get());
      display = std::make_shared<gpu_test::test_display_t>();
    }

    void TearDown() override {
      winsim::reset_all();
    }

    /** A converter for `format` on the display, with an output texture of width × height frames. */
    std::unique_ptr<platf::dxgi::d3d_convert_device_t> make_converter(platf::pixel_format_e format, int width, int height, const ::video::stream_colorspace_t &colorspace) {
      auto converter = std::make_unique<platf::dxgi::d3d_convert_device_t>();
      // EXPECT is used because fatal assertions need a function returning void. The steps depend
      // on each other: init() provides encoder_device, which creates the texture, and
      // init_output() then takes that texture.
      EXPECT_EQ(0, converter->init(display, adapter.get(), format));
      D3D11_TEXTURE2D_DESC desc {};
      desc.Width = static_cast<UINT>(width);
      // Room for the three stacked planes of planar 4:4:4. init_output() is still given the height
      // of one frame.
      desc.Height = static_cast<UINT>(format == platf::pixel_format_e::yuv444p16 ? height * 3 : height);
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.Format = texture_format_of(format);
      desc.SampleDesc.Count = 1;
      desc.BindFlags = D3D11_BIND_RENDER_TARGET;
      ID3D11Texture2D *texture = nullptr;
      EXPECT_EQ(S_OK, converter->encoder_device->CreateTexture2D(&desc, nullptr, &texture));
      // The fixture owns the texture and holds only one: a second call replaces it, so the output
      // of a converter must be read before the next one is made.
      output_texture.reset(texture);
      EXPECT_EQ(0, converter->init_output(texture, width, height));
      converter->set_colorspace(colorspace);
      return converter;
    }

    // `converter` must be the one made last, as output_texture belongs to its device. The pitch
    // starts at 0 and is filled in by read_back().
    output_t read_output(platf::dxgi::d3d_convert_device_t &converter, platf::pixel_format_e format, int width, int height) {
      output_t output {format, width, height, 0, {}};
      output.bytes = gpu_test::read_back(converter.encoder_device.get(), converter.encoder_ctx.get(), output_texture.get(), output.pitch);
      return output;
    }

    // Sets the size and rotation of the captured display, which may differ from the output size.
    // Call it before make_converter(), which hands the display to the converter's init().
    void show(int width, int height, DXGI_MODE_ROTATION rotation = DXGI_MODE_ROTATION_IDENTITY) {
      display->width = width;
      display->height = height;
      display->rotation = rotation;
    }

    platf::dxgi::adapter_t adapter;
    platf::dxgi::device_t capture_device;
    std::shared_ptr<gpu_test::test_display_t> display;
    platf::dxgi::texture2d_t output_texture;
  };

  /** The largest difference between the output and the codes the vectors give for `expected_colour` of each position; -1 marks a position outside the compared area. */
  template <class Colour>
  int compare(const output_t &output, const ::video::stream_colorspace_t &colorspace, int first_x, int end_x, Colour expected_colour) {
    // The 4:4:4 outputs are integer targets and the 4:2:0 ones UNORM targets. That decides both
    // the kind of vectors asked for and the rounding used in `code`.
    const bool integer = !output.is_420();
    const auto &vectors = *::video::color_conversion_vectors(colorspace, !integer);
    const int bits = colorspace.bit_depth;
    auto code = [&](double value) {
      return integer ? integer_code(value, bits) : unorm_code(value, bits);
    };
    int worst = 0;
    for (int y = 0; y < output.height; ++y) {
      // The columns form a half-open range, so bars at the sides can be left out; every row is
      // compared.
      for (int x = first_x; x < end_x; ++x) {
        auto yuv = components(vectors, expected_colour(x, y));
        worst = std::max(worst, std::abs(output.luma(x, y) - code(yuv[0])));
        if (!output.is_420()) {
          worst = std::max(worst, std::abs(output.chroma(1, x, y) - code(yuv[1])));
          worst = std::max(worst, std::abs(output.chroma(2, x, y) - code(yuv[2])));
        }
      }
    }
    if (output.is_420()) {
      for (int y = 0; y < output.height / 2; ++y) {
        // Halving gives the chroma columns: 96 to 1824 in luma becomes 48 to 912. Both bounds
        // should be even.
        for (int x = first_x / 2; x < end_x / 2; ++x) {
          // The expected chroma comes from the top left pixel of the 2x2 block alone, with no
          // filtering, so the expected colour should not change within a block.
          auto yuv = components(vectors, expected_colour(2 * x, 2 * y));
          worst = std::max(worst, std::abs(output.chroma(1, x, y) - code(yuv[1])));
          worst = std::max(worst, std::abs(output.chroma(2, x, y) - code(yuv[2])));
        }
      }
    }
    return worst;
  }

  TEST_F(gpu_convert, vectors_match_the_published_examples) {
    // The last argument picks UNORM vectors (true) or integer ones (false). Here the V offset is
    // 128 / 255 = 0.501961.
    const auto &rec709 = *::video::color_conversion_vectors({::video::color_standard_e::rec709, false, 8}, true);
    EXPECT_NEAR(0.182586, rec709.y_row[0], 1e-6);
    EXPECT_NEAR(-0.338572, rec709.u_row[1], 1e-6);
    EXPECT_NEAR(0.501961, rec709.v_row[3], 1e-6);
    const auto &rec2020 = *::video::color_conversion_vectors({::video::color_standard_e::rec2020_pq, false, 10}, false);
    // In code units: the green weight 0.678 times the 876 steps of limited 10-bit luma (64 to 940)
    // is 593.928.
    EXPECT_NEAR(593.928, rec2020.y_row[1], 1e-3);
    EXPECT_NEAR(-411.968, rec2020.v_row[1], 1e-3);
    // Neutral chroma 512 plus the half that turns the truncation of an integer target into
    // rounding.
    EXPECT_NEAR(512.5, rec2020.u_row[3], 1e-6);
    EXPECT_EQ(1.0f, rec2020.y_range[0]);
  }

  TEST_F(gpu_convert, output_equals_the_codes_of_the_conversion_vectors) {
    struct format_case_t {
      const char *name;
      platf::pixel_format_e format;
      ::video::stream_colorspace_t colorspace;
    };
    // Covers the five output layouts, with limited and full range and both bit depths among them.
    const format_case_t formats[] = {
      {"NV12, Rec. 709 limited", platf::pixel_format_e::nv12, {::video::color_standard_e::rec709, false, 8}},
      {"P010, Rec. 2020 full", platf::pixel_format_e::p010, {::video::color_standard_e::rec2020_sdr, true, 10}},
      {"AYUV, Rec. 601 full", platf::pixel_format_e::ayuv, {::video::color_standard_e::rec601, true, 8}},
      {"Y410, Rec. 709 limited", platf::pixel_format_e::y410, {::video::color_standard_e::rec709, false, 10}},
      {"planar 4:4:4, Rec. 601 limited", platf::pixel_format_e::yuv444p16, {::video::color_standard_e::rec601, false, 10}},
    };
    const std::pair<const char *, picture_t> pictures[] = {
      {"white", gpu_test::solid(64, 16, 0xFFFFFFFF)},
      {"black", gpu_test::solid(64, 16, 0xFF000000)},
      {"colour bars", gpu_test::colour_bars(64, 16)},
    };
    show(64, 16);
    int max_code_error = 0;
    // Counts on across all cases, so that each image has an id of its own.
    std::uint32_t image_id = 0;
    for (const auto &format : formats) {
      for (const auto &[picture_name, picture] : pictures) {
        SCOPED_TRACE(std::string(format.name) + ", " + picture_name);
        auto converter = make_converter(format.format, 64, 16, format.colorspace);
        auto image = gpu_test::make_image(capture_device.get(), picture, image_id++);
        ASSERT_EQ(0, converter->convert(*image));
        auto output = read_output(*converter, format.format, 64, 16);
        // The init-capture is needed because C++17 lambdas cannot capture a structured binding
        // directly.
        auto error = compare(output, format.colorspace, 0, 64, [&picture = picture](int x, int y) {
          return picture.at(x, y);
        });
        // One code of difference is allowed, for values that fall next to a rounding boundary.
        EXPECT_LE(error, 1);
        max_code_error = std::max(max_code_error, error);
      }
    }
    // Puts the largest difference of all cases in the test report, where a drift within the
    // tolerance can still be seen.
    RecordProperty("max_code_error", max_code_error);
  }

  TEST_F(gpu_convert, scaled_capture_fills_the_frame_with_the_type0s_chroma_shaders) {
    // Both sizes are 16:9, so scaling by 2/3 fills the 1280x720 frame exactly and leaves no bars.
    show(1920, 1080);
    const ::video::stream_colorspace_t colorspace {::video::color_standard_e::rec709, false, 8};
    auto converter = make_converter(platf::pixel_format_e::nv12, 1280, 720, colorspace);
    for (int plane = 0; plane < 3; ++plane) {
      EXPECT_EQ(0.0f, converter->content_viewports[plane].TopLeftX);
      EXPECT_EQ(1280.0f, converter->content_viewports[plane].Width);
      EXPECT_EQ(720.0f, converter->content_viewports[plane].Height);
      // Only the vertical start differs between planes, so it is compared with the full viewport
      // of the same plane; equality means there is no bar at the top.
      EXPECT_EQ(converter->full_viewports[plane].TopLeftY, converter->content_viewports[plane].TopLeftY);
    }

    const std::uint32_t orange = 0xFFFF8000;
    auto image = gpu_test::make_image(capture_device.get(), gpu_test::solid(1920, 1080, orange), 1);
    // Drops draws recorded earlier, so that only those of the next convert() are counted.
    winsim::d3d11::clear_recorded_draws();
    ASSERT_EQ(0, converter->convert(*image));
    auto draws = winsim::d3d11::recorded_draws();
    // One pass for luma, then one for chroma. The size change must select the "type0s" pair of
    // chroma shaders instead of "type0".
    ASSERT_EQ(2u, draws.size());
    EXPECT_EQ("convert_yuv420_planar_y_ps", draws[0].pixel_shader);
    EXPECT_EQ("convert_yuv420_packed_uv_type0s_vs", draws[1].vertex_shader);
    EXPECT_EQ("convert_yuv420_packed_uv_type0s_ps", draws[1].pixel_shader);
    auto output = read_output(*converter, platf::pixel_format_e::nv12, 1280, 720);
    EXPECT_LE(compare(output, colorspace, 0, 1280, [&](int, int) {
      return orange;
    }),
              1);
  }

  TEST_F(gpu_convert, taller_capture_is_letterboxed_between_black_bars) {
    // The height limits the scale to 1080 / 1200 = 0.9. The picture becomes 1920 * 0.9 = 1728
    // wide, and the remaining 192 columns split into bars of 96 on each side.
    show(1920, 1200);
    const ::video::stream_colorspace_t colorspace {::video::color_standard_e::rec709, false, 8};
    auto converter = make_converter(platf::pixel_format_e::nv12, 1920, 1080, colorspace);
    EXPECT_EQ(96.0f, converter->content_viewports[0].TopLeftX);
    EXPECT_EQ(0.0f, converter->content_viewports[0].TopLeftY);
    EXPECT_EQ(1728.0f, converter->content_viewports[0].Width);
    EXPECT_EQ(1080.0f, converter->content_viewports[0].Height);
    // The viewport of the second plane starts one frame height further down.
    EXPECT_EQ(1080.0f, converter->content_viewports[1].TopLeftY);
    // Chroma has half the resolution: 96 / 2 = 48 and 1728 / 2 = 864.
    EXPECT_EQ(48.0f, converter->chroma_content_viewport.TopLeftX);
    EXPECT_EQ(864.0f, converter->chroma_content_viewport.Width);

    const std::uint32_t teal = 0xFF008080;
    auto image = gpu_test::make_image(capture_device.get(), gpu_test::solid(1920, 1200, teal), 1);
    winsim::d3d11::clear_recorded_draws();
    ASSERT_EQ(0, converter->convert(*image));
    auto draws = winsim::d3d11::recorded_draws();
    // Still two draws in spite of the bars: for NV12 they cost no draw of their own, unlike the
    // AYUV case below.
    ASSERT_EQ(2u, draws.size());
    EXPECT_EQ("convert_yuv420_packed_uv_type0s_ps", draws[1].pixel_shader);

    auto output = read_output(*converter, platf::pixel_format_e::nv12, 1920, 1080);
    // Content ends at 96 + 1728 = 1824, so the comparison leaves out both bars.
    EXPECT_LE(compare(output, colorspace, 96, 1824, [&](int, int) {
      return teal;
    }),
              1);
    for (int y : {0, 539, 1079}) {
      // First and last column of each bar; 95 and 1824 are the ones that touch the picture.
      for (int x : {0, 95, 1824, 1919}) {
        SCOPED_TRACE(testing::Message() << x << ", " << y);
        // Bar luma is code 0 here, even in limited range, with neutral chroma of 128 beside it.
        EXPECT_EQ(0, output.luma(x, y));
      }
    }
    // The same edges in chroma columns: the left bar ends at 47 and the right one starts at 48 +
    // 864 = 912.
    for (int x : {0, 47, 912, 959}) {
      EXPECT_EQ(128, output.chroma(1, x, 100));
      EXPECT_EQ(128, output.chroma(2, x, 100));
    }
  }

  TEST_F(gpu_convert, bars_of_444_outputs_carry_the_matrix_black_from_one_pass) {
    // Scaled by 36 / 40 = 0.9, the picture is 57.6 wide and starts at (64 - 57.6) / 2 = 3.2, so
    // its edges fall inside pixels.
    show(64, 40);
    const ::video::stream_colorspace_t colorspace {::video::color_standard_e::rec601, false, 8};
    auto converter = make_converter(platf::pixel_format_e::ayuv, 64, 36, colorspace);
    // No black pass has run yet; the first convert() has to do it.
    EXPECT_FALSE(converter->bars_cleared);
    const std::uint32_t white = 0xFFFFFFFF;
    auto image = gpu_test::make_image(capture_device.get(), gpu_test::solid(64, 40, white), 1);
    winsim::d3d11::clear_recorded_draws();
    ASSERT_EQ(0, converter->convert(*image));
    ASSERT_EQ(0, converter->convert(*image));
    auto draws = winsim::d3d11::recorded_draws();
    // Two conversions give three draws: the black pass over the full width of 64, then one content
    // pass for each conversion. A black pass on every frame would give four.
    ASSERT_EQ(3u, draws.size());
    EXPECT_EQ(64.0f, draws[0].viewports[0].width);
    EXPECT_NEAR(57.6f, draws[1].viewports[0].width, 1e-4);
    EXPECT_NEAR(57.6f, draws[2].viewports[0].width, 1e-4);

    auto output = read_output(*converter, platf::pixel_format_e::ayuv, 64, 36);
    // Content covers the pixels whose centres lie in [3.2, 60.8).
    EXPECT_LE(compare(output, colorspace, 3, 61, [&](int, int) {
      return white;
    }),
              1);
    for (int x : {0, 2, 61, 63}) {
      SCOPED_TRACE(x);
      // Limited-range black from the matrix, Y 16 with U and V 128, in contrast to the 0 in NV12
      // bars.
      EXPECT_EQ(16, output.luma(x, 10));
      EXPECT_EQ(128, output.chroma(1, x, 10));
      EXPECT_EQ(128, output.chroma(2, x, 10));
    }
  }

  TEST_F(gpu_convert, shaders_follow_input_kind_display_mode_and_scaling) {
    struct case_t {
      const char *name;
      platf::pixel_format_e format;
      bool hdr_display;
      bool float_input;
      int output_width;
      const char *luma_shader;
      const char *chroma_shader;  ///< empty for one-pass formats
    };
    // 8-bit input takes the shader without a suffix. FP16 input takes "linear", except that the
    // 10-bit formats on an HDR display take "perceptual_quantizer". An output width of 32 for a
    // 64-wide capture brings in the scaled chroma shader.
    const case_t cases[] = {
      {"NV12 8-bit equal size", platf::pixel_format_e::nv12, false, false, 64, "convert_yuv420_planar_y_ps", "convert_yuv420_packed_uv_type0_ps"},
      {"NV12 FP16 on HDR", platf::pixel_format_e::nv12, true, true, 64, "convert_yuv420_planar_y_ps_linear", "convert_yuv420_packed_uv_type0_ps_linear"},
      {"P010 FP16 on HDR", platf::pixel_format_e::p010, true, true, 64, "convert_yuv420_planar_y_ps_perceptual_quantizer", "convert_yuv420_packed_uv_type0_ps_perceptual_quantizer"},
      {"P010 FP16 on HDR, scaled", platf::pixel_format_e::p010, true, true, 32, "convert_yuv420_planar_y_ps_perceptual_quantizer", "convert_yuv420_packed_uv_type0s_ps_perceptual_quantizer"},
      {"P010 FP16 on SDR", platf::pixel_format_e::p010, false, true, 64, "convert_yuv420_planar_y_ps_linear", "convert_yuv420_packed_uv_type0_ps_linear"},
      {"AYUV FP16 on HDR", platf::pixel_format_e::ayuv, true, true, 64, "convert_yuv444_packed_ayuv_ps_linear", ""},
      {"Y410 FP16 on HDR", platf::pixel_format_e::y410, true, true, 64, "convert_yuv444_packed_y410_ps_perceptual_quantizer", ""},
      {"Y410 8-bit", platf::pixel_format_e::y410, true, false, 64, "convert_yuv444_packed_y410_ps", ""},
      {"planar FP16 on HDR", platf::pixel_format_e::yuv444p16, true, true, 64, "convert_yuv444_planar_ps_perceptual_quantizer", ""},
      {"planar FP16 on SDR", platf::pixel_format_e::yuv444p16, false, true, 64, "convert_yuv444_planar_ps_linear", ""},
    };
    show(64, 16);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Set before the converter is made, so that it sees the display mode of this case from
      // init() on.
      display->hdr = c.hdr_display;
      // The colour space is the same 10-bit one in every case, so the difference between NV12 and
      // P010 shaders comes from the pixel format and not from the bit depth given here.
      auto converter = make_converter(c.format, c.output_width, 16, {::video::color_standard_e::rec709, false, 10});
      auto image = gpu_test::make_image(capture_device.get(), gpu_test::solid(64, 16, 0xFF000000), 1, c.float_input ? DXGI_FORMAT_R16G16B16A16_FLOAT : DXGI_FORMAT_B8G8R8A8_UNORM);
      // Marks the bars as painted already, so that no black pass is added to the draw count. The
      // scaled case needs this: 64x16 in a 32x16 frame leaves bars above and below.
      converter->bars_cleared = true;
      winsim::d3d11::clear_recorded_draws();
      ASSERT_EQ(0, converter->convert(*image));
      auto draws = winsim::d3d11::recorded_draws();
      ASSERT_EQ(std::string(c.chroma_shader).empty() ? 1u : 2u, draws.size());
      EXPECT_EQ(c.luma_shader, draws[0].pixel_shader);
      if (draws.size() == 2) {
        EXPECT_EQ(c.chroma_shader, draws[1].pixel_shader);
      }
      if (c.format == platf::pixel_format_e::yuv444p16) {
        // One draw covers all three planes: a triangle of three vertices for each, 3 * 3 = 9, with
        // a viewport for each plane.
        EXPECT_EQ(9u, draws[0].vertex_count);
        EXPECT_EQ(3u, draws[0].viewports.size());
      }
    }
  }

  TEST_F(gpu_convert, rotation_turns_the_picture_back_to_the_display) {
    // A white left column; the rotation constant (0 unspecified, -3 for 270
    // degrees) decides where it lands in the output.
    struct case_t {
      const char *name;
      DXGI_MODE_ROTATION rotation;
      bool white_top_row;  ///< else a white left column
    };
    const case_t cases[] = {
      {"unspecified", DXGI_MODE_ROTATION_UNSPECIFIED, false},
      {"270 degrees", DXGI_MODE_ROTATION_ROTATE270, true},
    };
    // Full range, so white is luma 255 and black 0.
    const ::video::stream_colorspace_t colorspace {::video::color_standard_e::rec709, true, 8};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The square size keeps the picture filling the frame when it is turned, so no bars get in
      // the way of the sampled points.
      show(16, 16, c.rotation);
      auto converter = make_converter(platf::pixel_format_e::nv12, 16, 16, colorspace);
      picture_t picture = gpu_test::solid(16, 16, 0xFF000000);
      for (int y = 0; y < 16; ++y) {
        // Index y * 16 is the first pixel of row y, which paints the left column.
        picture.pixels[static_cast<std::size_t>(y) * 16] = 0xFFFFFFFF;
      }
      auto image = gpu_test::make_image(capture_device.get(), picture, 1);
      ASSERT_EQ(0, converter->convert(*image));
      auto output = read_output(*converter, platf::pixel_format_e::nv12, 16, 16);
      // The corner is white and the centre black in both cases; (8, 0) and (0, 8) tell a white top
      // row from a white left column.
      EXPECT_EQ(255, output.luma(0, 0));
      EXPECT_EQ(c.white_top_row ? 255 : 0, output.luma(8, 0));
      EXPECT_EQ(c.white_top_row ? 0 : 255, output.luma(0, 8));
      EXPECT_EQ(0, output.luma(8, 8));
    }
  }

  TEST_F(gpu_convert, unknown_pixel_format_is_refused) {
    test_support::log_capture_t log;
    // Built directly, because make_converter() expects init() to succeed. The log capture is
    // created first so that it sees the message.
    platf::dxgi::d3d_convert_device_t converter;
    EXPECT_EQ(-1, converter.init(display, adapter.get(), platf::pixel_format_e::yuv420p));
    EXPECT_TRUE(log.contains("D3D11 backend doesn't support pixel format: yuv420p"));
  }

  TEST_F(gpu_convert, unwritten_images_are_skipped_and_dead_images_forgotten) {
    show(64, 16);
    auto converter = make_converter(platf::pixel_format_e::nv12, 64, 16, {::video::color_standard_e::rec709, false, 8});
    auto first = gpu_test::make_image(capture_device.get(), gpu_test::solid(64, 16, 0xFFFFFFFF), 1);
    auto second = gpu_test::make_image(capture_device.get(), gpu_test::solid(64, 16, 0xFFFFFFFF), 2);
    second->never_written = true;

    winsim::d3d11::clear_recorded_draws();
    // Skipping counts as success: convert() returns 0 but draws nothing and stores no context for
    // the image.
    EXPECT_EQ(0, converter->convert(*second));
    EXPECT_TRUE(winsim::d3d11::recorded_draws().empty());
    EXPECT_TRUE(converter->image_contexts.empty());

    second->never_written = false;
    ASSERT_EQ(0, converter->convert(*first));
    ASSERT_EQ(0, converter->convert(*second));
    // One context for each converted image, kept between calls under the image id.
    EXPECT_EQ(2u, converter->image_contexts.size());

    // Destroying an image does not touch the converter. Its context is dropped during the next
    // convert(), even though that call is for another image.
    first.reset();
    ASSERT_EQ(0, converter->convert(*second));
    ASSERT_EQ(1u, converter->image_contexts.size());
    // The remaining key is the id given to make_image() for `second`.
    EXPECT_EQ(2u, converter->image_contexts.begin()->first);
  }

  TEST_F(gpu_convert, capture_and_conversion_never_share_a_texture) {
    // The capture thread repaints the image, whole, alternately white and
    // black under the keyed mutex; every conversion must see one whole frame.
    show(32, 8);
    // Full range sets the two frames as far apart as possible, luma 255 against 0, so a mixed
    // output cannot pass unnoticed.
    const ::video::stream_colorspace_t colorspace {::video::color_standard_e::rec709, true, 8};
    auto converter = make_converter(platf::pixel_format_e::nv12, 32, 8, colorspace);
    auto image = gpu_test::make_image(capture_device.get(), gpu_test::solid(32, 8, 0xFF000000), 1);
    ID3D11DeviceContext *capture_context_p = nullptr;
    // GetImmediateContext() returns a counted reference, which the wrapper below takes over.
    capture_device->GetImmediateContext(&capture_context_p);
    platf::dxgi::device_ctx_t capture_context {capture_context_p};

    std::atomic<bool> stop {false};
    std::thread capture_thread {[&] {
      const auto white = gpu_test::solid(32, 8, 0xFFFFFFFF);
      const auto black = gpu_test::solid(32, 8, 0xFF000000);
      for (int frame = 0; !stop; ++frame) {
        // The lock gets a keyed_mutex_t of its own around the same raw pointer. The added
        // reference is the one that second owner releases; without it the count would drop below
        // what the image still holds.
        image->keyed_mutex->AddRef();
        platf::dxgi::keyed_mutex_lock_t lock {platf::dxgi::keyed_mutex_t {image->keyed_mutex.get()}};
        // Held until the end of this iteration, so the whole upload happens under the mutex and
        // the converter can get in between two frames.
        ASSERT_TRUE(lock.lock());
        const auto &picture = frame % 2 ? white : black;
        // The row pitch is in bytes: 32 pixels of 4 bytes.
        capture_context->UpdateSubresource(image->texture.get(), 0, nullptr, picture.pixels.data(), 32 * 4, 0);
      }
    }};
    int torn = 0;
    for (int conversion = 0; conversion < 200; ++conversion) {
      ASSERT_EQ(0, converter->convert(*image));
      auto output = read_output(*converter, platf::pixel_format_e::nv12, 32, 8);
      // Either colour is valid, as the threads are not in step. The first pixel therefore sets
      // what the other pixels must equal, and `torn` counts those that differ.
      auto first = output.luma(0, 0);
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 32; ++x) {
          torn += output.luma(x, y) != first;
        }
      }
    }
    // Must come before join(), since the capture loop ends only when it sees this flag.
    stop = true;
    capture_thread.join();
    EXPECT_EQ(0, torn);
  }
}  // namespace
