// The Windows launcher window on a screen: the Windows build's programs under
// Wine's X11 driver on a private Xvfb server, looked at and clicked from here.
// The GDI window must show the very pixels of the Linux window wherever no font
// is involved, and text of the same shape where one is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "support/dead_servers.h"
#include "support/test_support.h"
#include "ui/layout.h"
#include "virtual_display.h"
#include "window_harness.h"

namespace launcher::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Image;
using testing::VirtualDisplay;
using testing::WaitUntil;
using testing::XClient;
using ui::Colour;
using ui::Rect;

constexpr Colour kBlack{0, 0, 0};

fs::path WindowsBin() {
  return fs::path(LAUNCHER_PROGRAM).parent_path();
}

int Shell(const std::string& command, std::string* output = nullptr,
          std::chrono::seconds timeout = std::chrono::seconds(300)) {
  return RunProgram({"/bin/sh", "-c", command}, output, timeout);
}

// One Xvfb server and one Wine prefix on it for the whole suite: Wine's desktop
// process stays bound to the display it started on.
class WineScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Wine's windows come and go while the test walks the screen's windows: an
    // X error about one that is gone is no failure (the default handler ends
    // the process).
    testing::IgnoreXErrors();
    display_ = std::make_unique<VirtualDisplay>();
    if (!display_->Ok()) {
      error_ = "Xvfb: " + display_->Error();
      return;
    }
    ::setenv("WINEPREFIX", WINE_DISPLAY_PREFIX, 1);
    ::setenv("WINEARCH", "win32", 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    std::string output;
    if (Shell(std::string(LAUNCHER_SOURCE_DIR) + "/scripts/wine-display-prefix", &output) != 0) {
      error_ = "Wine prefix: " + output;
    }
  }
  static void TearDownTestSuite() {
    (void)Shell("wineserver -k >/dev/null 2>&1; true");
    display_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    ASSERT_TRUE(x_.Ok());
  }

  static std::unique_ptr<VirtualDisplay> display_;
  static std::string error_;
  XClient x_;
  testing::TempDir temp_;
};

std::unique_ptr<VirtualDisplay> WineScreenTest::display_;
std::string WineScreenTest::error_;

// The visible top-level X window titled `title` (Wine's for a Windows window).
std::optional<unsigned long> FindTitled(const XClient& x, const std::string& title) {
  for (const unsigned long window : x.StackingOrder()) {
    if (x.Title(window) == title) {
      return window;
    }
  }
  return std::nullopt;
}

// Waits until the launcher window is shown at `rect` on the screen.
std::optional<unsigned long> WaitForWindowAt(const XClient& x, const Rect& rect) {
  std::optional<unsigned long> found;
  WaitUntil(
      [&] {
        found = FindTitled(x, "Launcher");
        return found && x.ScreenRect(*found) == rect;
      },
      std::chrono::seconds(60));
  if (found && x.ScreenRect(*found) != rect) {
    return std::nullopt;
  }
  return found;
}

// What the probe (FindWindowW by class and title, as a second launcher looks)
// reports: "found class=... title=... rect=..." or "none".
std::string Probe() {
  std::string output;
  (void)RunProgram({(WindowsBin() / "window_probe.exe").string()}, &output,
                   std::chrono::seconds(60));
  // Wine's console writes a line end as "\r\n".
  output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
  return output;
}

Rect CentredOn1024x768(int width, int height) {
  const int left = (1024 - width) / 2;
  const int top = (768 - height) / 2;
  return Rect{left, top, left + width, top + height};
}

// The Linux window's screenshot (window_driver --screenshot), without alpha.
Image ReadPam(const fs::path& path) {
  const std::string data = ReadFile(path);
  const std::size_t end = data.find("ENDHDR\n");
  Image image;
  if (end == std::string::npos) {
    return image;
  }
  std::istringstream header(data.substr(0, end));
  for (std::string key; header >> key;) {
    if (key == "WIDTH") {
      header >> image.width;
    } else if (key == "HEIGHT") {
      header >> image.height;
    }
  }
  const std::size_t body = end + 7;
  for (std::size_t i = 0; i < static_cast<std::size_t>(image.width * image.height); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + body + i * 4);
    image.pixels.push_back(Colour{p[0], p[1], p[2]});
  }
  return image;
}

