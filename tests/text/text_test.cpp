/*
 * Pins the text conversions with table-driven cases. UTF-8 to UTF-16 stops at the first NUL and
 * turns invalid or truncated input into U+FFFD, while UTF-16 to UTF-8 keeps NULs and turns each
 * unpaired surrogate into the encoded U+FFFD. Further tests check that valid text survives a round
 * trip, that Widen maps bytes one to one, and the byte order of ToUtf16LeBytes.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

using testing::Narrow;

// One conversion case; `name` is streamed into the failure message, so a failing value says which
// case it is.
struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

class Utf8ToUtf16Test : public ::testing::TestWithParam<Utf8Case> {};

// Each case compares the whole result, so an extra or missing replacement character fails it.
TEST_P(Utf8ToUtf16Test, ConvertsLikeThePlatform) {
  const auto& c = GetParam();
  EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
}

// A stray byte gives one U+FFFD each, but a truncated sequence gives one for the whole sequence,
// and the character after it is kept. Overlong forms, encoded surrogates and values above U+10FFFF
// are replaced too, and an overlong NUL does not end the text as a real NUL does. The last case
// shows the cut at NUL still applies after a replacement.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    ::testing::Values(Utf8Case{"empty", "", u""}, Utf8Case{"ascii", "patcher.exe", u"patcher.exe"},
                      Utf8Case{"two-byte", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
                      Utf8Case{"three-byte", "\xE5\xAE\x8B\xE4\xBD\x93", u"\u5B8B\u4F53"},
                      Utf8Case{"four-byte becomes a surrogate pair", "\xF0\x9F\x98\x80",
                               u"\xD83D\xDE00"},
                      Utf8Case{"cut at the first NUL", std::string("ab\0cd", 5), u"ab"},
                      Utf8Case{"NUL first gives nothing", std::string("\0abc", 4), u""},
                      Utf8Case{"invalid lead byte",
                               "a\xFF"
                               "b",
                               u"a\uFFFD"
                               u"b"},
                      Utf8Case{"each stray continuation byte",
                               "a\x80\x80"
                               "b",
                               u"a\uFFFD\uFFFD"
                               u"b"},
                      Utf8Case{"truncated sequence before text",
                               "\xE5\xAE"
                               "x",
                               u"\uFFFD"
                               u"x"},
                      Utf8Case{"truncated sequence at the end", "x\xE5\xAE", u"x\uFFFD"},
                      Utf8Case{"lead byte at the very end", "x\xF0", u"x\uFFFD"},
                      Utf8Case{"overlong slash is not a slash",
                               "a\xC0\xAF"
                               "b",
                               u"a\uFFFD"
                               u"b"},
                      Utf8Case{"overlong NUL does not end the text",
                               "a\xC0\x80"
                               "b",
                               u"a\uFFFD"
                               u"b"},
                      Utf8Case{"encoded surrogate",
                               "a\xED\xA0\x80"
                               "b",
                               u"a\uFFFD"
                               u"b"},
                      Utf8Case{"beyond U+10FFFF",
                               "a\xF4\x90\x80\x80"
                               "b",
                               u"a\uFFFD"
                               u"b"},
                      Utf8Case{"invalid then NUL", std::string("\xFF\0\xFF", 3), u"\uFFFD"}));

struct Utf16Case {
  const char* name;
  std::u16string utf16;
  std::string utf8;
};

class Utf16ToUtf8Test : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8Test, Converts) {
  const auto& c = GetParam();
  EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.name;
}

// The reverse direction differs in two ways these cases pin: a NUL is kept, and out-of-order
// surrogates are replaced one unit at a time, so a reversed pair gives two replacements.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8Test,
    ::testing::Values(Utf16Case{"empty", u"", ""}, Utf16Case{"ascii", u"a/b", "a/b"},
                      Utf16Case{"bmp", u"\u5B8B\u4F53", "\xE5\xAE\x8B\xE4\xBD\x93"},
                      Utf16Case{"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                      Utf16Case{"lone high",
                                u"a\xD800"
                                u"b",
                                "a\xEF\xBF\xBD"
                                "b"},
                      Utf16Case{"lone low",
                                u"a\xDC00"
                                u"b",
                                "a\xEF\xBF\xBD"
                                "b"},
                      Utf16Case{"high at the end", u"a\xD83D", "a\xEF\xBF\xBD"},
                      Utf16Case{"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
                      Utf16Case{"embedded NUL kept", std::u16string(u"a\0b", 3),
                                std::string("a\0b", 3)}));

// The input mixes ASCII, BMP characters and a surrogate pair, all valid, so converting to UTF-8
// and back must give it unchanged.
TEST(TextTest, ValidTextSurvivesTheRoundTrip) {
  const std::u16string text = u"../patcher/\u5B8B\u4F53/\xD83D\xDE00 \u00E9.dat";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

// Widen does not decode UTF-8: bytes 0x80 and 0xFF become units of the same value, and the second
// check shows that a NUL is kept rather than ending the text.
TEST(TextTest, WidenMapsEachByteToOneUnit) {
  EXPECT_EQ(Widen("a\x80\xFF"), std::u16string(u"a\u0080\u00FF"));
  EXPECT_EQ(Widen(std::string("\0x", 2)), std::u16string(u"\0x", 2));
}

// Each unit becomes two bytes, low byte first, so the leading U+FEFF comes out as FF FE; nothing
// is added, and empty input gives no bytes.
TEST(TextTest, Utf16LeBytesPutTheLowByteFirst) {
  EXPECT_EQ(ToUtf16LeBytes(u"\uFEFFA\u5B8B"), std::string("\xFF\xFE"
                                                          "A\0\x8B\x5B",
                                                          6));
  EXPECT_EQ(ToUtf16LeBytes(u""), "");
}

}  // namespace
}  // namespace launcher
