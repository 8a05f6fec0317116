/**
 * @file src/platform/windows/capture/cursor_blend.cpp
 * @brief Drawing the desktop-duplication pointer into a system-memory image:
 *        monochrome, colour and masked-colour shapes, clipped to the image
 *        and to the bytes the shape buffer holds.
 */
#include "src/platform/windows/capture/display.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "src/core/logging.h"

namespace platf::dxgi {
  namespace {
    /** The part of the shape that lands inside the image and inside the shape buffer. */
    struct blend_area_t {
      std::int32_t first_column = 0;  ///< in the shape
      std::int32_t first_row = 0;
      std::int32_t columns = 0;
      std::int32_t rows = 0;
    };

    /**
     * @brief Clips a `shape_width` × `shape_rows` shape at the cursor's place
     *        to the image; `readable_columns` and `readable_rows` bound what
     *        the shape buffer can supply.
     */
    blend_area_t clip(const cursor_image_t &cursor, const platf::img_t &img, std::int32_t shape_width, std::int32_t shape_rows) {
      blend_area_t area;
      // A negative position means the pointer hangs over the left or top edge. At x = -5 the first
      // 5 shape columns are skipped, so drawing starts at image column 0.
      area.first_column = std::max(0, -cursor.x);
      area.first_row = std::max(0, -cursor.y);
      // These ends are exclusive and count in shape coordinates. A 32-column shape at x = 1900 in
      // a 1920-wide image ends at min(32, 20) = 20.
      auto last_column = std::min(shape_width, img.width - cursor.x);
      auto last_row = std::min(shape_rows, img.height - cursor.y);
      // A pointer wholly outside the image makes the difference negative; zero keeps the drawing
      // loops from running.
      area.columns = std::max(0, last_column - area.first_column);
      area.rows = std::max(0, last_row - area.first_row);
      return area;
    }

    // The row step is in bytes, since rows may be padded beyond their pixels, while the column
    // step is in 4-byte pixels. Callers must pass clipped coordinates; nothing is checked here.
    std::uint32_t *image_pixel(platf::img_t &img, std::int32_t column, std::int32_t row) {
      auto *row_start = img.data + static_cast<std::size_t>(row) * img.row_pitch;
      return reinterpret_cast<std::uint32_t *>(row_start) + column;
    }

    // Copies the bytes because a row in the shape buffer need not be aligned for 32-bit reads.
    std::uint32_t shape_word(const std::uint8_t *row, std::int32_t column) {
      std::uint32_t word;
      std::memcpy(&word, row + static_cast<std::size_t>(column) * 4, sizeof(word));
      return word;
    }

    // The leftmost pixel is the highest bit of its byte: column 10 is byte 1, shifted right by 5.
    bool mask_bit(const std::uint8_t *row, std::int32_t column) {
      return (row[column / 8] >> (7 - column % 8)) & 1;
    }

    // The shape's colours already include its alpha, so only the background is scaled. With alpha
    // 128, colour 64 and background 200 the result is 64 + (200 * 127 + 127) / 255 = 164. Below
    // full alpha the image keeps its own top byte.
    std::uint32_t blend_premultiplied(std::uint32_t shape, std::uint32_t pixel) {
      auto alpha = shape >> 24;
      if (alpha == 0xFF) {
        return shape;
      }
      auto remaining = 255 - alpha;
      auto result = pixel & 0xFF000000;
      for (int shift = 0; shift < 24; shift += 8) {
        auto background = (pixel >> shift) & 0xFF;
        auto colour = (shape >> shift) & 0xFF;
        // Adding 127 rounds the division to nearest. The mask stops a sum above 255 from carrying
        // into the next channel.
        result |= ((colour + (background * remaining + 127) / 255) & 0xFF) << shift;
      }
      return result;
    }

    /** Whether the image holds 32-bit pixels that the pointer can be drawn into. */
    bool drawable(const platf::img_t &img) {
      return img.data && img.pixel_pitch == 4 && img.row_pitch >= img.width * 4;
    }
  }  // namespace