std::vector<std::string> DriverArguments(const fs::path& skin, const std::string& status,
                                         const std::string& second, int upper, int lower) {
  return {"--skin",   skin.string(),
          "--status", status,
          "--second", second,
          "--upper",  std::to_string(upper),
          "--lower",  std::to_string(lower)};
}

// The Linux window with these values, as its window driver captures it.
Image LinuxWindow(const fs::path& dir, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{LINUX_WINDOW_DRIVER};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const fs::path shot = dir / "linux.pam";
  argv.insert(argv.end(), {"--screenshot", shot.string()});
  std::string output;
  EXPECT_EQ(RunProgram(argv, &output, std::chrono::seconds(60)), 0) << output;
  return ReadPam(shot);
}

// The GDI window with the same values under Wine: the driver runs until the
// test closes its window. The skin's path is given as Wine names it.
RunningProcess StartWindowsDriver(const fs::path& dir, std::vector<std::string> arguments) {
  std::vector<std::string> argv{(WindowsBin() / "window_driver.exe").string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("--stay");
  const fs::path output = dir / "driver-output.txt";
  return StartProgram(argv, output);
}

// Pixels that differ between two pictures of one size, outside `except`.
int Differences(const Image& a, const Image& b, const std::vector<Rect>& except,
                std::string* first) {
  int count = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (std::any_of(except.begin(), except.end(),
                      [&](const Rect& r) { return r.Contains(x, y); })) {
        continue;
      }
      if (a.At(x, y) != b.At(x, y) && count++ == 0 && first != nullptr) {
        const Colour p = a.At(x, y);
        const Colour q = b.At(x, y);
        *first = "(" + std::to_string(x) + ", " + std::to_string(y) +
                 "): " + std::to_string(p.red) + "," + std::to_string(p.green) + "," +
                 std::to_string(p.blue) + " against " + std::to_string(q.red) + "," +
                 std::to_string(q.green) + "," + std::to_string(q.blue);
      }
    }
  }
  return count;
}

// A skin of one colour with magenta corners, so text is every pixel that
// differs from it.
constexpr Colour kPlain{24, 40, 56};
Image PlainSkin(int width, int height) {
  Image skin = testing::NoiseSkin(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!testing::IsCutCorner(x, y, width, height, 12)) {
        skin.pixels[static_cast<std::size_t>(y * width + x)] = kPlain;
      }
    }
  }
  return skin;
}

// Where a status line has ink: per block of `block` columns, whether any pixel
// of the block differs from the plain skin; and the count of such pixels.
struct Ink {
  std::vector<bool> blocks;
  int pixels = 0;
  bool nearTextColour = false;
};
Ink InkOf(const Image& screen, const Rect& line, int block) {
  Ink ink;
  ink.blocks.assign(static_cast<std::size_t>((line.Width() + block - 1) / block), false);
  for (int y = line.top; y < line.bottom; ++y) {
    for (int x = line.left; x < line.right; ++x) {
      const Colour c = screen.At(x, y);
      if (c == kPlain) {
        continue;
      }
      ++ink.pixels;
      ink.blocks[static_cast<std::size_t>((x - line.left) / block)] = true;
      const int distance = std::abs(c.red - ui::kStatusTextColour.red) +
                           std::abs(c.green - ui::kStatusTextColour.green) +
                           std::abs(c.blue - ui::kStatusTextColour.blue);
      ink.nearTextColour = ink.nearTextColour || distance < 60;
    }
  }
  return ink;
}

