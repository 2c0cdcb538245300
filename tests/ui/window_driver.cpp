// Shows the launcher window with given status texts and bar values, for looking
// at it, for screenshots and for tests that need a launcher in another process.
//
//   window_driver [--skin launcher.bmp] [--status TEXT] [--second TEXT]
//                 [--upper N] [--lower N] [--screenshot OUT.pam] [--stay]
//
// Once the values are shown it prints "window_driver: shown" on standard
// output. With --screenshot (X11 only) the window's pixels, with the shape as
// alpha, are written as a PAM (RGB_ALPHA) file and the window closes; with
// --stay it stays until the user closes it; otherwise it closes after
// --hold-ms milliseconds. The Windows build is the same program on the GDI
// window, run under Wine by the tests that compare the two windows.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "text/text.h"
#include "ui/launcher_window.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>
#else
#include "virtual_display.h"

namespace {

bool WriteScreenshot(launcher::ui::LauncherWindow& window, const std::string& path) {
  launcher::testing::XClient x;
  if (!x.Ok() || !launcher::testing::WaitUntil([&] { return x.Viewable(window.NativeWindow()); })) {
    return false;
  }
  window.Invalidate();
  if (!window.WaitForPresent(std::chrono::seconds(5))) {
    return false;
  }
  return launcher::testing::WriteWindowPam(x, window.NativeWindow(), path);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  CLI::App app{"Shows the launcher window"};
  std::string skin = "launcher.bmp";
  std::string status;
  std::string second;
  int upper = 0;
  int lower = 0;
  std::string screenshot;
  bool stay = false;
  int holdMilliseconds = 2000;
  app.add_option("--skin", skin, "skin picture");
  app.add_option("--status", status, "status line text (UTF-8)");
  app.add_option("--second", second, "second status line text (UTF-8)");
  app.add_option("--upper", upper, "upper bar percentage");
  app.add_option("--lower", lower, "lower bar percentage");
#ifndef _WIN32
  app.add_option("--screenshot", screenshot, "write the window as a PAM file and close");
#endif
  app.add_flag("--stay", stay, "stay open until closed");
  app.add_option("--hold-ms", holdMilliseconds, "close after this long");
#ifdef _WIN32
  // The texts as the command line holds them (UTF-16), not through the code page.
  (void)argc;
  (void)argv;
  int count = 0;
  const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  std::vector<std::string> arguments;
  for (int i = count - 1; i >= 1; --i) {
    arguments.push_back(launcher::Utf16ToUtf8(reinterpret_cast<const char16_t*>(wide.get()[i])));
  }
  try {
    app.parse(arguments);
  } catch (const CLI::ParseError& error) {
    return app.exit(error);
  }
#else
  CLI11_PARSE(app, argc, argv);
#endif

  launcher::SystemClock clock;
  launcher::BusySection busy(clock);
  launcher::ui::LauncherWindowOptions options;
  options.skinPath = skin;
  auto window = launcher::ui::LauncherWindow::Create(busy, clock, options);
  if (!window) {
    std::fprintf(stderr, "window_driver: no display\n");
    return 2;
  }
  std::fprintf(stderr, "window_driver: window 0x%lx, %dx%d, font %s\n", window->NativeWindow(),
               window->Width(), window->Height(), window->FontDescription().c_str());
  bool shot = true;
  std::thread worker;
  window->RunModal([&] {
    worker = std::thread([&] {
      try {
        window->SetStatusText(launcher::Utf8ToUtf16(status));
        window->SetSecondStatusText(launcher::Utf8ToUtf16(second));
        window->SetUpperProgress(upper);
        window->SetLowerProgress(lower);
        if (window->WaitForPresent(std::chrono::seconds(5))) {
          std::printf("window_driver: shown\n");
          std::fflush(stdout);
        }
#ifndef _WIN32
        if (!screenshot.empty()) {
          shot = WriteScreenshot(*window, screenshot);
        } else if (stay) {
#else
        if (stay) {
#endif
          return;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(holdMilliseconds));
        }
        window->Close();
      } catch (const launcher::StopRequested&) {
      }
    });
  });
  worker.join();
  if (!shot) {
    std::fprintf(stderr, "window_driver: screenshot failed\n");
    return 1;
  }
  return 0;
}
