/**
 * @file tests/process/app_ids_test.cpp
 * @brief Application ids and cover image resolution.
 */
#include <array>
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "src/process/app_ids.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  namespace fs = std::filesystem;

  /** The id the catalogue gives a CRC: the absolute value of the CRC read as signed 32 bits. */
  std::string expected_id(std::uint32_t crc) {
    // Reads the same bits as two's complement: 0xFFFFFFFE becomes -2, whose id is "2".
    const auto value = static_cast<std::int32_t>(crc);
    // The value is widened before it is negated, because negating INT32_MIN in 32 bits overflows.
    // That value is handled apart, as widening alone would give "2147483648" without the minus.
    return value == INT32_MIN ? "-2147483648" : std::to_string(value < 0 ? -static_cast<std::int64_t>(value) : value);
  }

  /**
   * Four bytes that, appended to `prefix`, make its CRC-32 equal `target`:
   * walk the CRC register back from the target, then forward from the prefix.
   */
  std::string forge_crc(const std::string &prefix, std::uint32_t target) {
    // Each entry is what eight shifts of the reflected CRC-32 do to one low byte, so a whole byte
    // can be processed with a single lookup.
    std::array<std::uint32_t, 256> table {};
    for (std::uint32_t index = 0; index < 256; ++index) {
      std::uint32_t value = index;
      for (int round = 0; round < 8; ++round) {
        value = (value & 1) ? (value >> 1) ^ 0xEDB88320 : value >> 1;
      }
      table[index] = value;
    }
    // The top bytes of the 256 entries all differ, so a top byte alone tells which entry was used.
    // This makes the table lookup reversible.
    std::array<std::uint8_t, 256> index_of_top_byte {};
    for (std::uint32_t index = 0; index < 256; ++index) {
      index_of_top_byte[table[index] >> 24] = static_cast<std::uint8_t>(index);
    }

    std::array<std::uint8_t, 4> indexes {};
    // A CRC-32 is the complement of its final register, so the register must end at the complement
    // of the target.
    std::uint32_t state = ~target;
    for (int step = 3; step >= 0; --step) {
      // A forward step shifts the register right by 8 and then XORs an entry in. The shift leaves
      // the top byte zero, so the top byte seen here comes from the entry alone.
      indexes[step] = index_of_top_byte[state >> 24];
      // Undoes that step. The low byte shifted out is unknown and left as zero; it never reaches
      // the top within the four lookups, so the indexes are not affected by it.
      state = (state ^ table[indexes[step]]) << 8;
    }
    // Complementing the finished CRC gives back the register as it stood after the prefix, from
    // which the four new bytes continue.
    std::uint32_t forward = ~proc::crc32(prefix);
    std::string suffix;
    for (auto index : indexes) {
      // The CRC looks up its table at the low register byte XOR the input byte, so XORing the
      // register with the wanted index yields the byte to append.
      suffix += static_cast<char>((forward ^ index) & 0xFF);
      // Advances the register just as the CRC would on that byte, so the next one is computed from
      // the right state.
      forward = (forward >> 8) ^ table[index];
    }
    return prefix + suffix;
  }

  /** Runs each test in a fresh working folder, where "assets" lies. */
  class app_image_test: public ::testing::Test {
  protected:
    void SetUp() override {
      // Covers are looked up and returned relative to the working folder, so it must be the
      // temporary one. The old path has to be read before the change.
      previous_ = fs::current_path();
      fs::current_path(folder_.path());
    }

    void TearDown() override {
      // Runs before folder_ is destroyed, so the process has left the folder by then.
      fs::current_path(previous_);
    }

    test_support::temp_folder_t folder_;
    test_support::log_capture_t log_;

  private:
    fs::path previous_;
  };

  TEST(app_ids_crc32, matches_the_zlib_check_values) {
    // The register starts with all bits set and is complemented at the end, so empty input gives
    // 0.
    EXPECT_EQ(0u, proc::crc32(""));
    EXPECT_EQ(0xCBF43926u, proc::crc32("123456789"));
    EXPECT_EQ(0x414FA339u, proc::crc32("The quick brown fox jumps over the lazy dog"));
  }

  TEST(app_ids_digest, hashes_content_and_treats_a_missing_file_as_empty) {
    test_support::temp_folder_t folder;
    const auto file = folder.write("abc.txt", "abc");
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", proc::file_sha256(file.string()));
    // A file that cannot be opened gives the digest of no bytes and no error. The id of the
    // missing steam cover below rests on this.
    EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", proc::file_sha256((folder.path() / "none").string()));
  }

  TEST(app_ids_png, needs_the_whole_signature_in_a_readable_file) {
    test_support::temp_folder_t folder;
    EXPECT_TRUE(proc::is_png_file(folder.write("a.png", test_support::png_bytes())));
    EXPECT_TRUE(proc::is_png_file(folder.write("exact.png", test_support::png_bytes(""))));
    // The PNG signature is eight bytes long; seven of them are not enough.
    EXPECT_FALSE(proc::is_png_file(folder.write("short.png", test_support::png_bytes("").substr(0, 7))));
    EXPECT_FALSE(proc::is_png_file(folder.write("text.png", "not a picture")));
    EXPECT_FALSE(proc::is_png_file(folder.path() / "missing.png"));
    // A folder cannot be read as a file and must give false, not an exception.
    EXPECT_FALSE(proc::is_png_file(folder.path()));
  }

  TEST_F(app_image_test, falls_back_to_the_default_cover_and_says_why) {
    folder_.write("assets/x.png", "not a picture");
    folder_.write("elsewhere.png", "not a picture either");
    // An empty path and one without a PNG extension fall back silently. A missing file is logged
    // by the path as given, a file found but not a PNG by the path it was resolved to.
    struct case_t {
      std::string image_path;
      const char *warning;  // nullptr: nothing logged
    } cases[] = {
      {"", nullptr},
      {"cover.jpg", nullptr},
      {"missing.png", "Couldn't find app image at path [missing.png]"},
      {"x.png", "Invalid PNG file at path [\"assets/x.png\"]"},
      {(folder_.path() / "elsewhere.png").string(), "Invalid PNG file at path ["},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.image_path);
      test_support::log_capture_t log;
      EXPECT_EQ("assets/box.png", proc::resolve_app_image(c.image_path));
      if (c.warning) {
        EXPECT_TRUE(log.contains(c.warning)) << log.text();
      } else {
        EXPECT_EQ("", log.text());
      }
    }
  }

  TEST_F(app_image_test, finds_png_files_under_assets_or_where_they_are) {
    // The extension matches without regard to case, and the result keeps the spelling given.
    folder_.write("assets/IMAGE.PNG", test_support::png_bytes());
    const auto outside = folder_.write("covers/game.png", test_support::png_bytes());
    EXPECT_EQ("assets/IMAGE.PNG", proc::resolve_app_image("IMAGE.PNG"));
    EXPECT_EQ(outside.string(), proc::resolve_app_image(outside.string()));
    // No such file exists in this folder, yet the path is returned and nothing is logged: this one
    // name skips the checks that other covers go through.
    EXPECT_EQ("assets/steam.png", proc::resolve_app_image("./assets/steam.png"));
    EXPECT_EQ("", log_.text());
  }

  TEST_F(app_image_test, ids_come_from_name_and_image_content) {
    const auto plain = [](const std::string &name, const std::string &image) {
      return proc::make_app_ids(name, image, 0).plain_id;
    };
    EXPECT_EQ(expected_id(proc::crc32("Desktop")), plain("Desktop", ""));
    // The indexed form hashes the name with the index written after it.
    EXPECT_EQ(expected_id(proc::crc32("Desktop2")), proc::make_app_ids("Desktop", "", 2).indexed_id);

    // The digest stands for the image, so its file name does not matter.
    folder_.write("assets/one.png", test_support::png_bytes("same"));
    folder_.write("assets/two.png", test_support::png_bytes("same"));
    folder_.write("assets/three.png", test_support::png_bytes("other"));
    EXPECT_EQ(plain("Game", "one.png"), plain("Game", "two.png"));
    EXPECT_NE(plain("Game", "one.png"), plain("Game", "three.png"));
    // An empty image path adds no digest, so the id comes from the name alone.
    EXPECT_NE(plain("Game", "one.png"), plain("Game", ""));

    // A steam cover that is missing still counts as an image: the digest of empty input.
    EXPECT_EQ(expected_id(proc::crc32("Steame3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")), plain("Steam", "./assets/steam.png"));
  }

  TEST(app_ids_sign, only_the_lowest_value_keeps_its_minus) {
    const auto minimum = forge_crc("App", 0x80000000);
    // Checks the forged name first, so that a mistake in forge_crc() is not taken for one in
    // make_app_ids().
    ASSERT_EQ(0x80000000u, proc::crc32(minimum));
    EXPECT_EQ("-2147483648", proc::make_app_ids(minimum, "", 0).plain_id);

    // Read as signed this is -2, an ordinary negative value that loses its minus.
    const auto negative = forge_crc("App", 0xFFFFFFFE);
    ASSERT_EQ(0xFFFFFFFEu, proc::crc32(negative));
    EXPECT_EQ("2", proc::make_app_ids(negative, "", 0).plain_id);
  }

  TEST_F(app_image_test, an_assets_candidate_whose_existence_cannot_be_told_is_an_error) {
    // Failures of the file system that no rights get around.
    fs::create_directories(folder_.path() / "assets");
    // The link's target is relative to the folder that holds the link, so it names itself and
    // following it never ends.
    fs::create_symlink("loop.png", folder_.path() / "assets" / "loop.png");
    struct case_t {
      const char *name;
      std::string image_path;
      std::errc error;
    };
    // The first name is four characters over NAME_MAX, because `.png` is added to a part that
    // already has the full length.
    const case_t cases[] = {
      {"a name longer than a folder entry may be", std::string(NAME_MAX, 'x') + ".png", std::errc::filename_too_long},
      {"a link that points at itself", "loop.png", std::errc::too_many_symbolic_link_levels},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      try {
        proc::resolve_app_image(c.image_path);
        ADD_FAILURE() << "no error for [" << c.image_path << ']';
      } catch (const fs::filesystem_error &error) {
        EXPECT_EQ(error.code(), c.error);
        // The error names the candidate under assets, so it was raised there and not on the path
        // as given.
        EXPECT_EQ(error.path1(), fs::path {"assets"} / c.image_path);
      }
      // The error passes through make_app_ids() too: no id is made from a cover whose state is
      // unknown.
      EXPECT_THROW(proc::make_app_ids("Game", c.image_path, 0), fs::filesystem_error);
    }
  }
}  // namespace
