#include "window_harness.h"

#include <chrono>
#include <fstream>

namespace launcher::testing {

bool IsCutCorner(int x, int y, int width, int height, int cornerCut) {
  const int dx = std::min(x, width - 1 - x);
  const int dy = std::min(y, height - 1 - y);
  return dx + dy < cornerCut;
}

Image NoiseSkin(int width, int height, int cornerCut) {
  Image skin;
  skin.width = width;
  skin.height = height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      ui::Colour c{static_cast<std::uint8_t>((x * 37 + y * 11) & 0xFF),
                   static_cast<std::uint8_t>((x * 5 + y * 29 + 7) & 0x7F),
                   static_cast<std::uint8_t>((x * 13 + y * 3) & 0xFF)};
      if (IsCutCorner(x, y, width, height, cornerCut)) {
        c = ui::Colour{255, 0, 255};
      }
      skin.pixels.push_back(c);
    }
  }
  return skin;
}

void WindowTest::SetUp() {
  // The script's X client watches windows of other clients (the window
  // manager's frames, the launcher's own) that may go while it looks: an error
  // about one is left to the test's assertions, where Xlib's default handler
  // would end the whole test program.
  IgnoreXErrors();
  display_ = std::make_unique<VirtualDisplay>(Manager());
  ASSERT_TRUE(display_->Ok()) << display_->Error();
}

std::filesystem::path WindowTest::WriteSkin(const Image& skin, int bitsPerPixel) {
  const auto path = temp_.Path() / ("skin" + std::to_string(bitsPerPixel) + ".bmp");
  WriteFileBytes(path, EncodeBmp(skin, bitsPerPixel));
  return path;
}

std::unique_ptr<ui::LauncherWindow> WindowTest::Open(const std::filesystem::path& skin) {
  ui::LauncherWindowOptions options;
  options.skinPath = skin;
  return ui::LauncherWindow::Create(busy_, clock_, options);
}

ui::CloseReason WindowTest::Run(ui::LauncherWindow& window,
                                const std::function<void(ui::LauncherWindow&, XClient&)>& script) {
  // Each run starts afresh, as the engine's run does.
  busy_.ClearStopRequest();
  std::thread worker;
  const ui::CloseReason reason = window.RunModal([&] {
    worker = std::thread([&] {
      try {
        XClient x;
        EXPECT_TRUE(x.Ok());
        EXPECT_TRUE(WaitUntil([&] { return x.Viewable(window.NativeWindow()); }));
        // Whatever the window manager did while mapping, start from a full frame.
        window.Invalidate();
        EXPECT_TRUE(window.WaitForPresent(std::chrono::seconds(5)));
        if (x.Ok()) {
          script(window, x);
        }
        window.Close();
      } catch (const StopRequested&) {
        // The window closed first; the worker ends here.
      }
    });
  });
  if (worker.joinable()) {
    worker.join();
  }
  return reason;
}

Image WindowTest::Capture(ui::LauncherWindow& window, XClient& x) {
  EXPECT_TRUE(window.WaitForPresent(std::chrono::seconds(5)));
  const auto rect = x.ScreenRect(window.NativeWindow());
  if (!rect) {
    ADD_FAILURE() << "window gone";
    return {};
  }
  return x.Screenshot(rect->left, rect->top, rect->Width(), rect->Height());
}

}  // namespace launcher::testing
