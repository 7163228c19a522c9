// DVB text per character table, from real byte sequences of SI strings.
#include <gtest/gtest.h>

#include <string>

#include "tsp/dvbtext.h"

namespace quorvex::tsp {
namespace {

// Runs DVB strings through DecodeDvbText and compares or validates the UTF-8 that comes out. A
// table pins exact results for chosen selectors and broken input, then a sweep over many byte
// sequences asks only that the output be valid. That sweep relies on ValidUtf8, so the last test
// checks the validator on its own. This helper passes the length explicitly, so zero bytes inside
// a string reach the decoder.
std::string decode(const std::string& bytes) {
  return DecodeDvbText(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

struct Case {
  const char* name;
  std::string bytes;
  std::string utf8;
};

TEST(DvbText, Tables) {
  using namespace std::string_literals;
  // Literals with an embedded zero need the s suffix, or the string would end at that zero. Some
  // are split because a hex escape swallows any hex digits after it, as the "e" after \xC2 would
  // be. Bad input costs one U+FFFD per unreadable unit: in the invalid UTF-8 row, C3 gives one and
  // the "(" after it survives, then C0 AF ED A0 80 give five.
  const Case cases[] = {
      {"empty", "", ""},
      {"default ascii", "BBC One", "BBC One"},
      // Non-spacing diacritics come before the letter they mark.
      {"default acute before e",
       "T\xC2"
       "el\xC2"
       "e",
       "T\u00E9l\u00E9"},
      {"default caron, cedilla, ring",
       "\xCF"
       "C\xCB"
       "c\xCA"
       "a",
       "\u010C\u00E7\u00E5"},
      {"default mark without precomposed letter",
       "\xCF"
       "q",
       "q\u030C"},
      {"default mark left dangling", "ab\xC2", "ab\uFFFD"},
      {"default undefined diacritic positions",
       "\xC9"
       "a\xC0",
       "\uFFFDa\uFFFD"},
      {"default symbols", "\xA4 \xD5 \xE8\xF9 \xFB", "\u20AC \u266A \u0141\u00F8 \u00DF"},
      {"control codes",
       "A\x86"
       "B\x87"
       "C\x8A"
       "D\x01",
       "ABC\nD"},
      {"8859-5 cyrillic", "\x01\xBC\xD8\xE0", "\u041C\u0438\u0440"},
      {"8859-7 greek", "\x03\xC5\xD1\xD4", "\u0395\u03A1\u03A4"},
      {"8859-9 turkish",
       "\x05"
       "TR\xDD\xFE",
       "TR\u0130\u015F"},
      {"8859-15 euro", "\x0B\xA4", "\u20AC"},
      {"8859-3 undefined position", "\x10\x00\x03\xA5"s, "\uFFFD"},
      {"two-byte selector 8859-2",
       "\x10\x00\x02\xA3\xF3"
       "d\xBC"s,
       "\u0141\u00F3d\u017A"},
      {"two-byte selector of no part",
       "\x10\x00\x0C"
       "ab\xE9"s,
       "ab\uFFFD"},
      {"reserved one-byte selector",
       "\x08"
       "ab\xE9",
       "ab\uFFFD"},
      {"ucs-2", "\x11\x00T\x00\xE9\x4E\x2D"s, "T\u00E9\u4E2D"},
      {"ucs-2 line break and emphasis",
       "\x11\x00"
       "A\xE0\x86\x00"
       "B\xE0\x8A\x00"
       "C"s,
       "AB\nC"},
      {"ucs-2 surrogate and half a character",
       "\x11\xD8\x00\x00"
       "A\x00"s,
       "\uFFFDA\uFFFD"},
      {"utf-8",
       "\x15"
       "Caf\xC3\xA9 \xE2\x82\xAC",
       "Caf\u00E9 \u20AC"},
      {"utf-8 invalid, overlong, surrogate", "\x15\xC3(\xC0\xAF\xED\xA0\x80",
       "\uFFFD(\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"utf-8 line break",
       "\x15"
       "a\xC2\x8A"
       "b",
       "a\nb"},
      {"table this does not read (KS X 1001)",
       "\x12"
       "KBS\xB0\xA1",
       "KBS\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.utf8) << c.name;
  }
}

// Whatever the bytes, the text is valid UTF-8: every selector with every
// byte after it, and every byte pair after a diacritic.
TEST(DvbText, AlwaysValidUtf8) {
  std::string all;
  // An int counter, since an 8-bit one would never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (int first = 0; first < 256; ++first) {
    // The rotated tail shifts the pairing for two-byte text: 00 01, 02 03 becomes 01 02, 03 04.
    // The lone zero, which needs its explicit length, leaves 0x10 with an incomplete selector.
    for (const std::string& tail :
         {all, all.substr(1) + all.substr(0, 1), std::string("\x00", 1)}) {
      std::string s = std::string(1, static_cast<char>(first)) + tail;
      std::string out = decode(s);
      ASSERT_TRUE(ValidUtf8(out)) << "selector " << first;
    }
  }
  // The sweep above follows a leading mark only with 0x00 or 0x01, so the marks are paired with
  // all 256 bytes here.
  for (int mark = 0xC0; mark <= 0xCF; ++mark) {
    for (int b = 0; b < 256; ++b) {
      std::string s{static_cast<char>(mark), static_cast<char>(b)};
      ASSERT_TRUE(ValidUtf8(decode(s))) << mark << " " << b;
    }
  }
}

TEST(DvbText, ValidUtf8) {
  EXPECT_TRUE(ValidUtf8("T\u00E9l\u00E9 \U0001F600"));
  // In order: a sequence cut short, an overlong "/", the surrogate U+D800, U+110000, which is one
  // past the last code point, and a byte UTF-8 never uses.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvex::tsp
