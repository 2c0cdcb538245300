/*
 * Tests ListPathDecoder, which turns list paths written in a base64 variant into UTF-16 paths and
 * judges whether each one is safe to use. A path starting with '/' is expanded in place to "./"
 * plus the path, and its directory is remembered; a bare name is prefixed with that remembered
 * directory. Each decode returns kOk, kUnsafe or kTooLong, and a successful one also sets the file
 * name to show. The decoder's state carries over between calls, so the order of calls matters.
 */
#include "protocol/list_path.h"

#include <cctype>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace launcher {
namespace {

using testing::Narrow;
using Codec = ListPathDecoder;

// Builds the long inputs for the length tests; "YWJj" is a 4-character group that decodes to
// "abc".
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(Base64VariantTest, DecodingTableHoldsTheAlphabet) {
  const auto& table = Codec::DecodingTable();
  EXPECT_EQ(table['A'], 0);
  EXPECT_EQ(table['Z'], 25);
  EXPECT_EQ(table['a'], 26);
  EXPECT_EQ(table['z'], 51);
  EXPECT_EQ(table['0'], 52);
  EXPECT_EQ(table['9'], 61);
  EXPECT_EQ(table['+'], 62);
  // '-' stands for 63 where standard base64 uses '/', so '/' stays free to separate path
  // components.
  EXPECT_EQ(table['-'], 63);
  // '=' maps to 0, which is why padding decodes as zero bytes instead of being dropped.
  EXPECT_EQ(table['='], 0);
  int alphabet = 0;
  for (int c = 0; c < 256; ++c) {
    alphabet += table[static_cast<std::size_t>(c)] != 255 ? 1 : 0;
  }
  // 64 alphabet characters plus '=' give the 65 entries that are not 255; 255 marks every byte
  // outside the alphabet.
  EXPECT_EQ(alphabet, 65);
  EXPECT_EQ(table['/'], 255);
  EXPECT_EQ(table['.'], 255);
  EXPECT_EQ(table[0], 255);
}

struct CodecCase {
  std::string bytes;
  std::string encoded;
};

class Base64VariantCodecTest : public ::testing::TestWithParam<CodecCase> {};

// Decoding always yields whole 3-byte groups, so "YQ==" gives "a" followed by two NULs. Only the
// leading bytes must match the input, and the tail must be all zero.
TEST_P(Base64VariantCodecTest, RoundTrips) {
  const auto& c = GetParam();
  EXPECT_EQ(Codec::Base64VariantEncode(c.bytes), c.encoded);
  std::string decoded = Codec::Base64VariantDecode(c.encoded);
  // padding decodes as zero bytes at the end
  ASSERT_GE(decoded.size(), c.bytes.size());
  EXPECT_EQ(decoded.substr(0, c.bytes.size()), c.bytes);
  EXPECT_EQ(decoded.find_first_not_of('\0', c.bytes.size()), std::string::npos);
  EXPECT_EQ(decoded.size() % 3, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64VariantCodecTest,
    ::testing::Values(CodecCase{"", ""}, CodecCase{"a", "YQ=="}, CodecCase{"ab", "YWI="},
                      CodecCase{"abc", "YWJj"}, CodecCase{"abcd", "YWJjZA=="},
                      CodecCase{"patcher.exe", "cGF0Y2hlci5leGU="},
                      // value 63 is "-", so no "/" ever appears inside a component
                      CodecCase{"\xFB\xFF", "+-8="}, CodecCase{"\xFF\xFF\xFF", "----"},
                      CodecCase{"\xE5\xAE\x8B\xE4\xBD\x93", "5a6L5L2T"}));

// Only complete groups of four are decoded: "YWJjYQ" keeps its first four characters, giving
// "abc", and input shorter than four gives nothing.
TEST(Base64VariantTest, IncompleteGroupsAreIgnored) {
  EXPECT_EQ(Codec::Base64VariantDecode("YWJjYQ"), "abc");
  EXPECT_EQ(Codec::Base64VariantDecode("YWJ"), "");
  EXPECT_EQ(Codec::Base64VariantDecode("Y"), "");
  EXPECT_EQ(Codec::Base64VariantDecode("YWJjZGVmY"), "abcdef");
}

struct DecodeCase {
  const char* name;
  std::string encoded;
  ListPathStatus status;
  std::u16string decoded;
};

class DecodeListPathTest : public ::testing::TestWithParam<DecodeCase> {};

// A fresh decoder has no remembered directory, so a bare name is decoded as it stands, with no
// prefix.
TEST_P(DecodeListPathTest, DecodesAndJudgesAFreshPath) {
  const auto& c = GetParam();
  ListPathDecoder decoder;
  std::string buffer = c.encoded;
  std::u16string wide;
  // The decoded path is filled in even for kUnsafe; a NUL ends a decoded component, as in "/YQBi"
  // giving "./a".
  EXPECT_EQ(decoder.DecodeListPath(buffer, wide), c.status) << c.name;
  EXPECT_EQ(wide, c.decoded) << c.name << ": " << Narrow(wide);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeListPathTest,
    ::testing::Values(
        DecodeCase{"full path", "/YWJj/YWJj", ListPathStatus::kOk, u"./abc/abc"},
        DecodeCase{"bare name without a remembered directory", "YWJj", ListPathStatus::kOk, u"abc"},
        DecodeCase{"padding dropped", "/YQ==/YWI=", ListPathStatus::kOk, u"./a/ab"},
        DecodeCase{"non-ASCII name", "/5a6L5L2T", ListPathStatus::kOk, u"./\u5B8B\u4F53"},
        DecodeCase{"invalid UTF-8 becomes U+FFFD", "/-w==", ListPathStatus::kOk, u"./\uFFFD"},
        DecodeCase{"incomplete group ignored", "/YWJjZ", ListPathStatus::kOk, u"./abc"},
        // unsafe paths: the engine refuses the whole list
        DecodeCase{"encoded .. component", "/Li4=/YWJj", ListPathStatus::kUnsafe, u"./../abc"},
        DecodeCase{"encoded .. at the end", "/YWJj/Li4=", ListPathStatus::kUnsafe, u"./abc/.."},
        DecodeCase{"encoded . component", "/YWJj/Lg==/YWJj", ListPathStatus::kUnsafe,
                   u"./abc/./abc"},
        DecodeCase{"plain .. between components", "/YWJj/../YWJj", ListPathStatus::kUnsafe,
                   u"./abc/../abc"},
        DecodeCase{"empty component", "/YWJj//YWJj", ListPathStatus::kUnsafe, u"./abc//abc"},
        DecodeCase{"trailing separator", "/YWJj/", ListPathStatus::kUnsafe, u"./abc/"},
        DecodeCase{"only a separator", "/", ListPathStatus::kUnsafe, u"./"},
        DecodeCase{"empty path", "", ListPathStatus::kUnsafe, u""},
        DecodeCase{"component decoding to nothing", "/AAAA/YWJj", ListPathStatus::kUnsafe,
                   u".//abc"},
        DecodeCase{"separator inside a component", "/YS9i", ListPathStatus::kUnsafe, u"./a/b"},
        DecodeCase{"backslash inside a component", "/YVxi", ListPathStatus::kUnsafe, u"./a\\b"},
        DecodeCase{"backslash between components", "/YWJj\\YWJj", ListPathStatus::kUnsafe,
                   u"./abc\\abc"},
        DecodeCase{"NUL inside a component", "/YQBi", ListPathStatus::kUnsafe, u"./a"},
        DecodeCase{"NUL in the stored path", std::string("/YWJj\0/YWJj", 11),
                   ListPathStatus::kUnsafe, std::u16string(u"./abc\0/abc", 10)},
        DecodeCase{"encoded .. with padding after a NUL", "/Li4AYQ==", ListPathStatus::kUnsafe,
                   u"./.."}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_'.
      std::string name;
      for (const char c : std::string(param.param.name)) {
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      }
      return name;
    });

TEST(DecodeListPathTest, RemembersTheDirectoryOfTheLastFullPath) {
  ListPathDecoder decoder;
  std::string buffer = "/YWJj/YWJj";
  std::u16string wide;
  ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  // The input buffer is rewritten to the expanded, still encoded path, and the remembered
  // directory is everything up to its last '/'.
  EXPECT_EQ(buffer, "./YWJj/YWJj");  // the expanded, still encoded path
  EXPECT_EQ(decoder.RememberedDirectory(), "./YWJj/");

  buffer = "YWJj";
  ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  EXPECT_EQ(buffer, "./YWJj/YWJj");
  EXPECT_EQ(wide, u"./abc/abc");

  // A full path with a single component sets the remembered directory to "./", so later bare names
  // land at the top level.
  buffer = "/ZGVm";  // "def": a file at the top level
  ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  EXPECT_EQ(decoder.RememberedDirectory(), "./");
  buffer = "YWJj";
  ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  EXPECT_EQ(wide, u"./abc");
}

TEST(DecodeListPathTest, BareNamesDoNotChangeTheRememberedDirectory) {
  ListPathDecoder decoder;
  std::string buffer = "/YWJj/ZGVm/YWJj";
  std::u16string wide;
  ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  // Three bare names in a row all resolve against the same directory, which only full paths
  // change.
  for (int i = 0; i < 3; ++i) {
    buffer = "ZGVm";
    ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
    EXPECT_EQ(wide, u"./abc/def/def");
    EXPECT_EQ(decoder.RememberedDirectory(), "./YWJj/ZGVm/");
  }
}

TEST(DecodeListPathTest, ExpandedPathLimitIs351Bytes) {
  // "/" + 5 x "YWJj/" + 81 x "YWJj": 350 characters, 351 once expanded
  const std::string fits = "/" + Repeat("YWJj/", 5) + Repeat("YWJj", 81);
  // fits is 1 + 25 + 324 = 350 characters; the expansion adds one more, giving 351, and with a
  // terminating NUL that reaches the capacity of 352.
  ASSERT_EQ(fits.size() + 1, ListPathDecoder::kExpandedCapacity - 1);
  {
    ListPathDecoder decoder;
    std::string buffer = fits;
    std::u16string wide;
    EXPECT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
    std::u16string expected = u"./abc/abc/abc/abc/abc/";
    for (int i = 0; i < 81; ++i) {
      expected += u"abc";
    }
    EXPECT_EQ(wide, expected);
    EXPECT_EQ(buffer.size(), 351u);
  }
  {
    ListPathDecoder decoder;
    std::string previous = "/YWJj/YWJj";
    std::u16string wide;
    ASSERT_EQ(decoder.DecodeListPath(previous, wide), ListPathStatus::kOk);
    std::string buffer = fits + "=";  // one more: 352 with the NUL
    // On kTooLong nothing changes: the buffer is left as given, wide is cleared, and the
    // remembered directory stays that of the earlier path.
    EXPECT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kTooLong);
    EXPECT_EQ(buffer, fits + "=");  // untouched
    EXPECT_TRUE(wide.empty());
    EXPECT_EQ(decoder.RememberedDirectory(), "./YWJj/");  // unchanged
  }
}

TEST(DecodeListPathTest, BareNameLimitCountsTheRememberedDirectory) {
  ListPathDecoder decoder;
  std::string buffer = "/YWJj/YWJj";  // remembered: "./YWJj/", 7 bytes
  std::u16string wide;
  ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  // A bare name's limit counts the 7 bytes of the remembered directory: 7 + 344 = 351 fits, and
  // one more character is refused with the buffer left as given.
  std::string bare = Repeat("YWJj", 86);  // 7 + 344 = 351
  EXPECT_EQ(decoder.DecodeListPath(bare, wide), ListPathStatus::kOk);
  EXPECT_EQ(bare.size(), 351u);
  std::string longer = Repeat("YWJj", 86) + "Y";
  EXPECT_EQ(decoder.DecodeListPath(longer, wide), ListPathStatus::kTooLong);
  EXPECT_EQ(longer, Repeat("YWJj", 86) + "Y");
}

TEST(DecodeListPathTest, LongestRunTheBufferAllowsDecodesWhole) {
  // one run of 349 characters, the most a 351-byte expanded path can hold
  const std::string run = Repeat("YWJj", 87) + "Y";
  ListPathDecoder decoder;
  std::string buffer = "/" + run;
  std::u16string wide;
  EXPECT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  std::u16string expected = u"./";
  for (int i = 0; i < 87; ++i) {
    expected += u"abc";
  }
  EXPECT_EQ(wide, expected);
}

TEST(DecodeListPathTest, GivesTheDecodedFileNameToShow) {
  ListPathDecoder decoder;
  std::string buffer = "/YWJj/ZGVm";
  std::u16string wide;
  ASSERT_EQ(decoder.DecodeListPath(buffer, wide), ListPathStatus::kOk);
  // The file name is the decoded last component, here "def" from "ZGVm".
  EXPECT_EQ(decoder.FileName(), u"def");
  // a path ending in a separator, or a name that decodes to nothing, has none
  buffer = "/YWJj/";
  (void)decoder.DecodeListPath(buffer, wide);
  EXPECT_EQ(decoder.FileName(), u"");
  buffer = "/YWJj/AAAA";
  (void)decoder.DecodeListPath(buffer, wide);
  EXPECT_EQ(decoder.FileName(), u"");
}

}  // namespace
}  // namespace launcher
