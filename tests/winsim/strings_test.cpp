/**
 * @file tests/winsim/strings_test.cpp
 * @brief UTF-8 / UTF-16 conversion of the substitute, checked against glibc's iconv.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <iconv.h>
#include <windows.h>

namespace {

  // Converts with glibc's iconv, an independent reference for well-formed text.
  template <class Output, class Input>
  Output iconv_convert(const Input &input, const char *to, const char *from) {
    iconv_t converter = iconv_open(to, from);
    // iconv_open reports failure as -1, not null. The empty result then also fails the caller's
    // comparisons.
    if (converter == reinterpret_cast<iconv_t>(-1)) {
      ADD_FAILURE() << "iconv_open " << from << " -> " << to;
      return {};
    }
    // iconv counts bytes on both sides, so the unit count is scaled by the unit size here and
    // divided out again at the end.
    auto in_bytes = input.size() * sizeof(typename Input::value_type);
    // Twice the input leaves ample room: a UTF-32 unit takes 4 bytes and becomes at most 4 bytes
    // of UTF-8 or UTF-16. With too little room iconv would stop early and return -1.
    std::string out(in_bytes * 2 + 16, '\0');
    auto in_pointer = const_cast<char *>(reinterpret_cast<const char *>(input.data()));
    auto out_pointer = out.data();
    auto out_left = out.size();
    auto converted = iconv(converter, &in_pointer, &in_bytes, &out_pointer, &out_left);
    iconv_close(converter);
    EXPECT_NE(static_cast<std::size_t>(-1), converted);
    // out_left is the part iconv did not fill, so the difference is the number of bytes written.
    out.resize(out.size() - out_left);
    return Output(reinterpret_cast<const typename Output::value_type *>(out.data()), out.size() / sizeof(typename Output::value_type));
  }

  // Every Unicode scalar value once: U+0000..U+10FFFF without the surrogates.
  std::u32string every_scalar_value() {
    std::u32string text;
    for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
      if (code_point < 0xD800 || code_point > 0xDFFF) {
        text.push_back(code_point);
      }
    }
    return text;
  }

  // What a conversion returned, the last error right after it, and the text. A failed size query
  // gives result 0 and empty text.
  struct to_wide_t {
    int result;
    DWORD error;
    std::u16string text;
  };

  // The two calls a caller makes: size query, then conversion into exactly that size.
  to_wide_t to_wide(const std::string &text, DWORD flags = MB_ERR_INVALID_CHARS) {
    // Clearing the last error first ensures that a code read afterwards was set by these calls and
    // not left from an earlier one.
    SetLastError(0);
    auto size = MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size == 0) {
      return {0, GetLastError(), {}};
    }
    // The length is passed explicitly, so the input's terminator is not converted and the buffer
    // needs no extra unit for it.
    std::u16string out(size, u'\0');
    auto written = MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), size);
    return {written, GetLastError(), out};
  }

  // The same record for the opposite direction, with UTF-8 text.
  struct to_utf8_t {
    int result;
    DWORD error;
    std::string text;
  };

  // The mirror of to_wide. The last two arguments stay null because the substitute refuses a
  // default character or a used-default flag for UTF-8, as invalid_arguments checks.
  to_utf8_t to_utf8(const std::u16string &text, DWORD flags = WC_ERR_INVALID_CHARS) {
    SetLastError(0);
    auto size = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size == 0) {
      return {0, GetLastError(), {}};
    }
    std::string out(size, '\0');
    auto written = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return {written, GetLastError(), out};
  }

  TEST(winsim_utf, every_scalar_value_round_trips) {
    // Naming the byte order keeps iconv from writing a byte order mark, which would add a unit to
    // the reference and break the size comparison.
    auto all = every_scalar_value();
    auto utf8 = iconv_convert<std::string>(all, "UTF-8", "UTF-32LE");
    auto utf16 = iconv_convert<std::u16string>(all, "UTF-16LE", "UTF-32LE");
    // 1,114,112 code points less 2,048 surrogates leaves 1,112,064. Checking this first guards
    // against a reference that silently covers less.
    ASSERT_EQ(0x10FFFF + 1 - 0x800, static_cast<int>(all.size()));

    auto wide = to_wide(utf8);
    ASSERT_EQ(static_cast<int>(utf16.size()), wide.result) << "error " << wide.error;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing over a million characters.
    EXPECT_TRUE(wide.text == utf16);

    auto narrow = to_utf8(utf16);
    ASSERT_EQ(static_cast<int>(utf8.size()), narrow.result) << "error " << narrow.error;
    EXPECT_TRUE(narrow.text == utf8);
  }

  TEST(winsim_utf, encoding_boundaries) {
    struct case_t {
      const char *utf8;
      // The length is stored because the first case is a single NUL byte, which would count as an
      // empty string if measured by its terminator.
      std::size_t utf8_size;
      std::u16string utf16;
    };

    // The cases sit on both sides of each change in encoded length, such as U+07FF and U+0800, and
    // around the surrogate gap, U+D7FF and U+E000. U+1F600 shows a pair: less 0x10000 it is
    // 0xF600, whose upper ten bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    const case_t cases[] = {
      {"\x00", 1, std::u16string(1, u'\0')},
      {"\x7F", 1, u"\u007F"},
      {"\xC2\x80", 2, u"\u0080"},
      {"\xDF\xBF", 2, u"\u07FF"},
      {"\xE0\xA0\x80", 3, u"\u0800"},
      {"\xED\x9F\xBF", 3, u"\uD7FF"},
      {"\xEE\x80\x80", 3, u"\uE000"},
      {"\xEF\xBF\xBF", 3, u"\uFFFF"},
      {"\xF0\x90\x80\x80", 4, u"\U00010000"},
      {"\xF0\x9F\x98\x80", 4, u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", 4, u"\U0010FFFF"},
    };
    for (const auto &c : cases) {
      std::string utf8(c.utf8, c.utf8_size);
      SCOPED_TRACE(testing::PrintToString(utf8));
      EXPECT_EQ(c.utf16, to_wide(utf8).text);
      EXPECT_EQ(utf8, to_utf8(c.utf16).text);
    }
  }

  TEST(winsim_utf, ill_formed_utf8_is_refused_or_replaced_per_maximal_subpart) {
    struct case_t {
      const char *name;
      std::string utf8;
      std::u16string replaced;  // without MB_ERR_INVALID_CHARS
    };

    // One U+FFFD stands for the longest start of a valid sequence, and a byte that cannot continue
    // it is looked at afresh. E2 82 before "z" is a valid start, so it gives one. E0 must be
    // followed by A0 to BF, so in E0 80 AF each byte fails alone and gives three.
    const case_t cases[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"continuation run", "\xBF\xBF", u"\uFFFD\uFFFD"},
      {"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong NUL", "\xC1\x80", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated two bytes", "\xC3", u"\uFFFD"},
      {"truncated three bytes", "\xE2\x82z", u"\uFFFDz"},
      {"truncated four bytes at end", "z\xF0\x9F\x98", u"z\uFFFD"},
      {"high surrogate encoded", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"low surrogate encoded", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes never used", "\xFE\xFF", u"\uFFFD\uFFFD"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Each input runs twice: the strict call has to fail as a whole, and the call with flags 0
      // has to succeed with the replaced text.
      auto strict = to_wide(c.utf8);
      EXPECT_EQ(0, strict.result);
      EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), strict.error);
      EXPECT_EQ(c.replaced, to_wide(c.utf8, 0).text);
    }
  }

  TEST(winsim_utf, unpaired_surrogates_are_refused_or_replaced) {
    struct case_t {
      const char *name;
      std::u16string utf16;
      std::string replaced;  // without WC_ERR_INVALID_CHARS
    };

    const char16_t high = 0xD800;
    const char16_t low = 0xDC00;
    // EF BF BD is U+FFFD in UTF-8, one for each unpaired unit. A low half cannot open a pair, so
    // the reversed pair gives two, and a letter after a lone high half is kept. The literal before
    // "b" is split because b is a hex digit and would otherwise be read as part of the \xBD
    // escape.
    const case_t cases[] = {
      {"lone high", std::u16string {high}, "\xEF\xBF\xBD"},
      {"lone low", std::u16string {low}, "\xEF\xBF\xBD"},
      {"high then letter", std::u16string {u'a', high, u'b'}, "a\xEF\xBF\xBD" "b"},
      {"high at the end", std::u16string {u'a', 0xDBFF}, "a\xEF\xBF\xBD"},
      {"reversed pair", std::u16string {low, high}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto strict = to_utf8(c.utf16);
      EXPECT_EQ(0, strict.result);
      EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), strict.error);
      EXPECT_EQ(c.replaced, to_utf8(c.utf16, 0).text);
    }
  }

  TEST(winsim_utf, size_query_and_short_buffers) {
    const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";  // 8 UTF-16 units
    ASSERT_EQ(8, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0));

    // Seven units would end between the two halves of the last character's pair. The '#' fill
    // shows that a refused conversion leaves the buffer untouched.
    std::u16string short_buffer(7, u'#');
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), short_buffer.data(), 7));
    EXPECT_EQ(std::u16string(7, u'#'), short_buffer);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    // -1 converts up to and including the terminator.
    WCHAR terminated[9];
    // Eight units and the terminator make nine. The string built from the buffer below relies on
    // that terminator to find its end.
    EXPECT_EQ(9, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, terminated, 9));
    EXPECT_EQ(u"h\u00e9llo \U0001F600", std::u16string(terminated));

    const std::u16string wide = u"h\u00e9";
    char bytes[3];
    SetLastError(0);
    // "h" takes one byte and U+00E9 two, so 2 bytes are one short and 3 fit exactly. No terminator
    // is written, so the result is compared by explicit length.
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), 2, bytes, 2, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(3, WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), 2, bytes, 3, nullptr, nullptr));
    EXPECT_EQ(std::string("h\xC3\xA9"), std::string(bytes, 3));
  }

  TEST(winsim_utf, invalid_arguments) {
    const char *text = "abc";
    const WCHAR wide[] = u"abc";
    WCHAR wide_buffer[8];
    char byte_buffer[8];
    BOOL used_default = FALSE;

    struct case_t {
      const char *name;
      // Wrapping the call delays it until the last error has been cleared. The lambdas capture the
      // local buffers by reference, so they may only run inside this test.
      std::function<int()> convert;
      DWORD error;
    };

    // Each case spoils one argument and keeps the others valid, so the error belongs to that
    // argument. The null output is paired with a size of 8 because with size 0 it would be a valid
    // size query. Unknown flags have their own error code.
    const case_t cases[] = {
      {"empty input", [&] { return MultiByteToWideChar(CP_UTF8, 0, text, 0, wide_buffer, 8); }, ERROR_INVALID_PARAMETER},
      {"null input", [&] { return MultiByteToWideChar(CP_UTF8, 0, nullptr, 3, wide_buffer, 8); }, ERROR_INVALID_PARAMETER},
      {"null output", [&] { return MultiByteToWideChar(CP_UTF8, 0, text, 3, nullptr, 8); }, ERROR_INVALID_PARAMETER},
      {"other code page", [&] { return MultiByteToWideChar(1252, 0, text, 3, wide_buffer, 8); }, ERROR_INVALID_PARAMETER},
      {"unknown flag", [&] { return MultiByteToWideChar(CP_UTF8, 0x1, text, 3, wide_buffer, 8); }, ERROR_INVALID_FLAGS},
      {"default character", [&] { return WideCharToMultiByte(CP_UTF8, 0, wide, 3, byte_buffer, 8, "?", nullptr); }, ERROR_INVALID_PARAMETER},
      {"used-default flag", [&] { return WideCharToMultiByte(CP_UTF8, 0, wide, 3, byte_buffer, 8, nullptr, &used_default); }, ERROR_INVALID_PARAMETER},
      {"wide unknown flag", [&] { return WideCharToMultiByte(CP_UTF8, 0x400, wide, 3, byte_buffer, 8, nullptr, nullptr); }, ERROR_INVALID_FLAGS},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SetLastError(0);
      EXPECT_EQ(0, c.convert());
      EXPECT_EQ(c.error, GetLastError());
    }
  }

}  // namespace
