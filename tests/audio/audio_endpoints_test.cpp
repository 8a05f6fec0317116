/**
 * @file tests/audio/audio_endpoints_test.cpp
 * @brief Speaker layouts, wave format text, virtual sink names and finding
 *        playback endpoints by id or name.
 */
#include <ksmedia.h>

#include "src/platform/windows/audio/audio_control.h"
#include "src/platform/windows/audio/audio_layouts.h"
#include "tests/audio/audio_scene.h"

namespace {
  using platf::audio::endpoint_field_e;
  using platf::audio::layouts;

  // Checks the fixed table of layouts that the control picks its device formats from: masks,
  // derived sizes and the order of entries. The order matters because formats are tried from the
  // front.
  TEST(audio_endpoints, device_format_lists_follow_each_layout) {
    ASSERT_EQ(layouts.size(), 3u);
    EXPECT_EQ(layouts[0].capture_mask, 0x3u);
    EXPECT_EQ(layouts[1].capture_mask, 0x3Fu);
    EXPECT_EQ(layouts[2].capture_mask, 0x63Fu);
    // Packed 24-bit samples take 3 bytes, so two channels give a block of 6 bytes, and 6 times
    // 48000 is 288000 bytes a second.
    const auto &stereo_s24 = layouts[0].device_formats[1];
    EXPECT_EQ(stereo_s24.Format.nBlockAlign, 6);
    EXPECT_EQ(stereo_s24.Format.nAvgBytesPerSec, 288000u);
    // Eight channels of 2 bytes make a block of 16 bytes, and 16 times 48000 is 768000 bytes a
    // second.
    const auto &surround71_s16 = layouts[2].device_formats[4];
    EXPECT_EQ(surround71_s16.Format.nBlockAlign, 16);
    EXPECT_EQ(surround71_s16.Format.nAvgBytesPerSec, 768000u);

    struct case_t {
      std::size_t layout;
      std::vector<std::string> described;
    };
    // The texts name the valid bits and not the container size, which is why S24 entries appear
    // twice: once in 32-bit containers and once packed. In the 5.1 list each sample format comes
    // with back speakers first, then with side speakers.
    for (const auto &[layout, described] : {
           case_t {0, {"S24 48000 2.0", "S24 48000 2.0", "S16 48000 2.0", "F32 48000 2.0", "S32 48000 2.0"}},
           case_t {1, {"F32 48000 5.1", "F32 48000 5.1 (sidespeakers)", "S32 48000 5.1", "S32 48000 5.1 (sidespeakers)", "S24 48000 5.1", "S24 48000 5.1 (sidespeakers)", "S24 48000 5.1", "S24 48000 5.1 (sidespeakers)", "S16 48000 5.1", "S16 48000 5.1 (sidespeakers)"}},
           case_t {2, {"F32 48000 7.1", "S32 48000 7.1", "S24 48000 7.1", "S24 48000 7.1", "S16 48000 7.1"}},
         }) {
      const auto &formats = layouts[layout].device_formats;
      ASSERT_EQ(formats.size(), described.size());
      for (std::size_t index = 0; index < formats.size(); ++index) {
        EXPECT_EQ(platf::audio::describe_waveformat(formats[index]), described[index]) << layouts[layout].name << " entry " << index;
        EXPECT_EQ(formats[index].Format.nChannels, layouts[layout].channels);
        // WAVEFORMATEXTENSIBLE carries 22 bytes beyond the plain WAVEFORMATEX header, and cbSize
        // has to say so.
        EXPECT_EQ(formats[index].Format.cbSize, 22);
      }
    }
    // S24in32 sits in 32-bit containers.
    EXPECT_EQ(layouts[0].device_formats[0].Format.wBitsPerSample, 32);
  }

  TEST(audio_endpoints, unknown_masks_and_sample_kinds_are_described_as_such) {
    auto format = layouts[0].device_formats[0];
    // Mask 0x33 is a four-speaker arrangement that matches none of the known layouts, so the text
    // falls back to the channel count.
    format.dwChannelMask = 0x33;
    format.Format.nChannels = 4;
    EXPECT_EQ(platf::audio::describe_waveformat(format), "S24 48000 4 channels (unrecognized)");
    // An all-zero subformat is neither PCM nor float. Only the first seven characters are
    // compared, the length of "UNKNOWN".
    format.SubFormat = GUID {};
    EXPECT_EQ(platf::audio::describe_waveformat(format).substr(0, 7), "UNKNOWN");
  }

  TEST(audio_endpoints, virtual_sink_names_parse_to_layout_and_id) {
    struct case_t {
      std::string sink;
      int layout;  // -1: not a virtual sink name
      std::u16string id;
    };
    // Whatever follows the layout prefix is taken as the id without a check, so "x" is accepted
    // and a bare prefix gives an empty id. Prefixes are case-sensitive, and an unlisted layout
    // such as 6.1 is refused.
    for (const auto &[sink, layout, id] : {
           case_t {"virtual-Stereo", 0, u""},
           case_t {"virtual-Surround 7.1{0.0.0.00000000}.{abc}", 2, u"{0.0.0.00000000}.{abc}"},
           case_t {"virtual-Surround 5.1x", 1, u"x"},
           case_t {"Virtual-Stereo", -1, u""},
           case_t {"virtual-Surround 6.1abc", -1, u""},
           case_t {"", -1, u""},
         }) {
      const auto parsed = platf::audio::parse_virtual_sink(sink);
      if (layout < 0) {
        EXPECT_FALSE(parsed) << sink;
        // There is no parsed value to inspect for a refused name, so the checks below are skipped.
        continue;
      }
      ASSERT_TRUE(parsed) << sink;
      // Comparing addresses shows that the result refers to the entry in the shared table and is
      // not a copy of it.
      EXPECT_EQ(&parsed->layout, &layouts[layout]) << sink;
      EXPECT_EQ(parsed->endpoint_id, id) << sink;
    }
  }

