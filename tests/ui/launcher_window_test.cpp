/*
 * Drives a real LauncherWindow on an X display through the shared harness. Open loads a skin file,
 * Run hands the window and an XClient to a callback that plays the worker and returns the window's
 * CloseReason, and Capture reads back what is on screen. Captured pixels are compared with the
 * skin everywhere except the progress bars, the cut corners and whichever text line is under test.
 * Bar pixels are instead predicted from the fill and track row images. Further tests cover the
 * window's shape, placement, window-system properties, each way of closing, and how a close waits
 * on the worker's busy section.
 */
#include "ui/launcher_window.h"
#include "protocol/program_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "platform/x11/x11_window_search.h"
#include "ui/layout.h"
#include "ui/status_font.h"
#include "window_harness.h"

namespace launcher::testing {
namespace {

using ui::CloseReason;
using ui::Colour;
using ui::LauncherWindow;
using ui::Rect;

// Colour of the root window, which shows through wherever the window's shape cuts pixels away.
constexpr Colour kBlack{0, 0, 0};
// Transparent key colour of a skin: pixels of this colour are left out of the window's shape.
constexpr Colour kMagenta{255, 0, 255};

// Formats a colour as "(r,g,b)" for failure messages.
std::string Describe(Colour c) {
  return "(" + std::to_string(c.red) + "," + std::to_string(c.green) + "," +
         std::to_string(c.blue) + ")";
}

// Bar pixels come from the fill and track images rather than the skin, so skin comparisons skip
// them.
bool InBar(int x, int y) {
  return ui::kUpperBar.Contains(x, y) || ui::kLowerBar.Contains(x, y);
}

// What a bar shows at (x, y) for a value: fill image left of the filled width,
// track image from there on.
Colour BarPixel(const Rect& bar, const std::array<Colour, 10>& fill, int value, int x, int y) {
  // Mirrors the fill-width rule: value * 140 / 100, clamped to 0..140. The product is taken in
  // long long so INT_MAX cannot overflow. For example 37 gives 5180 / 100 = 51 filled columns.
  const auto filled =
      value <= 0 ? 0 : std::min<long long>(140, static_cast<long long>(value) * 140 / 100);
  // Row index into the ten-row fill and track images; y must lie inside the bar.
  const auto row = static_cast<std::size_t>(y - bar.top);
  return x - bar.left < filled ? fill[row] : kTrackRows[row];
}

// Counts pixels of `screen` that differ from `expected` outside `except`.
int DifferencesOutside(const Image& screen, const Image& skin, const Rect& except,
                       std::string* first = nullptr) {
  // Pixels inside `except`, inside either bar, or in a cut corner are not compared. Only the first
  // mismatch is described, and only if `first` is given.
  int count = 0;
  for (int y = 0; y < screen.height; ++y) {
    for (int x = 0; x < screen.width; ++x) {
      if (except.Contains(x, y) || InBar(x, y) || IsCutCorner(x, y, skin.width, skin.height, 12)) {
        continue;
      }
      if (screen.At(x, y) != skin.At(x, y)) {
        if (count++ == 0 && first != nullptr) {
          *first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                   Describe(screen.At(x, y)) + ", skin " + Describe(skin.At(x, y));
        }
      }
    }
  }
  return count;
}

// Compares only inside `area`, treated as half-open: left and top included, right and bottom
// excluded.
int DifferencesInside(const Image& screen, const Image& skin, const Rect& area) {
  int count = 0;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      count += screen.At(x, y) != skin.At(x, y) ? 1 : 0;
    }
  }
  return count;
}

// A skin of few colours, so it can also be stored with a palette.
Image PaletteSkin(int width, int height) {
  // Starts from NoiseSkin and skips the cut-corner pixels, so the corners stay as NoiseSkin made
  // them.
  Image skin = NoiseSkin(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (IsCutCorner(x, y, width, height, 12)) {
        continue;
      }
      // i stays in 0..199, so the skin has at most 200 distinct colours and fits an 8-bit palette.
      // For example x 10, y 5 gives i 85 and the colour (85, 115, 255).
      const int i = (x * 7 + y * 3) % 200;
      skin.pixels[static_cast<std::size_t>(y * width + x)] =
          Colour{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(200 - i),
                 static_cast<std::uint8_t>((i * 3) & 0xFF)};
    }
  }
  return skin;
}