  void blend_cursor_monochrome(const cursor_image_t &cursor, platf::img_t &img) {
    const auto &info = cursor.shape_info;
    auto pitch = static_cast<std::size_t>(info.Pitch);
    auto visible_rows = static_cast<std::int32_t>(info.Height / 2);
    // Both masks must be in the buffer: XOR row r is buffer row r + visible_rows.
    auto rows_in_buffer = pitch == 0 ? 0 : static_cast<std::int32_t>(std::min<std::size_t>(cursor.shape_buffer.size() / pitch, INT32_MAX));
    // With 32 visible rows and only 50 buffered, 18 rows have both masks and are drawn; with 32 or
    // fewer buffered, none are.
    auto buffered_rows = rows_in_buffer > visible_rows ? std::min(visible_rows, rows_in_buffer - visible_rows) : 0;
    auto buffered_columns = static_cast<std::int32_t>(std::min<std::size_t>(info.Width, pitch * 8));
    auto area = clip(cursor, img, buffered_columns, buffered_rows);
    for (auto row = area.first_row; row < area.first_row + area.rows; ++row) {
      const auto *and_row = cursor.shape_buffer.data() + row * pitch;
      const auto *xor_row = cursor.shape_buffer.data() + (row + visible_rows) * pitch;
      for (auto column = area.first_column; column < area.first_column + area.columns; ++column) {
        auto *pixel = image_pixel(img, cursor.x + column, cursor.y + row);
        // AND 1 keeps the pixel and AND 0 clears it, then XOR 1 inverts the outcome. The pairs
        // 1/0, 1/1, 0/0 and 0/1 thus give unchanged, inverted, black and white.
        auto kept = mask_bit(and_row, column) ? *pixel : 0u;
        *pixel = kept ^ (mask_bit(xor_row, column) ? 0xFFFFFFFFu : 0u);
      }
    }
  }

  void blend_cursor_color(const cursor_image_t &cursor, platf::img_t &img, bool masked) {
    const auto &info = cursor.shape_info;
    auto pitch = static_cast<std::size_t>(info.Pitch);
    // The zero test guards the division. A short buffer yields fewer rows, not a read past its
    // end.
    auto buffered_rows = pitch == 0 ? 0 : static_cast<std::int32_t>(std::min<std::size_t>(cursor.shape_buffer.size() / pitch, info.Height));
    auto buffered_columns = static_cast<std::int32_t>(std::min<std::size_t>(info.Width, pitch / 4));
    auto area = clip(cursor, img, buffered_columns, buffered_rows);
    for (auto row = area.first_row; row < area.first_row + area.rows; ++row) {
      const auto *shape_row = cursor.shape_buffer.data() + row * pitch;
      for (auto column = area.first_column; column < area.first_column + area.columns; ++column) {
        auto *pixel = image_pixel(img, cursor.x + column, cursor.y + row);
        auto shape = shape_word(shape_row, column);
        // In a masked shape the top byte selects an operation, not an opacity: below 0xFF the word
        // replaces the pixel, at 0xFF it is XORed in, so 0xFF000000 leaves the colours as they
        // were.
        if (!masked) {
          *pixel = blend_premultiplied(shape, *pixel);
        }
        else {
          *pixel = shape < 0xFF000000u ? shape : *pixel ^ shape;
        }
      }
    }
  }

  void blend_cursor(const cursor_image_t &cursor, platf::img_t &img) {
    // The per-shape functions do not repeat this test, so a direct caller must make sure of it
    // first.
    if (!drawable(img)) {
      return;
    }
    switch (cursor.shape_info.Type) {
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME:
        blend_cursor_monochrome(cursor, img);
        return;
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR:
        blend_cursor_color(cursor, img, false);
        return;
      case DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR:
        blend_cursor_color(cursor, img, true);
        return;
      default:
        BOOST_LOG(warning) << "Unsupported cursor format [" << cursor.shape_info.Type << ']';
        return;
    }
  }
}  // namespace platf::dxgi
