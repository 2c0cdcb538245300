/*
 * Tests that CreateRegionFromBitmap makes a Region of every pixel whose blue, green and red bytes
 * differ from the key colour, and that Region unites and merges rectangles. The Picture helper
 * fills a padded 32-bit buffer with one colour and hands out a PixelView over it. Each test then
 * sets single pixels, builds the region, and checks it through Contains, Rectangles, Area, Bounds
 * or the RegionBuildStats counters for runs, batches and largest buffer capacity.
 */
#include "ui/region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace launcher::ui {
namespace {

constexpr std::uint32_t kMagenta = 0xFF00FF;

// A 32-bit picture (blue, green, red, fourth byte) filled with one colour.
struct Picture {
  // Every byte starts as 0x5A and the loops then overwrite only the w*4 pixel bytes of each row,
  // so only the padding keeps it. For example, w=37 with padding 12 gives a pitch of 160.
  Picture(int w, int h, std::uint32_t rgb, std::size_t padding = 0)
      : width(w),
        height(h),
        pitch(static_cast<std::size_t>(w) * 4 + padding),
        bytes(pitch * static_cast<std::size_t>(h), 0x5A) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        Set(x, y, rgb);
      }
    }
  }
  // Stores the colour low byte first, so 0xFF00FE gives p[0]=0xFE, p[1]=0x00 and p[2]=0xFF; the
  // fourth byte is given separately and defaults to 0.
  void Set(int x, int y, std::uint32_t rgb, std::uint8_t fourth = 0) {
    std::uint8_t* p = &bytes[static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4];
    p[0] = static_cast<std::uint8_t>(rgb & 0xFF);
    p[1] = static_cast<std::uint8_t>((rgb >> 8) & 0xFF);
    p[2] = static_cast<std::uint8_t>((rgb >> 16) & 0xFF);
    p[3] = fourth;
  }
  PixelView View() const { return PixelView{bytes.data(), width, height, pitch}; }
  int width;
  int height;
  std::size_t pitch;
  std::vector<std::uint8_t> bytes;
};

// Every pixel of the picture is in the region exactly when it is not magenta.
void ExpectShapeMatches(const Picture& picture, const Region& region) {
  // Runs one pixel past each edge, where `key` stays true, so the region must not reach outside
  // the picture.
  for (int y = -1; y <= picture.height; ++y) {
    for (int x = -1; x <= picture.width; ++x) {
      bool key = true;
      if (x >= 0 && y >= 0 && x < picture.width && y < picture.height) {
        const std::uint8_t* p = &picture.bytes[static_cast<std::size_t>(y) * picture.pitch +
                                               static_cast<std::size_t>(x) * 4];
        // Compares only the three colour bytes, so the fourth byte never affects the expectation.
        key = p[0] == 0xFF && p[1] == 0x00 && p[2] == 0xFF;
      }
      ASSERT_EQ(region.Contains(x, y), !key) << "pixel (" << x << ", " << y << ")";
    }
  }
}

// Checks a default view, zero width, zero height, and a pitch of 4 for a 2-pixel row that needs 8
// bytes.
TEST(CreateRegionFromBitmap, NoPixelsGiveNoRegion) {
  const std::vector<std::uint8_t> one(4, 0);
  EXPECT_FALSE(CreateRegionFromBitmap(PixelView{}, kMagenta));
  EXPECT_FALSE(CreateRegionFromBitmap(PixelView{one.data(), 0, 1, 4}, kMagenta));
  EXPECT_FALSE(CreateRegionFromBitmap(PixelView{one.data(), 1, 0, 4}, kMagenta));
  // A pitch shorter than a row would read past the buffer.
  EXPECT_FALSE(CreateRegionFromBitmap(PixelView{one.data(), 2, 1, 4}, kMagenta));
}