TEST(LauncherWindowWithoutDisplay, CreateGivesNullAndRaiseDoesNothing) {
  // DISPLAY is saved and removed so that Create and RaiseWindow find no server. It is put back
  // only if it was set before.
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  SystemClock clock;
  BusySection busy(clock);
  EXPECT_EQ(LauncherWindow::Create(busy, clock), nullptr);
  EXPECT_FALSE(x11::RaiseWindow(names::kLauncherWindowClass, names::kLauncherWindowTitle));
  EXPECT_FALSE(x11::RaiseWindow(names::kPatcherWindowClass, ""));
  if (saved != nullptr) {
    setenv("DISPLAY", previous.c_str(), 1);
  }
}

TEST_F(WindowTest, SkinIsCopiedPixelForPixelInEveryBmpForm) {
  struct Case {
    int bitsPerPixel;
    Image skin;
  };
  // The 8-bit case needs the few-colour skin; the 24- and 32-bit cases store NoiseSkin directly.
  const Case cases[] = {
      {24, NoiseSkin(240, 200)}, {32, NoiseSkin(240, 200)}, {8, PaletteSkin(240, 200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bitsPerPixel) + " bits per pixel");
    auto window = Open(WriteSkin(c.skin, c.bitsPerPixel));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->HasSkin());
    EXPECT_EQ(window->Width(), 240);
    EXPECT_EQ(window->Height(), 200);
    Run(*window, [&](LauncherWindow& w, XClient& x) {
      const Image screen = Capture(w, x);
      ASSERT_EQ(screen.width, 240);
      ASSERT_EQ(screen.height, 200);
      std::string first;
      EXPECT_EQ(DifferencesOutside(screen, c.skin, Rect{}, &first), 0) << first;
      // The bars start at 0: the whole bar shows the track image.
      for (int y = ui::kUpperBar.top; y < ui::kUpperBar.bottom; ++y) {
        // With the bars at 0 the filled width is 0, so even the bar's first column shows the track
        // row.
        EXPECT_EQ(screen.At(ui::kUpperBar.left, y),
                  BarPixel(ui::kUpperBar, kUpperFillRows, 0, 47, y));
        EXPECT_EQ(screen.At(ui::kUpperBar.right - 1, y),
                  kTrackRows[static_cast<std::size_t>(y - 119)]);
      }
      // The corners are cut away: the black root shows through.
      EXPECT_EQ(screen.At(0, 0), kBlack);
      EXPECT_EQ(screen.At(239, 199), kBlack);
    });
  }
}

// Negative and extreme values test the clamping. The lower bar gets 100 - value / 2: -20 gives
// 110, which clamps to 140, while INT_MAX gives a large negative value, which clamps to 0.
TEST_F(WindowTest, BarsFillByTheWidthRuleAndNeverLeaveTheirRectangles) {
  const Image skin = NoiseSkin(240, 200);
  auto window = Open(WriteSkin(skin));
  ASSERT_NE(window, nullptr);
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    for (const int value : {0, 1, 50, 99, 100, 150, -20, INT_MAX, INT_MIN, 37}) {
      SCOPED_TRACE("value " + std::to_string(value));
      w.SetUpperProgress(value);
      w.SetLowerProgress(100 - value / 2);
      const Image screen = Capture(w, x);
      ASSERT_EQ(screen.width, 240);
      const int lower = 100 - value / 2;
      int wrong = 0;
      // Ten rows by 140 columns cover each bar whole: the upper bar starts at (47, 119) and the
      // lower at (47, 132).
      for (int y = 0; y < 10; ++y) {
        for (int i = 0; i < 140; ++i) {
          wrong += screen.At(47 + i, 119 + y) !=
                   BarPixel(ui::kUpperBar, kUpperFillRows, value, 47 + i, 119 + y);
          wrong += screen.At(47 + i, 132 + y) !=
                   BarPixel(ui::kLowerBar, kLowerFillRows, lower, 47 + i, 132 + y);
        }
      }
      EXPECT_EQ(wrong, 0);
      std::string first;
      EXPECT_EQ(DifferencesOutside(screen, skin, Rect{}, &first), 0) << first;
    }
  });
}

