// The transfer index: what the publisher writes is what the launcher reads,
// and anything cut, malformed or inconsistent is no index at all.
#include "protocol/transfer_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher {
namespace {

// Digests are 32 lower-case hex characters. kD mixes digits and letters so that both ranges are
// exercised.
const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kC(32, 'c');
const std::string kD = "0123456789abcdef0123456789abcdef";

// Two bundles, the second holding only part of what it could, and deltas.
TransferIndex Sample() {
  TransferIndex index;
  index.version = 7;
  // Bundle 0 (kD, 300 bytes) is filled exactly by kA (100) and kB (200). Bundle 1 (kC, 1000 bytes)
  // holds one 10-byte piece, so a bundle may be larger than its pieces.
  index.bundles = {{kD, 300}, {kC, 1000}};
  index.pieces = {{kA, 0, 0, 100}, {kB, 0, 100, 200}, {kC, 1, 0, 10}};
  index.deltas = {{kB, kA}, {kA, kC}};
  return index;
}

TEST(TransferIndexTest, WhatIsWrittenReadsBack) {
  // The text lists each bundle followed by its pieces, giving only each piece's name and size.
  // Offsets are not written, and deltas come after all bundles, before "end".
  const std::string text = FormatTransferIndex(Sample());
  EXPECT_EQ(text, "transfer-index 1\nversion 7\nbundle " + kD + " 300\npiece " + kA +
                      " 100\npiece " + kB + " 200\nbundle " + kC + " 1000\npiece " + kC +
                      " 10\ndelta " + kB + " " + kA + "\ndelta " + kA + " " + kC + "\nend\n");
  const auto read = ParseTransferIndex(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, 7);
  ASSERT_EQ(read->bundles.size(), 2u);
  EXPECT_EQ(read->bundles[1].name, kC);
  EXPECT_EQ(read->bundles[1].size, 1000u);
  ASSERT_EQ(read->pieces.size(), 3u);
  // Offsets follow from the order and the sizes, bundle by bundle.
  const TransferIndex::Piece* b = read->FindPiece(kB);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bundle, 0u);
  // 100 is the size of kA, the piece listed before kB in bundle 0.
  EXPECT_EQ(b->offset, 100u);
  EXPECT_EQ(b->size, 200u);
  const TransferIndex::Piece* c = read->FindPiece(kC);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->bundle, 1u);
  EXPECT_EQ(c->offset, 0u);
  // kD names a bundle, not a piece, so no piece is found for it.
  EXPECT_EQ(read->FindPiece(kD), nullptr);
  EXPECT_TRUE(read->HasDelta(kB, kA));
  EXPECT_TRUE(read->HasDelta(kA, kC));
  EXPECT_FALSE(read->HasDelta(kA, kB));  // direction matters
  EXPECT_FALSE(read->HasDelta(kC, kA));
}

// The smallest index is just the header, the version and "end", and it reads back.
TEST(TransferIndexTest, AnIndexWithoutBundlesOrDeltas) {
  TransferIndex index;
  index.version = 1;
  const auto read = ParseTransferIndex(FormatTransferIndex(index));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->bundles.empty());
  EXPECT_TRUE(read->deltas.empty());
  EXPECT_EQ(read->FindPiece(kA), nullptr);
  EXPECT_FALSE(read->HasDelta(kA, kB));
}

TEST(TransferIndexTest, CutAnywhereIsNoIndex) {
  const std::string text = FormatTransferIndex(Sample());
  // Every proper prefix is rejected, from the empty text up to the one lacking only the final
  // newline after "end".
  for (std::size_t length = 0; length < text.size(); ++length) {
    EXPECT_FALSE(ParseTransferIndex(text.substr(0, length))) << "cut after " << length;
  }
}

struct BadCase {
  const char* name;
  std::string text;
};

class BadTransferIndexTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadTransferIndexTest, IsNoIndex) {
  EXPECT_FALSE(ParseTransferIndex(GetParam().text));
}

// Builds a valid header with the given version text, 3 by default. Each case appends its own body
// lines.
std::string Head(const std::string& version = "3") {
  return "transfer-index 1\nversion " + version + "\n";
}

// Each case breaks one rule. The format number must be 1, and the version a positive int32 without
// a leading zero. There must be exactly one "end" with nothing after it, and only known keywords.
// Lines end in LF and fields are separated by single blanks. A piece must follow a bundle, be
// non-empty and fit in that bundle (60 + 41 > 100 does not). Digests and bundle names must be 32
// lower-case hex characters. Sizes must be decimal and fit in 64 bits. Bundles and pieces must
// come before any delta.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadTransferIndexTest,
    ::testing::Values(
        BadCase{"OtherFormat", "transfer-index 2\nversion 3\nend\n"},
        BadCase{"NoVersion", "transfer-index 1\nend\n"},
        BadCase{"VersionZero", Head("0") + "end\n"},
        BadCase{"VersionNegative", Head("-3") + "end\n"},
        BadCase{"VersionTooLarge", Head("2147483648") + "end\n"},
        BadCase{"VersionLeadingZero", Head("03") + "end\n"},
        BadCase{"LinesAfterEnd", Head() + "end\ndelta " + kA + " " + kB + "\n"},
        BadCase{"TwoEnds", Head() + "end\nend\n"},
        BadCase{"UnknownLine", Head() + "mirror http://elsewhere/\nend\n"},
        BadCase{"CarriageReturns", "transfer-index 1\r\nversion 3\r\nend\r\n"},
        BadCase{"DoubleBlank", Head() + "delta  " + kA + " " + kB + "\nend\n"},
        BadCase{"PieceWithoutBundle", Head() + "piece " + kA + " 10\nend\n"},
        BadCase{"PiecePastItsBundle",
                Head() + "bundle " + kD + " 100\npiece " + kA + " 60\npiece " + kB + " 41\nend\n"},
        BadCase{"EmptyPiece", Head() + "bundle " + kD + " 100\npiece " + kA + " 0\nend\n"},
        BadCase{"UpperCaseDigest",
                Head() + "bundle " + kD + " 100\npiece " + std::string(32, 'A') + " 1\nend\n"},
        BadCase{"ShortDigest", Head() + "delta " + kA.substr(1) + " " + kB + "\nend\n"},
        BadCase{"BundleNameWithPath", Head() + "bundle ../../" + kD.substr(6) + " 10\nend\n"},
        BadCase{"SizeNotANumber", Head() + "bundle " + kD + " 1e3\nend\n"},
        BadCase{"SizeOverflows", Head() + "bundle " + kD + " 18446744073709551616\nend\n"},
        BadCase{"BundleAfterDeltas",
                Head() + "delta " + kA + " " + kB + "\nbundle " + kD + " 10\nend\n"},
        BadCase{"PieceAfterDeltas", Head() + "bundle " + kD + " 10\ndelta " + kA + " " + kB +
                                        "\npiece " + kC + " 1\nend\n"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(TransferIndexTest, TooLongIsNoIndex) {
  std::string text = Head();
  const std::string delta = "delta " + kA + " " + kB + "\n";
  // Grows the text past kMaxTransferIndexBytes before the closing "end", so an otherwise valid
  // index is rejected for its length alone.
  while (text.size() <= kMaxTransferIndexBytes) {
    text += delta;
  }
  text += "end\n";
  EXPECT_FALSE(ParseTransferIndex(text));
}

}  // namespace
}  // namespace launcher
