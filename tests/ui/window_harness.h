#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "support/test_support.h"
#include "ui/launcher_window.h"
#include "virtual_display.h"

namespace launcher::testing {

// Bar image rows, top to bottom, as the program's resources must hold them.
inline constexpr std::array<ui::Colour, 10> kTrackRows{{{131, 142, 141},
                                                        {93, 104, 103},
                                                        {69, 80, 79},
                                                        {55, 68, 70},
                                                        {44, 59, 66},
                                                        {39, 55, 63},
                                                        {45, 61, 70},
                                                        {63, 78, 87},
                                                        {93, 107, 115},
                                                        {120, 134, 142}}};
inline constexpr std::array<ui::Colour, 10> kUpperFillRows{{{3, 220, 255},
                                                            {0, 204, 239},
                                                            {0, 181, 212},
                                                            {0, 151, 179},
                                                            {0, 124, 149},
                                                            {0, 106, 129},
                                                            {0, 103, 125},
                                                            {0, 116, 140},
                                                            {0, 140, 166},
                                                            {0, 163, 192}}};
inline constexpr std::array<ui::Colour, 10> kLowerFillRows{{{106, 212, 46},
                                                            {97, 196, 42},
                                                            {85, 173, 38},
                                                            {72, 147, 32},
                                                            {58, 121, 27},
                                                            {50, 105, 24},
                                                            {49, 102, 23},
                                                            {56, 114, 26},
                                                            {66, 136, 30},
                                                            {76, 156, 34}}};

// A skin whose every pixel differs from its neighbours (so a shifted copy shows),
// magenta in a triangle at each corner.
Image NoiseSkin(int width, int height, int cornerCut = 12);
bool IsCutCorner(int x, int y, int width, int height, int cornerCut);

// A display, a busy section and a launcher window to run scripts against.
class WindowTest : public ::testing::Test {
 protected:
  virtual VirtualDisplay::WindowManager Manager() const {
    return VirtualDisplay::WindowManager::kNone;
  }
  void SetUp() override;

  // Writes the picture as a skin file and returns its path.
  std::filesystem::path WriteSkin(const Image& skin, int bitsPerPixel = 24);
  std::unique_ptr<ui::LauncherWindow> Open(const std::filesystem::path& skin);

  // Runs the window modally; `script` runs on a worker thread once the window is
  // shown and painted, and the window is closed after it unless it closed first.
  ui::CloseReason Run(ui::LauncherWindow& window,
                      const std::function<void(ui::LauncherWindow&, XClient&)>& script);

  // The window's pixels on the screen (after everything stored was drawn).
  Image Capture(ui::LauncherWindow& window, XClient& x);

  SystemClock clock_;
  BusySection busy_{clock_};
  std::unique_ptr<VirtualDisplay> display_;
  TempDir temp_;
};

class ManagedWindowTest : public WindowTest {
 protected:
  VirtualDisplay::WindowManager Manager() const override {
    return VirtualDisplay::WindowManager::kOpenbox;
  }
};

}  // namespace launcher::testing