// Each row is one unbroken run, so 23 runs merge into a single 37 x 23 rectangle despite the 12
// padding bytes per row.
TEST(CreateRegionFromBitmap, SkinWithoutKeyColourIsOneRunPerRowAndRectangular) {
  const Picture picture(37, 23, 0x102030, 12);
  RegionBuildStats stats;
  const auto region = CreateRegionFromBitmap(picture.View(), kMagenta, &stats);
  ASSERT_TRUE(region);
  EXPECT_EQ(stats.runs, 23u);
  EXPECT_EQ(region->Rectangles(), (std::vector<Rect>{{0, 0, 37, 23}}));
  EXPECT_EQ(region->Area(), 37 * 23);
}

TEST(CreateRegionFromBitmap, AllKeyColourGivesAnEmptyShape) {
  const Picture picture(20, 10, kMagenta);
  RegionBuildStats stats;
  const auto region = CreateRegionFromBitmap(picture.View(), kMagenta, &stats);
  ASSERT_TRUE(region);
  EXPECT_TRUE(region->Empty());
  EXPECT_EQ(stats.runs, 0u);
}

// Each case differs from magenta in one channel by one step, or only in the fourth byte (0xFF),
// which must still count as key.
TEST(CreateRegionFromBitmap, KeyComparisonIsExactAndIgnoresTheFourthByte) {
  struct Case {
    std::uint32_t rgb;
    std::uint8_t fourth;
    bool inShape;
  };
  const Case cases[] = {
      {0xFF00FF, 0x00, false}, {0xFF00FF, 0xFF, false}, {0xFF00FE, 0x00, true},
      {0xFE00FF, 0x00, true},  {0xFF01FF, 0x00, true},  {0x00FF00, 0x00, true},
      {0xFFFFFF, 0x00, true},  {0x000000, 0x00, true},
  };
  for (const Case& c : cases) {
    Picture picture(3, 1, kMagenta);
    picture.Set(1, 0, c.rgb, c.fourth);
    const auto region = CreateRegionFromBitmap(picture.View(), kMagenta);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->Contains(1, 0), c.inShape) << std::hex << c.rgb;
    EXPECT_FALSE(region->Contains(0, 0));
    EXPECT_FALSE(region->Contains(2, 0));
  }
}

// The key 0x123456 is matched as the bytes 0x56, 0x34 and 0x12, so only pixel 0 (magenta) is left
// in the shape.
TEST(CreateRegionFromBitmap, OtherKeyColoursUseTheirOwnBytes) {
  Picture picture(4, 1, 0x123456);
  picture.Set(0, 0, 0xFF00FF);  // magenta is an ordinary colour for this key
  const auto region = CreateRegionFromBitmap(picture.View(), 0x123456);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->Rectangles(), (std::vector<Rect>{{0, 0, 1, 1}}));
}

TEST(CreateRegionFromBitmap, CornersCutAwayFromARoundedSkin) {
  Picture picture(60, 40, 0x446688);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 60; ++x) {
      // cx and cy measure how far a pixel lies past a corner centre at (8,8), (51,8), (8,31) or
      // (51,31); for (0,0), cx=cy=8 and 64+64>64, so the pixel is cut.
      const int cx = x < 30 ? 8 - x : x - 51;
      const int cy = y < 20 ? 8 - y : y - 31;
      if (cx > 0 && cy > 0 && cx * cx + cy * cy > 64) {
        picture.Set(x, y, kMagenta);
      }
    }
  }
  const auto region = CreateRegionFromBitmap(picture.View(), kMagenta);
  ASSERT_TRUE(region);
  ExpectShapeMatches(picture, *region);
  EXPECT_FALSE(region->Contains(0, 0));
  EXPECT_FALSE(region->Contains(59, 39));
  EXPECT_TRUE(region->Contains(30, 20));
  EXPECT_EQ(region->Bounds(), (Rect{0, 0, 60, 40}));
}

