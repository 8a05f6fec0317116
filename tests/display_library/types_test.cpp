/**
 * @file tests/display_library/types_test.cpp
 * @brief EDID identity parsing and the equality of the display value types.
 */
#include "display_library/logging.h"
#include "display_library/types.h"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {
  using namespace display_device;
  using level_e = Logger::LogLevel;

  /** A 128-byte base block with a valid header and checksum and these bytes 8 to 15. */
  std::vector<std::byte> edidBlock(std::vector<std::uint8_t> identity, std::size_t size = 128) {
    // The size must be at least 128 because byte 127 is written below. An identity shorter than
    // eight bytes leaves the rest of bytes 8 to 15 at zero.
    std::vector<std::uint8_t> block(size, 0);
    const std::uint8_t header[] {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(std::begin(header), std::end(header), block.begin());
    std::copy(identity.begin(), identity.end(), block.begin() + 8);
    // All 128 bytes must add up to a multiple of 256. For the identity 0x04, 0x43 the sum is 6 *
    // 255 + 4 + 67 = 1601, the remainder 65 and the checksum byte 191. The outer modulo gives 0
    // when the sum is already a multiple.
    const unsigned sum = std::accumulate(block.begin(), block.begin() + 127, 0u);
    block[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    std::vector<std::byte> bytes;
    for (const auto value : block) {
      bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
  }

  class EdidDataParse: public ::testing::Test {
  protected:
    void SetUp() override {
      Logger::get().setCustomCallback([this](level_e level, const std::string &text) {
        // Lines of another level get a prefix instead of being dropped, so an exact comparison
        // with the expected warnings fails on them too.
        warnings_.push_back(level == level_e::warning ? text : "other: " + text);
      });
    }

    void TearDown() override {
      // The logger is shared by the whole process and the callback captures this fixture, so it
      // has to be removed before the fixture is destroyed.
      Logger::get().setCustomCallback({});
    }

    std::vector<std::string> warnings_;
  };

  TEST_F(EdidDataParse, ReadsManufacturerProductCodeAndSerial) {
    // The manufacturer is three 5-bit letters in big-endian order: 0x0443 splits into 1, 2, 3,
    // hence "ABC". The product code and the serial are little-endian: 0x34, 0x12 reads as "1234",
    // padded to four hex digits, and 0x00, 0x01, 0x00, 0x00 as 256.
    const struct {
      std::vector<std::uint8_t> identity;
      EdidData expected;
    } cases[] {
      {{0x04, 0x43, 0x34, 0x12, 0x00, 0x01, 0x00, 0x00}, {"ABC", "1234", 256}},
      {{0x84, 0x43, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00}, {"ABC", "000A", 1}},  // bit 7 of byte 8 is not examined
      {{0x04, 0x43, 0xCD, 0xAB, 0xFF, 0xFF, 0xFF, 0xFF}, {"ABC", "ABCD", 0xFFFFFFFF}},
    };
    for (const auto &test : cases) {
      EXPECT_EQ(EdidData::parse(edidBlock(test.identity)), test.expected);
    }
    EXPECT_TRUE(warnings_.empty());
  }

  TEST_F(EdidDataParse, ExtensionBlocksAreNotExamined) {
    auto edid = edidBlock({0x04, 0x43, 0x34, 0x12, 0x00, 0x01, 0x00, 0x00}, 128);
    // Appends 128 filler bytes behind a valid base block; the result must equal that of the base
    // block alone.
    edid.resize(256, std::byte {0x5A});
    EXPECT_EQ(EdidData::parse(edid), (EdidData {"ABC", "1234", 256}));
  }

  TEST_F(EdidDataParse, RejectsWithTheFirstFailedCheckOnly) {
    auto bad_header_and_checksum = edidBlock({0x04, 0x43});
    // Changed after the checksum was computed, so both checks would fail; the single expected
    // warning shows that the header is tested first.
    bad_header_and_checksum[1] = std::byte {0x00};
    auto bad_checksum = edidBlock({0x04, 0x43});
    bad_checksum[127] = static_cast<std::byte>(std::to_integer<unsigned>(bad_checksum[127]) + 1);

    // Empty input is rejected silently, while 127 bytes fail on size before the header is looked
    // at. The identity 0x0021 splits into 0, 1, 1, and 0 lies below 1, the value for the letter A.
    const struct {
      std::vector<std::byte> edid;
      std::vector<std::string> expected_warnings;
    } cases[] {
      {{}, {}},
      {std::vector<std::byte>(127, std::byte {0}), {"EDID data size is too small: 127"}},
      {bad_header_and_checksum, {"EDID data does not contain fixed header."}},
      {bad_checksum, {"EDID checksum verification failed."}},
      {edidBlock({0x00, 0x21}), {"EDID manufacturer id is out of range."}},
    };
    for (const auto &test : cases) {
      warnings_.clear();
      EXPECT_FALSE(EdidData::parse(test.edid));
      EXPECT_EQ(warnings_, test.expected_warnings);
    }
  }

  // Equality goes by the stored parts and not by the numeric value, so 1/1 differs from 2/2, and
  // 60.0 held as a double differs from 60/1 held as a fraction.
  TEST(DisplayTypesEquality, FractionsAreNotReducedAndAlternativesDiffer) {
    EXPECT_NE((Rational {1, 1}), (Rational {2, 2}));
    SingleDisplayConfiguration as_double;
    as_double.refresh_rate = FloatingPoint {60.0};
    SingleDisplayConfiguration as_fraction;
    as_fraction.refresh_rate = FloatingPoint {Rational {60, 1}};
    EXPECT_NE(as_double, as_fraction);
    EXPECT_EQ(SingleDisplayConfiguration {}, SingleDisplayConfiguration {});
    EXPECT_EQ(EnumeratedDevice {}, EnumeratedDevice {});
  }

  TEST(DisplayTypesEquality, DisplayInfoToleratesRoundOffOnlyThere) {
    EnumeratedDevice::Info lhs;
    EnumeratedDevice::Info rhs;
    lhs.resolution_scale = 60.0;
    rhs.resolution_scale = 60.0 + 1e-12;
    EXPECT_EQ(lhs, rhs);
    // The gap of 1e-300 is far smaller than the 1e-12 accepted above and still counts as a
    // difference, so the tolerance cannot be a fixed absolute margin.
    rhs.resolution_scale = 0.0;
    lhs.resolution_scale = 1e-300;
    EXPECT_NE(lhs, rhs);

    // The same offset of 1e-12 makes two configurations unequal: a requested refresh rate is
    // compared exactly.
    SingleDisplayConfiguration exact_lhs;
    SingleDisplayConfiguration exact_rhs;
    exact_lhs.refresh_rate = FloatingPoint {60.0};
    exact_rhs.refresh_rate = FloatingPoint {60.0 + 1e-12};
    EXPECT_NE(exact_lhs, exact_rhs);
  }
}  // namespace