TEST_F(WindowTest, StatusTextIsClippedToItsLineAndLeavesNoTrace) {
  const Image skin = NoiseSkin(240, 200);
  auto window = Open(WriteSkin(skin));
  ASSERT_NE(window, nullptr);
  ASSERT_FALSE(window->FontDescription().empty());
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    // Far wider than the line: drawn up to its right edge, nothing beyond.
    w.SetStatusText(std::u16string(80, u'W'));
    Image screen = Capture(w, x);
    std::string first;
    EXPECT_EQ(DifferencesOutside(screen, skin, ui::kStatusLine, &first), 0) << first;
    EXPECT_GT(DifferencesInside(screen, skin, Rect{180, 154, 187, 168}), 0);

    // A shorter text wipes the longer one.
    w.SetStatusText(u"i");
    screen = Capture(w, x);
    EXPECT_EQ(DifferencesOutside(screen, skin, ui::kStatusLine, &first), 0) << first;
    // A single "i" touches only the first columns. Everything from x 60 to the line's end must be
    // back to the skin, so the old text was wiped.
    EXPECT_GT(DifferencesInside(screen, skin, Rect{47, 154, 57, 168}), 0);
    EXPECT_EQ(DifferencesInside(screen, skin, Rect{60, 154, 187, 168}), 0);

    // A line feed does not start a new line; Chinese text is drawn.
    w.SetStatusText(u"");
    w.SetSecondStatusText(u"正在下载\n第二行");
    screen = Capture(w, x);
    EXPECT_EQ(DifferencesOutside(screen, skin, ui::kSecondStatusLine, &first), 0) << first;
    EXPECT_GT(DifferencesInside(screen, skin, ui::kSecondStatusLine), 0);

    // The text colour itself appears where strokes are solid.
    w.SetSecondStatusText(u"");
    w.SetStatusText(u"HHHH");
    screen = Capture(w, x);
    int solid = 0;
    for (int y = 154; y < 168; ++y) {
      for (int i = 47; i < 187; ++i) {
        solid += screen.At(i, y) == ui::kStatusTextColour ? 1 : 0;
      }
    }
    // More than ten pixels of exactly the text colour shows the text is drawn in that colour, not
    // merely blended into the skin.
    EXPECT_GT(solid, 10);
    EXPECT_EQ(DifferencesInside(screen, skin, ui::kSecondStatusLine), 0);
  });
}

// Uses the real demo skin from the resources directory. The shape rectangles the server holds must
// equal the window's own Region, with the corners cut and the centre kept.
TEST_F(WindowTest, ShapeOnTheServerIsTheSkinMinusMagenta) {
  const auto demo = std::filesystem::path(LAUNCHER_SOURCE_DIR) / "resources" / "launcher.bmp";
  auto window = Open(demo);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(window->Shape());
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    const ui::Region server = ui::Region::FromRectangles(x.ShapeRectangles(w.NativeWindow()));
    EXPECT_EQ(server, *w.Shape());
    EXPECT_FALSE(server.Contains(0, 0));
    EXPECT_FALSE(server.Contains(w.Width() - 1, w.Height() - 1));
    EXPECT_TRUE(server.Contains(w.Width() / 2, w.Height() / 2));
    // No magenta pixel reaches the screen.
    const Image screen = Capture(w, x);
    int magenta = 0;
    for (const Colour& c : screen.pixels) {
      magenta += c == kMagenta ? 1 : 0;
    }
    EXPECT_EQ(magenta, 0);
  });
}

TEST_F(WindowTest, SkinWithoutMagentaGivesARectangularWindow) {
  // The expected shape is the full 220 by 190 rectangle as a single rectangle.
  Image skin = NoiseSkin(220, 190, 0);
  auto window = Open(WriteSkin(skin));
  ASSERT_NE(window, nullptr);
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    EXPECT_EQ(ui::Region::FromRectangles(x.ShapeRectangles(w.NativeWindow())),
              ui::Region::FromRectangles({{0, 0, 220, 190}}));
  });
}

TEST_F(WindowTest, PlacedAtTheCentreOfTheDesktop) {
  auto window = Open(WriteSkin(NoiseSkin(300, 200)));
  ASSERT_NE(window, nullptr);
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    // The expected rectangle is what CentredPosition gives a 300 by 200 window on a 1024 by 768
    // desktop: (362, 284).
    EXPECT_EQ(x.ScreenRect(w.NativeWindow()), (Rect{362, 284, 662, 484}));
  });
}