TEST_F(WineScreenTest, GdiWindowIsFoundCentredShapedAndShowsTheLinuxWindowsPixels) {
  const Image skin = testing::NoiseSkin(240, 200);
  const fs::path skinPath = temp_.Path() / "skin.bmp";
  WriteFile(skinPath, testing::EncodeBmp(skin));
  const Rect centred = CentredOn1024x768(240, 200);
  struct Case {
    int upper;
    int lower;
  };
  for (const Case c : {Case{0, 100}, Case{37, 63}, Case{100, 1}}) {
    SCOPED_TRACE("bars " + std::to_string(c.upper) + " and " + std::to_string(c.lower));
    const Image linux =
        LinuxWindow(temp_.Path(), DriverArguments(skinPath, "", "", c.upper, c.lower));
    ASSERT_EQ(linux.width, 240);
    RunningProcess driver = StartWindowsDriver(
        temp_.Path(), DriverArguments("Z:" + skinPath.string(), "", "", c.upper, c.lower));
    const auto window = WaitForWindowAt(x_, centred);
    ASSERT_TRUE(window) << driver.Output();
    ASSERT_TRUE(WaitUntil([&] { return driver.Output().find("shown") != std::string::npos; },
                          std::chrono::seconds(30)))
        << driver.Output();

    // Found as a second launcher finds it, by its class and title.
    EXPECT_EQ(Probe(),
              "found class=TarnholtLauncherClass title=Launcher rect=392,284,632,484 "
              "visible=1 foreground=1 region=0,0,240,200\n");

    const Image screen = x_.Screenshot(centred.left, centred.top, 240, 200);
    std::string first;
    EXPECT_EQ(Differences(screen, linux, {}, &first), 0) << first;
    // The magenta corners are not drawn: the black root shows, and the shape
    // the X server holds leaves them out.
    EXPECT_EQ(screen.At(0, 0), kBlack);
    EXPECT_EQ(screen.At(239, 199), kBlack);
    const ui::Region shape = ui::Region::FromRectangles(x_.ShapeRectangles(*window));
    EXPECT_FALSE(shape.Contains(0, 0));
    EXPECT_TRUE(shape.Contains(120, 100));

    driver.Close("window_driver.exe");
    EXPECT_EQ(driver.Wait(std::chrono::seconds(30)), 0);
  }
}

TEST_F(WineScreenTest, StatusLinesShowChineseTextLikeTheLinuxWindow) {
  const fs::path skinPath = temp_.Path() / "plain.bmp";
  WriteFile(skinPath, testing::EncodeBmp(PlainSkin(240, 200)));
  const std::string status = "正在下载更新文件 (3/12)…";
  const std::string second = "patcher/data/maps.pak 62%";
  const Image linux = LinuxWindow(temp_.Path(), DriverArguments(skinPath, status, second, 25, 62));
  ASSERT_EQ(linux.width, 240);
  RunningProcess driver = StartWindowsDriver(
      temp_.Path(), DriverArguments("Z:" + skinPath.string(), status, second, 25, 62));
  const Rect centred = CentredOn1024x768(240, 200);
  ASSERT_TRUE(WaitForWindowAt(x_, centred)) << driver.Output();
  ASSERT_TRUE(WaitUntil([&] { return driver.Output().find("shown") != std::string::npos; },
                        std::chrono::seconds(30)));
  const Image screen = x_.Screenshot(centred.left, centred.top, 240, 200);

  // Everything but the two lines is the same, pixel for pixel.
  std::string first;
  EXPECT_EQ(Differences(screen, linux, {ui::kStatusLine, ui::kSecondStatusLine}, &first), 0)
      << first;
  // In the lines, the same text in another rasteriser: ink in the same places,
  // block by block (a glyph the font lacks leaves its block empty or boxed),
  // in about the same amount, and in the status text colour.
  for (const Rect& line : {ui::kStatusLine, ui::kSecondStatusLine}) {
    SCOPED_TRACE("line at y " + std::to_string(line.top));
    const Ink gdi = InkOf(screen, line, 7);
    const Ink sdl = InkOf(linux, line, 7);
    ASSERT_GT(sdl.pixels, 100);
    int mismatched = 0;
    for (std::size_t i = 0; i < sdl.blocks.size(); ++i) {
      mismatched += gdi.blocks[i] != sdl.blocks[i] ? 1 : 0;
    }
    EXPECT_LE(mismatched, 2);
    EXPECT_GT(gdi.pixels, sdl.pixels / 2);
    EXPECT_LT(gdi.pixels, sdl.pixels * 2);
    EXPECT_TRUE(gdi.nearTextColour);
  }
  driver.Close("window_driver.exe");
  EXPECT_EQ(driver.Wait(std::chrono::seconds(30)), 0);
}

// A launcher run whose server never answers: its window stays while the test
// clicks and drags.
class WineLauncherTest : public WineScreenTest {
 protected:
  void SetUp() override {
    WineScreenTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    installation_.UseServer(server_.BaseUrl());
    fs::copy_file(fs::path(LAUNCHER_SOURCE_DIR) / "resources/launcher.bmp",
                  installation_.Launcher() / "launcher.bmp");
  }
  RunningProcess StartLauncher() const { return installation_.Start({}, {{"LAUNCHER_UI", ""}}); }

