/**
 * @file winsim/src/display_config/monitors.cpp
 * @brief Monitor descriptions for scenes: EDID blocks and supported modes.
 */
#include <numeric>

#include <winsim/display.h>

namespace winsim::display {
  // Fills in the identity fields, version and checksum of a 128-byte base block; bytes not
  // assigned here stay zero.
  std::vector<std::uint8_t> make_edid(const std::string &manufacturer, std::uint16_t product_code, std::uint32_t serial_number) {
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[] {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), edid.begin());
    // Maps 'A' to 1 through 'Z' to 26 in five bits. A name shorter than three letters yields 0 for
    // the missing places, and letters past the third are not read.
    auto letter = [&](std::size_t index) -> unsigned {
      return index < manufacturer.size() ? static_cast<unsigned>(manufacturer[index] - 'A' + 1) & 0x1Fu : 0u;
    };
    // "ABC" packs to 1024 + 64 + 3 = 0x0443. This field is stored high byte first, unlike the
    // product code and serial number below.
    const unsigned packed = (letter(0) << 10u) | (letter(1) << 5u) | letter(2);
    edid[8] = static_cast<std::uint8_t>(packed >> 8u);
    edid[9] = static_cast<std::uint8_t>(packed & 0xFFu);
    edid[10] = static_cast<std::uint8_t>(product_code & 0xFFu);
    edid[11] = static_cast<std::uint8_t>(product_code >> 8u);
    for (std::size_t index = 0; index < 4; ++index) {
      edid[12 + index] = static_cast<std::uint8_t>(serial_number >> (8u * index));
    }
    edid[18] = 1;  // EDID version 1.4
    edid[19] = 4;
    // Must follow every other write to the block, since the last byte brings the sum of all 128 to
    // a multiple of 256. A sum of 1000 leaves 232, so the byte is 24; the outer remainder turns
    // 256 into 0 when the sum already fits.
    const unsigned sum = std::accumulate(edid.begin(), edid.end() - 1, 0u);
    edid[127] = static_cast<std::uint8_t>((256u - sum % 256u) % 256u);
    return edid;
  }

  std::vector<mode_t> default_supported_modes() {
    auto mode = [](std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
      mode_t supported;
      supported.width = width;
      supported.height = height;
      supported.refresh_numerator = refresh;
      supported.refresh_denominator = 1;
      return supported;
    };
    return {
      mode(3840, 2160, 60),
      mode(3840, 2160, 120),
      mode(2560, 1440, 60),
      mode(2560, 1440, 120),
      mode(1920, 1080, 60),
      mode(1920, 1080, 120),
      mode(1280, 720, 60),
      mode(1024, 768, 60),
    };
  }
}  // namespace winsim::display