TEST_F(WindowTest, MissingOrUnreadableSkinGivesAPlainWindowThatStillShowsStatus) {
  const auto garbage = temp_.Path() / "garbage.bmp";
  // The data starts with "BM", so it passes a first look as a bitmap but cannot be decoded.
  WriteFileBytes(garbage, "BM this is not a picture");
  for (const auto& path : {temp_.Path() / "absent.bmp", garbage}) {
    SCOPED_TRACE(path.string());
    auto window = Open(path);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->HasSkin());
    EXPECT_FALSE(window->Shape());
    Run(*window, [&](LauncherWindow& w, XClient& x) {
      EXPECT_EQ(x.ScreenRect(w.NativeWindow()),
                (Rect{339, 292, 339 + ui::kFallbackWidth, 292 + ui::kFallbackHeight}));
      w.SetUpperProgress(50);
      w.SetStatusText(u"HHHH");
      const Image screen = Capture(w, x);
      ASSERT_EQ(screen.width, ui::kFallbackWidth);
      EXPECT_EQ(screen.At(0, 0), ui::kFallbackBackground);
      EXPECT_EQ(screen.At(ui::kFallbackWidth - 1, ui::kFallbackHeight - 1),
                ui::kFallbackBackground);
      // At 50 the upper bar's first column is filled, its last pixel (186, 128) is still track,
      // and the unset lower bar shows track from its first column.
      EXPECT_EQ(screen.At(47, 119), kUpperFillRows[0]);
      EXPECT_EQ(screen.At(186, 128), kTrackRows[9]);
      EXPECT_EQ(screen.At(47, 132), kTrackRows[0]);
      int text = 0;
      for (int i = 47; i < 187; ++i) {
        for (int y = 154; y < 168; ++y) {
          text += screen.At(i, y) != ui::kFallbackBackground ? 1 : 0;
        }
      }
      EXPECT_GT(text, 0);
    });
  }
}

TEST_F(WindowTest, WindowSystemSeesClassTitleIconsAndNoDecorations) {
  auto window = Open(WriteSkin(NoiseSkin(240, 200)));
  ASSERT_NE(window, nullptr);
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    const unsigned long id = w.NativeWindow();
    EXPECT_EQ(x.ClassInstance(id), "TarnholtLauncherClass");
    EXPECT_EQ(x.ClassName(id), "TarnholtLauncherClass");
    EXPECT_EQ(x.Title(id), "Launcher");
    // _NET_WM_ICON: width, height, pixels; for each size.
    const auto icon = x.CardinalProperty(id, "_NET_WM_ICON");
    std::vector<std::pair<unsigned long, unsigned long>> sizes;
    // The property holds, for each size, a width, a height and then width * height pixels. The
    // next entry therefore starts 2 + w * h values later: 258 values after a 16 by 16 entry.
    for (std::size_t i = 0; i + 1 < icon.size(); i += 2 + icon[i] * icon[i + 1]) {
      sizes.emplace_back(icon[i], icon[i + 1]);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<unsigned long, unsigned long>>{{16, 16}, {32, 32}}));
    const auto motif = x.CardinalProperty(id, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    // In Motif hints the third value holds the decorations; 0 asks for none.
    EXPECT_EQ(motif[2], 0u) << "decorations";
    // An application window of its own: a taskbar entry, no owner.
    EXPECT_TRUE(x.CardinalProperty(id, "WM_TRANSIENT_FOR").empty());
    const auto type = x.CardinalProperty(id, "_NET_WM_WINDOW_TYPE");
    ASSERT_EQ(type.size(), 1u);
    EXPECT_EQ(type[0], x.AtomNamed("_NET_WM_WINDOW_TYPE_NORMAL"));
  });
}

TEST_F(WindowTest, CloseAreaEdgesCloseAndPointsBesideDoNot) {
  struct Case {
    int x;
    int y;
    bool closes;
  };
  // Two points on the close area's edges and two just beside it. Each case opens a fresh window
  // because a close ends Run.
  for (const Case c :
       {Case{194, 24, true}, Case{212, 41, true}, Case{213, 30, false}, Case{200, 42, false}}) {
    SCOPED_TRACE("(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ")");
    auto window = Open(WriteSkin(NoiseSkin(240, 200)));
    ASSERT_NE(window, nullptr);
    const CloseReason reason = Run(*window, [&](LauncherWindow& w, XClient& x) {
      const auto rect = x.ScreenRect(w.NativeWindow());
      ASSERT_TRUE(rect);
      x.MovePointer(rect->left + c.x, rect->top + c.y);
      x.ButtonDown();
      x.ButtonUp();
      // Updating a bar and waiting for it to be presented makes the callback return only after the
      // window thread has seen the click. A click that does not close then ends Run with
      // kRequested.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      w.SetLowerProgress(5);  // the window thread has handled the click by the time this shows
      w.WaitForPresent(std::chrono::seconds(2));
    });
    EXPECT_EQ(reason, c.closes ? CloseReason::kCloseButton : CloseReason::kRequested);
    // Both closing and non-closing cases end with a stop requested, so it is cleared before the
    // next case.
    EXPECT_TRUE(busy_.IsStopRequested());
    busy_.ClearStopRequest();
  }
}

