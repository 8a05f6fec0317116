/**
 * @file winsim/src/display/presenter.cpp
 * @brief The test picture: colour bars, a square that moves with every
 *        refresh and a frame counter; only what moves is redrawn.
 */
#include "display/presenter.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace winsim::display {
  namespace {
    using std::chrono::nanoseconds;

    constexpr std::int32_t square_size = 64;
    // Pixels per refresh: on a picture wide enough, the square is at x = 80 for index 10.
    constexpr std::int32_t square_step = 8;
    constexpr std::int32_t pointer_step = 4;
    constexpr std::int32_t pointer_travel = 256;
    // Picture pixels per cell of the 3x5 digit patterns, in both directions.
    constexpr std::int32_t digit_scale = 6;
    constexpr std::int32_t counter_digits = 8;
    constexpr std::int32_t counter_left = 16;
    constexpr std::int32_t counter_top = 16;

    // Bars in B, G, R, A byte order: white, yellow, cyan, green, magenta, red, blue, black.
    constexpr std::array<std::uint32_t, 8> bar_colours {
      0xFFFFFFFF, 0xFFFFFF00, 0xFF00FFFF, 0xFF00FF00, 0xFFFF00FF, 0xFFFF0000, 0xFF0000FF, 0xFF000000};
    constexpr std::uint32_t square_colour = 0xFFFF8000;  // orange, in no bar
    constexpr std::uint32_t counter_ink = 0xFFFFFFFF;
    constexpr std::uint32_t counter_paper = 0xFF202020;

    // 3x5 digits, one row per three bits, most significant bit leftmost.
    constexpr std::array<std::array<std::uint8_t, 5>, 10> digit_rows {{
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
      {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
    }};

    // Splits the width evenly into the eight bars: at width 1920 each is 240 pixels wide, and x =
    // 1919 still falls into bar 7. x must be below width, or the index leaves the array.
    std::uint32_t bar_colour_at(std::int32_t x, std::uint32_t width) {
      return bar_colours[static_cast<std::size_t>(x) * bar_colours.size() / width];
    }

    // Treats a pixel as one 32-bit word, so it fits only the 4-byte formats; present returns
    // before drawing for others.
    std::uint32_t *row_of(presentation_t &presentation, std::int32_t y) {
      return reinterpret_cast<std::uint32_t *>(presentation.picture->data()) + static_cast<std::size_t>(y) * presentation.width;
    }

    void fill_rect(presentation_t &presentation, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height, std::uint32_t colour) {
      auto right = std::min<std::int32_t>(left + width, presentation.width);
      auto bottom = std::min<std::int32_t>(top + height, presentation.height);
      for (auto y = std::max(top, 0); y < bottom; ++y) {
        std::fill(row_of(presentation, y) + std::max(left, 0), row_of(presentation, y) + right, colour);
      }
    }

    // Colours depend on the position in the whole picture, not in the rectangle. That is what lets
    // present wipe out the old square by redrawing just the bars beneath it.
    void draw_bars(presentation_t &presentation, std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
      auto right = std::min<std::int32_t>(left + width, presentation.width);
      auto bottom = std::min<std::int32_t>(top + height, presentation.height);
      for (auto y = std::max(top, 0); y < bottom; ++y) {
        auto *row = row_of(presentation, y);
        for (auto x = std::max(left, 0); x < right; ++x) {
          row[x] = bar_colour_at(x, presentation.width);
        }
      }
    }

    void draw_counter(presentation_t &presentation, std::uint64_t index) {
      // Three cells of digit plus one cell of gap, 24 pixels at the current scale.
      constexpr auto digit_width = 4 * digit_scale;
      // Repainting the background removes the previous number; the box is 198 by 42 pixels,
      // leaving one cell of margin around the digits.
      fill_rect(presentation, counter_left, counter_top, counter_digits * digit_width + digit_scale, 7 * digit_scale, counter_paper);
      auto value = index;
      // Fills the places from the right, so 123 shows as 00000123. Digits beyond the eighth are
      // dropped, and 100000000 shows as zeros.
      for (auto digit = counter_digits - 1; digit >= 0; --digit) {
        const auto &rows = digit_rows[value % 10];
        value /= 10;
        auto digit_left = counter_left + digit_scale + digit * digit_width;
        for (std::int32_t r = 0; r < 5; ++r) {
          for (std::int32_t c = 0; c < 3; ++c) {
            // 4 >> c tests the leftmost bit first: row value 6, binary 110, lights the left and
            // middle cells.
            if (rows[r] & (4 >> c)) {
              fill_rect(presentation, digit_left + c * digit_scale, counter_top + digit_scale + r * digit_scale, digit_scale, digit_scale, counter_ink);
            }
          }
        }
      }
    }

    // Makes sure the picture fits the output's current mode and returns true if it had to be
    // replaced, in which case everything must be redrawn.
    bool allocate(presentation_t &presentation, const output_t &output) {
      auto width = scanout_width(output.mode);
      auto height = scanout_height(output.mode);
      if (presentation.width == width && presentation.height == height && presentation.format == output.mode.format && !presentation.picture->empty()) {
        return false;
      }
      presentation.width = width;
      presentation.height = height;
      presentation.format = output.mode.format;
      // A new vector is made instead of resizing the old one, so whoever still holds the old
      // shared pointer keeps a picture of unchanged size.
      presentation.picture = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * bytes_per_pixel(output.mode.format), 0);
      // Tells present that there is no earlier square to wipe out in the new picture.
      presentation.square_x = -1;
      return true;
    }
  }  // namespace

  // Computes each time from the epoch instead of adding up periods, so rounding does not
  // accumulate. At 60/1 Hz, refresh 1 falls 16666666 ns after the epoch, with the fraction cut
  // off.
  nanoseconds refresh_time(nanoseconds epoch, std::uint64_t index, const mode_t &mode) {
    auto numerator = std::max<std::uint32_t>(mode.refresh_numerator, 1);
    // The product needs 128 bits: with a denominator of 1001 it would outgrow 64 bits near index
    // 18 million.
    auto nanos = static_cast<unsigned __int128>(index) * mode.refresh_denominator * 1'000'000'000u / numerator;
    return epoch + nanoseconds {static_cast<long long>(nanos)};
  }

  std::uint64_t refresh_index_at(nanoseconds epoch, nanoseconds now, const mode_t &mode) {
    // Before the epoch the answer is refresh 0. A zero denominator would divide by zero below, and
    // would also give every refresh the same time, so the loop could not end.
    if (now <= epoch || mode.refresh_denominator == 0) {
      return 0;
    }
    auto elapsed = static_cast<unsigned __int128>((now - epoch).count());
    auto index = static_cast<std::uint64_t>(elapsed * mode.refresh_numerator / (static_cast<unsigned __int128>(mode.refresh_denominator) * 1'000'000'000u));
    // Truncated refresh times may fall just before the exact ones.
    while (refresh_time(epoch, index + 1, mode) <= now) {
      // At 60 Hz and 16666666 ns after the epoch, the division gives 0 although refresh_time puts
      // refresh 1 at that very moment; this step corrects it to 1.
      ++index;
    }
    return index;
  }

  presentation_t &presentation_of(world_t &world, const output_t &output, nanoseconds now) {
    // The first call for an output fixes its epoch, from which its refreshes are counted; later
    // calls leave it alone. The returned reference survives the insertion of other outputs but not
    // an unplug or a scene change.
    auto [found, added] = world.presentations.try_emplace(output.device_name);
    if (added) {
      found->second.epoch = now;
      found->second.last_present = now;
    }
    return found->second;
  }

  // Brings the picture to the state of refresh index. Skipped refreshes need no drawing of their
  // own, since the square and counter depend on index alone and only the last drawn square has to
  // be wiped out.
  void present(presentation_t &presentation, const output_t &output, std::uint64_t index) {
    auto redraw_all = allocate(presentation, output);
    // The bookkeeping comes before the format check, so frames are counted for float pictures too.
    presentation.presented = index;
    presentation.last_present = refresh_time(presentation.epoch, index, output.mode);
    if (bytes_per_pixel(presentation.format) != 4) {
      return;  // 16-bit float pictures stay black
    }
    if (redraw_all) {
      draw_bars(presentation, 0, 0, presentation.width, presentation.height);
    }
    // Has to happen before square_x and square_y are overwritten, as they are the only record of
    // where the old square is.
    if (presentation.square_x >= 0) {
      draw_bars(presentation, presentation.square_x, presentation.square_y, square_size, square_size);
    }
    // Keeps the whole square inside the picture and, for widths up to 64, the divisor below above
    // zero. At width 1920 travel is 1856, so the square is back at the left edge after 232
    // refreshes.
    auto travel = std::max<std::int32_t>(static_cast<std::int32_t>(presentation.width) - square_size, 1);
    presentation.square_x = static_cast<std::int32_t>((index * square_step) % travel);
    presentation.square_y = static_cast<std::int32_t>(presentation.height / 2) - square_size / 2;
    fill_rect(presentation, presentation.square_x, presentation.square_y, square_size, square_size, square_colour);
    // Drawn last so that it stays readable where the square or the restored bars cross it on a low
    // picture.
    draw_counter(presentation, index);
  }

  // The mode holds the size of the desktop as the user sees it; a quarter turn swaps the sides for
  // scan-out. A 1080x1920 desktop with rotate90 is scanned out as 1920x1080.
  std::uint32_t scanout_width(const mode_t &mode) {
    auto quarter_turn = mode.rotation == rotation_e::rotate90 || mode.rotation == rotation_e::rotate270;
    return quarter_turn ? mode.height : mode.width;
  }

  std::uint32_t scanout_height(const mode_t &mode) {
    auto quarter_turn = mode.rotation == rotation_e::rotate90 || mode.rotation == rotation_e::rotate270;
    return quarter_turn ? mode.width : mode.height;
  }

  std::uint32_t bytes_per_pixel(std::uint32_t format) {
    return format == format_r16g16b16a16_float ? 8 : 4;
  }

  // Moves 4 pixels right per refresh and jumps back to the base position after 64 refreshes. It
  // does not look at pointer_moves, so callers have to decide whether the movement applies.
  std::int32_t pointer_x_at(const output_t &output, std::uint64_t index) {
    return output.pointer_x + static_cast<std::int32_t>((index * pointer_step) % pointer_travel);
  }

  std::int32_t pointer_y_at(const output_t &output, std::uint64_t index) {
    // Half the horizontal speed, so y takes 128 refreshes to repeat: at index 64 x is back at its
    // base while y is 128 below.
    return output.pointer_y + static_cast<std::int32_t>((index * pointer_step / 2) % pointer_travel);
  }
}  // namespace winsim::display