  // Gives each lookup test its own scene and an initialised control. Setup and teardown nest: the
  // scene comes up before the control is initialised and goes down after the control is released.
  class audio_endpoint_lookup: public test_support::audio_scene_t {
  protected:
    void SetUp() override {
      audio_scene_t::SetUp();
      ASSERT_EQ(control->init(), 0);
    }

    void TearDown() override {
      control.reset();
      audio_scene_t::TearDown();
    }

    // Searches for one text in each of the name fields; the result tells which field matched and
    // the id of the endpoint found.
    std::optional<std::pair<endpoint_field_e, std::u16string>> find(const std::u16string &name) {
      return control->find_device_id(platf::audio::match_by_any_name(name));
    }

    std::unique_ptr<platf::audio::audio_control_t> control = std::make_unique<platf::audio::audio_control_t>();
  };

  TEST_F(audio_endpoint_lookup, earlier_fields_win_whatever_the_endpoint_order) {
    // The first endpoint's friendly name is the second endpoint's id.
    auto first = headphones();
    // Both endpoints now match "second", the one added first by its friendly name and the other by
    // its id. A search that took the first matching endpoint would return the wrong one.
    first.friendly_name = u"second";
    winsim::audio::add_endpoint(first);
    auto second = headphones();
    second.id = u"second";
    winsim::audio::add_endpoint(second);
    const auto found = find(u"second");
    ASSERT_TRUE(found);
    // The id is compared across the endpoints before friendly names count, so the later endpoint
    // wins.
    EXPECT_EQ(found->first, endpoint_field_e::endpoint_id);
    EXPECT_EQ(found->second, u"second");
  }

  TEST_F(audio_endpoint_lookup, names_match_exactly_active_endpoints_in_enumeration_order) {
    auto twin = headphones();
    // The twin keeps the same names under another id, so the results show which of two equal
    // matches is taken: the one added first.
    twin.id = u"twin";
    winsim::audio::add_endpoint(headphones());
    winsim::audio::add_endpoint(twin);
    auto unplugged = headphones();
    unplugged.id = u"unplugged";
    unplugged.friendly_name = u"Unplugged";
    unplugged.state = DEVICE_STATE_UNPLUGGED;
    winsim::audio::add_endpoint(unplugged);

    struct case_t {
      std::u16string name;
      std::optional<endpoint_field_e> field;
      std::u16string id;
    };
    // Matching is exact and case-sensitive, an unplugged endpoint is not found even by its right
    // name, and an empty name matches nothing.
    for (const auto &[name, field, id] : {
           case_t {u"Headphones (USB Audio)", endpoint_field_e::friendly_name, headphones().id},
           case_t {u"headphones (usb audio)", std::nullopt, u""},
           case_t {u"USB Audio", endpoint_field_e::interface_name, headphones().id},
           case_t {u"Speakers", endpoint_field_e::description, winsim::audio::default_speakers_id},
           case_t {u"Unplugged", std::nullopt, u""},
           case_t {u"", std::nullopt, u""},
         }) {
      const auto found = find(name);
      // Stops the test on a mismatch, so the optional field is dereferenced below only when it
      // holds a value.
      ASSERT_EQ(found.has_value(), field.has_value());
      if (found) {
        EXPECT_EQ(found->first, *field);
        EXPECT_EQ(found->second, id);
      }
    }
    // With no fields to match there can be no result, although endpoints are present.
    EXPECT_FALSE(control->find_device_id({}));
  }

  // The three endpoints share their names, so the result depends on which of them can be read. One
  // unreadable endpoint must not end the search for the others.
  TEST_F(audio_endpoint_lookup, unreadable_endpoints_are_skipped_and_enumeration_failures_logged) {
    auto no_id = headphones();
    no_id.id_unreadable = true;
    winsim::audio::add_endpoint(no_id);
    auto no_properties = headphones();
    no_properties.id = u"no properties";
    no_properties.properties_unreadable = true;
    winsim::audio::add_endpoint(no_properties);
    auto readable = headphones();
    readable.id = u"readable";
    winsim::audio::add_endpoint(readable);

    auto found = find(u"Headphones (USB Audio)");
    ASSERT_TRUE(found);
    // The first endpoint has no id to return and the second no names to compare, so the search
    // goes on to the third.
    EXPECT_EQ(found->second, u"readable");
    found = find(u"no properties");
    ASSERT_TRUE(found) << "its id is still readable";
    EXPECT_EQ(found->first, endpoint_field_e::endpoint_id);

    // The endpoint looked for is present and was found a moment ago, so the empty result comes
    // from the failed enumeration alone.
    winsim::fail_next("IMMDeviceEnumerator::EnumAudioEndpoints", static_cast<std::uint32_t>(E_OUTOFMEMORY));
    EXPECT_FALSE(find(u"readable"));
    EXPECT_TRUE(log.contains("Couldn't enumerate: [0x8007000E]"));
  }
}  // namespace