TEST_F(WindowTest, KeysAndTheSystemCloseCommandCloseWithTheStopRequestFirst) {
  struct Case {
    const char* key;  // null: the window system's close command
    CloseReason reason;
  };
  // A null key sends the window system's delete-window message instead of a key press.
  for (const Case c :
       {Case{"Escape", CloseReason::kEscape}, Case{"Return", CloseReason::kEnter},
        Case{"KP_Enter", CloseReason::kEnter}, Case{nullptr, CloseReason::kSystemClose}}) {
    SCOPED_TRACE(c.key != nullptr ? c.key : "WM_DELETE_WINDOW");
    auto window = Open(WriteSkin(NoiseSkin(240, 200)));
    ASSERT_NE(window, nullptr);
    std::atomic<bool> workerStopped{false};
    const CloseReason reason = Run(*window, [&](LauncherWindow& w, XClient& x) {
      const auto rect = x.ScreenRect(w.NativeWindow());
      ASSERT_TRUE(rect);
      x.MovePointer(rect->left + 100, rect->top + 70);
      if (c.key != nullptr) {
        x.Key(c.key);
      } else {
        x.SendDeleteWindow(w.NativeWindow());
      }
      // The worker goes on updating until its next section boundary stops it.
      try {
        // After the close, some later update throws StopRequested. It is recorded and rethrown so
        // Run sees the worker stop that way.
        for (int i = 0; i < 1000; ++i) {
          w.SetLowerProgress(i % 100);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      } catch (const StopRequested&) {
        workerStopped = true;
        throw;
      }
    });
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(workerStopped);
    EXPECT_TRUE(busy_.IsStopRequested());
    // The worker left its busy section when the exception unwound.
    EXPECT_FALSE(busy_.IsBusy());
    busy_.ClearStopRequest();
  }
}

TEST_F(WindowTest, CloseWaitsForTheWorkersBusySection) {
  struct Case {
    const char* how;
    CloseReason reason;
  };
  for (const Case c :
       {Case{"escape", CloseReason::kEscape}, Case{"button", CloseReason::kCloseButton}}) {
    SCOPED_TRACE(c.how);
    auto window = Open(WriteSkin(NoiseSkin(240, 200)));
    ASSERT_NE(window, nullptr);
    std::atomic<bool> modalEnded{false};
    std::atomic<bool> openWhileBusy{false};
    std::atomic<bool> stoppedOnLeave{false};
    std::thread watcher;
    const CloseReason reason = Run(*window, [&](LauncherWindow& w, XClient& x) {
      const auto rect = x.ScreenRect(w.NativeWindow());
      ASSERT_TRUE(rect);
      // The callback enters a busy section before asking to close. The window must then stay open
      // until the section is left.
      busy_.EnterBusySection();
      if (std::string(c.how) == "escape") {
        x.MovePointer(rect->left + 100, rect->top + 70);
        x.Key("Escape");
      } else {
        x.MovePointer(rect->left + 200, rect->top + 30);
        x.ButtonDown();
        x.ButtonUp();
      }
      // The close has been asked for; it must wait until the section ends.
      EXPECT_TRUE(WaitUntil([&] { return busy_.IsStopRequested(); }));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // modalEnded is set only after Run returns, so reading false here shows the window was still
      // running while the section was held.
      openWhileBusy = !modalEnded.load();
      try {
        // Leaving the section is where the pending stop request surfaces as StopRequested.
        busy_.LeaveBusySection();
      } catch (const StopRequested&) {
        stoppedOnLeave = true;
        throw;
      }
    });
    modalEnded = true;
    EXPECT_EQ(reason, c.reason);
    EXPECT_TRUE(openWhileBusy);
    EXPECT_TRUE(stoppedOnLeave);
    busy_.ClearStopRequest();
  }
}

TEST_F(WindowTest, ManyUpdatesAreCoalescedAndTheFinalValuesShown) {
  const Image skin = NoiseSkin(240, 200);
  auto window = Open(WriteSkin(skin));
  ASSERT_NE(window, nullptr);
  constexpr int kUpdates = 20000;
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    const std::uint64_t framesBefore = w.FramesPresented();
    // Twenty thousand back-to-back updates must be merged into fewer than half as many presented
    // frames.
    for (int i = 0; i < kUpdates; ++i) {
      w.SetUpperProgress(i % 101);
      w.SetLowerProgress((i * 7) % 101);
    }
    w.SetUpperProgress(37);
    w.SetLowerProgress(63);
    const Image screen = Capture(w, x);
    const std::uint64_t frames = w.FramesPresented() - framesBefore;
    EXPECT_LT(frames, static_cast<std::uint64_t>(kUpdates / 2));
    // 37 -> 51 pixels, 63 -> 88 pixels.
    EXPECT_EQ(screen.At(47 + 50, 119), kUpperFillRows[0]);
    EXPECT_EQ(screen.At(47 + 51, 119), kTrackRows[0]);
    EXPECT_EQ(screen.At(47 + 87, 132), kLowerFillRows[0]);
    EXPECT_EQ(screen.At(47 + 88, 132), kTrackRows[0]);
  });
}

