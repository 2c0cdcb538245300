// How patch-publish lays a version's packed files out in bundles, and what
// each list's index takes of that layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publish/bundles.h"

namespace launcher::publish {
namespace {

std::string D(char c) {
  return std::string(32, c);
}

std::vector<std::string> Digests(const TransferIndex& index) {
  std::vector<std::string> digests;
  for (const auto& piece : index.pieces) {
    digests.push_back(piece.digest);
  }
  return digests;
}

// Version 5 of a tree: z.txt changed in 5, b/y.txt in 4, a.txt and b/x.txt
// never; c/dup.txt has the content of z.txt (changed in 3).
const FileDigests kCurrent = {{"a.txt", D('a')},
                              {"b/x.txt", D('b')},
                              {"b/y.txt", D('c')},
                              {"z.txt", D('d')},
                              {"c/dup.txt", D('d')}};
const std::map<std::string, std::int32_t> kLast = {{"z.txt", 4}, {"b/y.txt", 3}, {"c/dup.txt", 2}};
const std::map<std::string, std::uint64_t> kSizes = {
    {D('a'), 100}, {D('b'), 200}, {D('c'), 300}, {D('d'), 400}};

TEST(BundleLayoutTest, TheMostRecentlyChangedFirstEachContentOnce) {
  const BundleLayout layout(5, kCurrent, kLast, kSizes, true);
  const TransferIndex& all = layout.All();
  EXPECT_EQ(all.version, 5);
  // z.txt (4), b/y.txt (3), then the rest in list order: the top directory's
  // a.txt before b/x.txt.
  EXPECT_EQ(Digests(all), (std::vector<std::string>{D('d'), D('c'), D('a'), D('b')}));
  ASSERT_EQ(all.bundles.size(), 1u);
  EXPECT_EQ(all.bundles[0].size, 1000u);
  EXPECT_EQ(all.pieces[2].offset, 700u);
  EXPECT_EQ(all.bundles[0].name.size(), 32u);
}

TEST(BundleLayoutTest, BundlesAreSplitBetweenPieces) {
  const BundleLayout layout(5, kCurrent, kLast, kSizes, true, 500);
  const TransferIndex& all = layout.All();
  // 400 | 300 100 | 200: no piece is cut, none alone exceeds a bundle but
  // would not fit beside the one before.
  ASSERT_EQ(all.bundles.size(), 3u);
  EXPECT_EQ(all.bundles[0].size, 400u);
  EXPECT_EQ(all.bundles[1].size, 400u);
  EXPECT_EQ(all.bundles[2].size, 200u);
  EXPECT_EQ(all.pieces[2].bundle, 1u);
  EXPECT_EQ(all.pieces[2].offset, 300u);
  // Bundles with other pieces have other names.
  EXPECT_NE(all.bundles[0].name, all.bundles[1].name);
  // A piece larger than the limit gets a bundle of its own.
  const BundleLayout tiny(5, kCurrent, kLast, kSizes, true, 50);
  EXPECT_EQ(tiny.All().bundles.size(), 4u);
}

TEST(BundleLayoutTest, AListTakesThePiecesUpToItsLastAndItsDeltas) {
  const BundleLayout layout(5, kCurrent, kLast, kSizes, true, 500);
  const std::set<std::pair<std::string, std::string>> deltas = {{D('e'), D('d')}, {D('f'), D('a')}};
  // The list one version behind: z.txt only.
  const TransferIndex one = layout.ForList({D('d')}, deltas);
  EXPECT_EQ(Digests(one), std::vector<std::string>{D('d')});
  EXPECT_EQ(one.bundles.size(), 1u);
  EXPECT_TRUE(one.HasDelta(D('e'), D('d')));
  EXPECT_FALSE(one.HasDelta(D('f'), D('a')));
  // Two versions behind: z.txt and b/y.txt, in the second bundle too.
  const TransferIndex two = layout.ForList({D('c'), D('d')}, deltas);
  EXPECT_EQ(Digests(two), (std::vector<std::string>{D('d'), D('c')}));
  EXPECT_EQ(two.bundles.size(), 2u);
  // The index of a list reads back as written.
  const auto read = ParseTransferIndex(FormatTransferIndex(two));
  ASSERT_TRUE(read);
  EXPECT_EQ(Digests(*read), Digests(two));
  EXPECT_EQ(read->FindPiece(D('c'))->offset, 0u);
  EXPECT_EQ(read->FindPiece(D('c'))->bundle, 1u);
}

TEST(BundleLayoutTest, NoBundlesNoPieces) {
  const BundleLayout layout(5, kCurrent, kLast, kSizes, false);
  EXPECT_TRUE(layout.All().bundles.empty());
  const TransferIndex index = layout.ForList({D('d')}, {{D('e'), D('d')}});
  EXPECT_TRUE(index.pieces.empty());
  EXPECT_TRUE(index.HasDelta(D('e'), D('d')));
}

}  // namespace
}  // namespace launcher::publish
