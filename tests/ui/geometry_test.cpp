/*
 * Checks the launcher's layout and text helpers without a display. The tests cover which points of
 * the window belong to the close area, where a window is centred, how wide a progress bar's fill
 * is, and how a status string becomes one drawable line with mnemonic underlines.
 */
#include <gtest/gtest.h>

#include <climits>

#include "ui/mnemonic.h"
#include "ui/window_geometry.h"

namespace launcher::ui {
namespace {

TEST(HitTest, CloseAreaIsClientEverythingElseCaption) {
  struct Case {
    int x;
    int y;
    HitArea expected;
  };
  // The close area is the inclusive rectangle x 194 to 212, y 24 to 41. Each of its corners is
  // client, and one step past any edge, such as x 213 or y 23, is caption.
  const Case cases[] = {
      {194, 24, HitArea::kClient},  {212, 41, HitArea::kClient},  {194, 41, HitArea::kClient},
      {212, 24, HitArea::kClient},  {203, 33, HitArea::kClient},  {213, 30, HitArea::kCaption},
      {200, 42, HitArea::kCaption}, {193, 30, HitArea::kCaption}, {200, 23, HitArea::kCaption},
      {0, 0, HitArea::kCaption},    {-5, 30, HitArea::kCaption},  {100, 150, HitArea::kCaption},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HitTest(c.x, c.y), c.expected) << "(" << c.x << ", " << c.y << ")";
  }
}

TEST(CentredPosition, IntegerFormulaTruncatesTowardsZero) {
  struct Case {
    Rect desktop;
    int width;
    int height;
    Point expected;
  };
  // The position is (desktop size minus window size) / 2 in int arithmetic, so (1024 - 301) / 2
  // gives 361. A negative numerator truncates towards zero, so -101 / 2 gives -50 and not -51.
  const Case cases[] = {
      {{0, 0, 1024, 768}, 300, 200, {362, 284}},
      {{0, 0, 1024, 768}, 301, 201, {361, 283}},  // 723 / 2 and 567 / 2
      {{0, 0, 1920, 1080}, 232, 200, {844, 440}},
      {{100, 50, 1124, 818}, 300, 200, {362, 284}},  // the origin is subtracted, not added back
      {{0, 0, 200, 100}, 301, 203, {-50, -51}},      // larger than the desktop: -101/2, -103/2
      {{0, 0, 1024, 768}, 1024, 768, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CentredPosition(c.desktop, c.width, c.height), c.expected)
        << c.width << "x" << c.height;
  }
}

TEST(BarFillWidth, PercentOfOneHundredFortyPixelsKeptInsideTheBar) {
  struct Case {
    std::int32_t percent;
    std::int32_t width;
  };
  // The fill is percent * 140 / 100, clamped to 0..140. For example 3 gives 420 / 100 = 4, 99
  // gives 138, and INT_MAX must come out as 140 without overflowing.
  const Case cases[] = {{0, 0},         {1, 1},       {2, 2},     {50, 70}, {99, 138},
                        {100, 140},     {101, 140},   {250, 140}, {-1, 0},  {-100, 0},
                        {INT_MAX, 140}, {INT_MIN, 0}, {3, 4},     {36, 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(BarFillWidth(c.percent), c.width) << c.percent;
  }
}

TEST(PrepareDisplayLine, AmpersandIsAMnemonicPrefix) {
  struct Case {
    std::u16string input;
    std::u16string text;
    std::vector<std::size_t> underlined;
  };
  // A single & underlines the next character, recorded by its index in the output text. "&&"
  // yields a literal &, and a trailing & is dropped.
  const Case cases[] = {
      {u"", u"", {}},
      {u"plain", u"plain", {}},
      {u"&File", u"File", {0}},
      {u"Save &As", u"Save As", {5}},
      {u"A && B", u"A & B", {}},
      {u"&&&x", u"&x", {1}},
      {u"end&", u"end", {}},
      {u"&a&b", u"ab", {0, 1}},
      {u"下载&中", u"下载中", {2}},
  };
  for (const Case& c : cases) {
    const DisplayLine line = PrepareDisplayLine(c.input);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.underlined, c.underlined);
  }
}

TEST(PrepareDisplayLine, ControlCharactersStayOnOneLine) {
  EXPECT_EQ(PrepareDisplayLine(u"one\ntwo").text, u"one two");
  // Each control character becomes one space, so "\r\n" leaves two spaces.
  EXPECT_EQ(PrepareDisplayLine(u"a\r\nb\tc").text, u"a  b c");
  EXPECT_EQ(PrepareDisplayLine(u"&\nx").text, u" x");
}

}  // namespace
}  // namespace launcher::ui