TEST_F(WindowTest, WorkerCanHideTheWindow) {
  auto window = Open(WriteSkin(NoiseSkin(240, 200)));
  ASSERT_NE(window, nullptr);
  const CloseReason reason = Run(*window, [&](LauncherWindow& w, XClient& x) {
    // Hiding alone does not close the window: Run returns kRequested only when the callback ends.
    w.Hide();
    EXPECT_TRUE(WaitUntil([&] { return !x.Viewable(w.NativeWindow()); }));
  });
  EXPECT_EQ(reason, CloseReason::kRequested);
}

TEST_F(WindowTest, RaiseWithoutWindowManagerPutsTheWindowOnTopWithFocus) {
  auto window = Open(WriteSkin(NoiseSkin(240, 200)));
  ASSERT_NE(window, nullptr);
  Run(*window, [&](LauncherWindow& w, XClient& x) {
    // A cover window is made to overlap the launcher and must first reach the top of the stacking
    // order.
    const unsigned long cover = x.CreateWindow("Cover", "Cover", 300, 250, 400, 300);
    ASSERT_TRUE(WaitUntil([&] { return x.StackingOrder().back() == cover; }));
    EXPECT_TRUE(x11::RaiseWindow(names::kLauncherWindowClass, names::kLauncherWindowTitle));
    EXPECT_TRUE(WaitUntil([&] { return x.StackingOrder().back() == w.NativeWindow(); }));
    EXPECT_EQ(x.FocusWindow(), w.NativeWindow());
    // Wrong title or an absent class: nothing found.
    EXPECT_FALSE(x11::RaiseWindow(names::kLauncherWindowClass, "Other"));
    // Both a wrong title and a class with no window return false.
    EXPECT_FALSE(x11::RaiseWindow(names::kPatcherWindowClass, ""));
    x.DestroyWindow(cover);
  });
}

TEST(StatusFontTest, ChineseFamilyResolvesToAFontThatCoversChinese) {
  // A font is resolved from a family name and a language tag, and the result's path must exist on
  // disk.
  const auto song = ui::ResolveFont("宋体", "zh-cn");
  ASSERT_TRUE(song);
  EXPECT_TRUE(std::filesystem::exists(song->path)) << song->path;
  // A Latin-only family asked for Chinese falls back to a font that has it.
  const auto latin = ui::ResolveFont("DejaVu Sans", "en");
  const auto fallback = ui::ResolveFont("DejaVu Sans", "zh-cn");
  ASSERT_TRUE(latin);
  ASSERT_TRUE(fallback);
  // The Latin-only family keeps its own file for "en", but for "zh-cn" it resolves to the same
  // file as the Chinese family.
  EXPECT_NE(latin->path, fallback->path);
  EXPECT_EQ(fallback->path, song->path);
}

}  // namespace
}  // namespace launcher::testing

// The display libraries keep process-wide caches (fontconfig's configuration,
// Xlib's and SDL's per-process state) that they never free; those are not
// leaks of ours. Read by LeakSanitizer when the tests run under it.
extern "C" const char* __lsan_default_suppressions() {
  // Each "leak:" line tells LeakSanitizer to suppress leaks reported inside the named shared
  // library.
  return "leak:libfontconfig.so\nleak:libX11.so\nleak:libSDL2-2.0.so\nleak:libSDL2_ttf-2.0.so\n"
         "leak:libfreetype.so\nleak:libdbus-1.so\nleak:libxcb.so\n";
}