TEST(CreateRegionFromBitmap, ManyRunsAreUnitedAcrossBatches) {
  // Every other pixel magenta: 100 runs a row, 9000 runs in all, five batches
  // (four full ones and the rest).
  Picture picture(200, 90, 0x204060);
  for (int y = 0; y < 90; ++y) {
    // Starting at y%2 shifts each row by one, so runs in neighbouring rows never share a column;
    // 200*90/2 gives the area of 9000.
    for (int x = (y % 2); x < 200; x += 2) {
      picture.Set(x, y, kMagenta);
    }
  }
  RegionBuildStats stats;
  const auto region = CreateRegionFromBitmap(picture.View(), kMagenta, &stats);
  ASSERT_TRUE(region);
  EXPECT_EQ(stats.runs, 9000u);
  EXPECT_EQ(stats.batches, 5u);
  // The buffer grew in steps of 100 up to one batch.
  EXPECT_EQ(stats.largestCapacity, 2000u);
  EXPECT_EQ(region->Area(), 9000);
  ExpectShapeMatches(picture, *region);
}

TEST(CreateRegionFromBitmap, BufferGrowsInStepsOfAHundred) {
  struct Case {
    int runs;
    std::size_t capacity;
    std::size_t batches;
  };
  // The capacity is the run count rounded up to a hundred and capped at 2000 (250 gives 300);
  // exactly 2000 runs already needs two batches.
  for (const Case c : {Case{1, 100, 1}, Case{100, 100, 1}, Case{101, 200, 1}, Case{250, 300, 1},
                       Case{2000, 2000, 2}, Case{2001, 2000, 2}}) {
    // One run per row.
    Picture picture(3, c.runs, kMagenta);
    for (int y = 0; y < c.runs; ++y) {
      // 0x000001 is not the key, so each row holds one one-pixel run in column 1.
      picture.Set(1, y, 0x000001);
    }
    RegionBuildStats stats;
    ASSERT_TRUE(CreateRegionFromBitmap(picture.View(), kMagenta, &stats));
    EXPECT_EQ(stats.runs, static_cast<std::size_t>(c.runs));
    EXPECT_EQ(stats.largestCapacity, c.capacity) << c.runs << " runs";
    EXPECT_EQ(stats.batches, c.batches) << c.runs << " runs";
  }
}

// The two 10 x 10 squares overlap in 5 x 5, giving an area of 175 split into three horizontal
// bands; (12,2) lies in neither square.
TEST(Region, UniteMergesOverlapsAndKeepsBandsCanonical) {
  Region a = Region::FromRectangles({{0, 0, 10, 10}});
  a.Unite(Region::FromRectangles({{5, 5, 15, 15}}));
  EXPECT_EQ(a.Area(), 100 + 100 - 25);
  EXPECT_TRUE(a.Contains(14, 14));
  EXPECT_FALSE(a.Contains(12, 2));
  EXPECT_EQ(a.Rectangles(), (std::vector<Rect>{{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}));

  // Rows of equal spans become one band, however they were given.
  Region rows;
  for (int y = 0; y < 5; ++y) {
    // The spans [2,4) and [4,9) touch, so each row must become [2,9), and five equal rows must
    // become one band.
    rows.Unite(Region::FromRectangles({{2, y, 4, y + 1}, {4, y, 9, y + 1}}));
  }
  EXPECT_EQ(rows, Region::FromRectangles({{2, 0, 9, 5}}));
  EXPECT_EQ(rows.Bands().size(), 1u);
}

TEST(Region, EmptyRectanglesAreSkipped) {
  // The first rectangle has zero width and the second zero height, so only {1,1,2,2} remains; an
  // empty Region's bounds equal a default Rect.
  const Region region = Region::FromRectangles({{3, 3, 3, 9}, {0, 5, 4, 5}, {1, 1, 2, 2}});
  EXPECT_EQ(region.Rectangles(), (std::vector<Rect>{{1, 1, 2, 2}}));
  EXPECT_EQ(Region().Bounds(), Rect{});
}

}  // namespace
}  // namespace launcher::ui
