// Waits on the X display in $DISPLAY for a top-level window titled "Launcher"
// (the Windows launcher's, drawn by Wine) to show an update in progress -- its
// lower bar partly filled and its status line written -- and writes what the
// screen shows of it, with its shape as alpha, as a PAM file. For the README
// picture of the Windows window (scripts/screenshot --windows).
//
//   window_capture OUT.pam [TIMEOUT_SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ui/layout.h"
#include "virtual_display.h"

namespace {

using launcher::testing::Image;
using launcher::testing::XClient;
using launcher::ui::Colour;

constexpr Colour kLowerFillTop{106, 212, 46};
constexpr Colour kTrackTop{131, 142, 141};

std::optional<unsigned long> LauncherWindow(const XClient& x) {
  for (const unsigned long window : x.StackingOrder()) {
    if (x.Title(window) == "Launcher") {
      return window;
    }
  }
  return std::nullopt;
}

bool UpdateInProgress(const XClient& x, unsigned long window) {
  const auto rect = x.ScreenRect(window);
  if (!rect || rect->Width() < launcher::ui::kMinimumSkinWidth) {
    return false;
  }
  const Image screen = x.Screenshot(rect->left, rect->top, rect->Width(), rect->Height());
  const auto& bar = launcher::ui::kLowerBar;
  const bool partly = screen.At(bar.left, bar.top) == kLowerFillTop &&
                      screen.At(bar.left + 70, bar.top) == kLowerFillTop &&
                      screen.At(bar.right - 1, bar.top) == kTrackTop;
  int text = 0;
  const auto& line = launcher::ui::kStatusLine;
  for (int y = line.top; y < line.bottom; ++y) {
    for (int column = line.left; column < line.right; ++column) {
      text += screen.At(column, y) == launcher::ui::kStatusTextColour ? 1 : 0;
    }
  }
  return partly && text > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_capture OUT.pam [TIMEOUT_SECONDS]\n");
    return 2;
  }
  const int timeout = argc > 2 ? std::atoi(argv[2]) : 180;
  // Wine's windows come and go while they are looked at.
  launcher::testing::IgnoreXErrors();
  XClient x;
  if (!x.Ok()) {
    std::fprintf(stderr, "window_capture: no display\n");
    return 1;
  }
  std::optional<unsigned long> window;
  const bool seen = launcher::testing::WaitUntil(
      [&] {
        window = LauncherWindow(x);
        return window && UpdateInProgress(x, *window);
      },
      std::chrono::seconds(timeout));
  if (!seen || !launcher::testing::WriteWindowPam(x, *window, argv[1])) {
    std::fprintf(stderr, "window_capture: no launcher window during an update\n");
    return 1;
  }
  return 0;
}