  testing::UnansweredPort server_;
  Installation installation_;
  // The demo skin is 232 x 200.
  const Rect centred_ = CentredOn1024x768(232, 200);
};

TEST_F(WineLauncherTest, DraggedByItsSkinAndClosedByTheCloseAreaWithoutHandOff) {
  RunningProcess launcher = StartLauncher();
  const auto window = WaitForWindowAt(x_, centred_);
  ASSERT_TRUE(window) << launcher.Output();
  EXPECT_NE(Probe().find("rect=396,284,628,484 visible=1"), std::string::npos);

  // Beside the close area: nothing happens.
  x_.MovePointer(centred_.left + 213, centred_.top + 30);
  x_.ButtonDown();
  x_.ButtonUp();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(x_.ScreenRect(*window), centred_);
  ASSERT_NE(Probe().find("found"), std::string::npos);

  // Pressed elsewhere in the shape and moved: the window follows.
  x_.MovePointer(centred_.left + 100, centred_.top + 70);
  x_.ButtonDown();
  for (int step = 1; step <= 10; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    x_.MovePointer(centred_.left + 100 + 4 * step, centred_.top + 70 + 3 * step);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  x_.ButtonUp();
  const Rect moved{centred_.left + 40, centred_.top + 30, centred_.right + 40,
                   centred_.bottom + 30};
  EXPECT_TRUE(WaitUntil([&] { return x_.ScreenRect(*window) == moved; }))
      << "at " << x_.ScreenRect(*window).value_or(Rect{}).left;
  const Rect at = x_.ScreenRect(*window).value_or(moved);

  // The close area: the run ends, and the patcher is not started.
  x_.MovePointer(at.left + 194, at.top + 24);
  x_.ButtonDown();
  x_.ButtonUp();
  EXPECT_EQ(launcher.Wait(std::chrono::seconds(30)), 0) << launcher.Output();
  EXPECT_TRUE(installation_.PatcherStarts().empty());
}

TEST_F(WineLauncherTest, EscapeAndEnterCloseTheRunWithoutHandOff) {
  for (const char* key : {"Escape", "Return"}) {
    SCOPED_TRACE(key);
    RunningProcess launcher = StartLauncher();
    const auto window = WaitForWindowAt(x_, centred_);
    ASSERT_TRUE(window) << launcher.Output();
    // The window has the keyboard once it is the foreground window.
    ASSERT_TRUE(WaitUntil([] { return Probe().find("foreground=1") != std::string::npos; },
                          std::chrono::seconds(30)));
    x_.MovePointer(centred_.left + 100, centred_.top + 70);
    x_.Key(key);
    EXPECT_EQ(launcher.Wait(std::chrono::seconds(30)), 0) << launcher.Output();
    EXPECT_TRUE(installation_.PatcherStarts().empty());
  }
}

TEST_F(WineLauncherTest, SecondLauncherRaisesTheFirstOnesWindow) {
  RunningProcess first = StartLauncher();
  const auto window = WaitForWindowAt(x_, centred_);
  ASSERT_TRUE(window) << first.Output();
  // Another program's window comes over it (Wine's Notepad: a window of the
  // same window system, as on Windows) and takes the foreground.
  RunningProcess cover = StartProgram({WINE_PROGRAM, "notepad"}, temp_.Path() / "notepad.txt");
  std::optional<unsigned long> notepad;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto order = x_.StackingOrder();
        notepad = order.empty() ? std::nullopt : std::optional<unsigned long>(order.back());
        return notepad && x_.Title(*notepad).find("Notepad") != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_NE(Probe().find("foreground=0"), std::string::npos);

  std::string output;
  EXPECT_EQ(installation_.Run({}, &output, {{"LAUNCHER_UI", ""}}), 0) << output;
  EXPECT_TRUE(WaitUntil([&] { return x_.StackingOrder().back() == *window; }));
  EXPECT_NE(Probe().find("foreground=1"), std::string::npos);

  cover.Close("notepad.exe");
  EXPECT_EQ(cover.Wait(std::chrono::seconds(30)), 0);
  first.Close();
  EXPECT_EQ(first.Wait(std::chrono::seconds(30)), 0);
  EXPECT_TRUE(installation_.PatcherStarts().empty());
}

}  // namespace
}  // namespace launcher::e2e
