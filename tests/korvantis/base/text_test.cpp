#include <korvantis/base/ascii.hpp>
#include <korvantis/base/utf8.hpp>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using namespace std::string_view_literals;

TEST(Ascii, CaseAndBlanksTouchAsciiOnly) {
  EXPECT_EQ(ascii::to_lower("Content-TYPE 9_z"), "content-type 9_z");
  EXPECT_EQ(ascii::to_upper("select ÄÖ"), "SELECT ÄÖ");  // bytes above 0x7f unchanged
  EXPECT_EQ(ascii::to_lower("\xC3\x84"), "\xC3\x84");
  EXPECT_TRUE(ascii::iequals("Bearer", "bEARER"));
  EXPECT_FALSE(ascii::iequals("Bearer", "Bearers"));
  EXPECT_FALSE(ascii::iequals("a[", "A{"));  // '[' and '{' differ by 32 but are no letters
  EXPECT_EQ(ascii::trim(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(ascii::trim("   "), "");
  EXPECT_EQ(ascii::trim("\xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII blank
}

struct Utf8Case {
  std::string_view text;
  bool valid;
  std::size_t first_length;  // of the sequence at the start; 0: none
};

TEST(Utf8, DecodesStrictly) {
  const Utf8Case cases[] = {
      {"a", true, 1},
      {"\xC3\xA9", true, 2},                // é
      {"\xE4\xB8\xAD", true, 3},            // 中
      {"\xF0\x9F\x98\x80", true, 4},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true, 4},        // U+10FFFF, the last code point
      {"\xC0\xAF", false, 0},               // overlong '/'
      {"\xE0\x80\xAF", false, 0},           // overlong, three bytes
      {"\xF0\x80\x80\xAF", false, 0},       // overlong, four bytes
      {"\xED\xA0\x80", false, 0},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false, 0},       // above U+10FFFF
      {"\xC3", false, 0},                   // truncated
      {"\xE4\xB8", false, 0},               // truncated
      {"\x80", false, 0},                   // stray continuation byte
      {"\xFF", false, 0},                   // never in UTF-8
      {"\xC3\x28", false, 0},               // continuation missing
      {"ab\xC3", false, 1},                 // good start, bad end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.text), c.valid) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(utf8::sequence_length(c.text), c.first_length) << testing::PrintToString(std::string(c.text));
  }
}

TEST(Utf8, DecodeGivesTheCodePointAndStopsAtTheBadByte) {
  const std::string_view text = "a\xC3\xA9\xF0\x9F\x98\x80\xC3";
  std::size_t i = 0;
  char32_t cp = 0;
  ASSERT_TRUE(utf8::decode(text, i, cp));
  EXPECT_EQ(cp, U'a');
  ASSERT_TRUE(utf8::decode(text, i, cp));
  EXPECT_EQ(cp, U'\u00E9');
  EXPECT_EQ(i, 3u);
  ASSERT_TRUE(utf8::decode(text, i, cp));
  EXPECT_EQ(cp, U'\U0001F600');
  EXPECT_EQ(i, 7u);
  EXPECT_FALSE(utf8::decode(text, i, cp));
  EXPECT_EQ(i, 7u);  // left at the bad byte
  i = text.size();
  EXPECT_FALSE(utf8::decode(text, i, cp));  // nothing left
}

TEST(Utf8, EncodesEachLengthAtItsBoundsAndDecodesBack) {
  const struct {
    char32_t cp;
    std::string_view bytes;
  } cases[] = {
      {U'\0', "\0"sv},          {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},        {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},   {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";  // appends, keeps what is there
    utf8::encode(out, c.cp);
    EXPECT_EQ(out, "x" + std::string(c.bytes)) << static_cast<unsigned long>(c.cp);
    std::size_t i = 1;
    char32_t back = 0;
    ASSERT_TRUE(utf8::decode(out, i, back)) << static_cast<unsigned long>(c.cp);
    EXPECT_EQ(back, c.cp);
    EXPECT_EQ(i, out.size());
  }
}

}  // namespace
}  // namespace korvantis
