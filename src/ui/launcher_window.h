#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "support/status_display.h"
#include "ui/region.h"

// The launcher's one window, the same interface on every platform.
namespace launcher::ui {

class WindowState;

// How the modal run of the window ended.
enum class CloseReason {
  kCloseButton,  // left button released in the close button area
  kSystemClose,  // the window system's close command (or an interrupt signal)
  kEscape,
  kEnter,
  kRequested,  // Close() from the worker
};

struct LauncherWindowOptions {
  // The skin picture, relative to the working directory (the program's own
  // name for it is the caller's to give).
  std::filesystem::path skinPath;
  // The status font's face (on Windows taken with character set 134, the
  // simplified-Chinese set) and, for fontconfig, the language it must cover.
  std::string fontFamily = "宋体";
  std::string fontLanguage = "zh-cn";
};

// The launcher's one window -- on SDL2, or on Windows a GDI dialog from the
// program's window template -- borderless, of the skin's exact size, with
// the skin's shape (its magenta pixels cut away), centred on the desktop. It
// shows two status lines and two progress bars over the skin, is dragged by any
// point of its shape except the close button area, and closes from that area,
// the window system's close command, Escape or Enter -- every way through the
// busy section's stop request, so the worker is never cut off halfway through a
// change.
//
// Threads: the thread that calls Create and RunModal is the window thread; only
// it draws. The four status operations are for the worker: each stores its value
// under a lock inside its busy section and asks the window thread to redraw that
// area; the window thread redraws at most once per display frame and always
// shows the latest values.
class LauncherWindow final : public StatusDisplay {
 public:
  // Opens the window (still hidden): skin, shape, icon, bar images, fonts. A
  // missing or unreadable skin gives a rectangular window of the fallback size on
  // a dark background. Null when no display can be opened.
  static std::unique_ptr<LauncherWindow> Create(BusySection& busy, Clock& clock,
                                                const LauncherWindowOptions& options = {});
  ~LauncherWindow() override;

  // Window thread: shows the window centred and activated, paints the first
  // frame, calls `startWorker` once, then handles input and redraws until a close.
  // Before it returns, the stop request is set and any busy section has ended.
  CloseReason RunModal(const std::function<void()>& startWorker);

  // Worker: hides the window / asks it to close, each as one busy section (so
  // they throw StopRequested when the window is already closing). Neither waits
  // for the window thread.
  void Hide();
  void Close();

  // Any thread: redraw the whole window at the next frame.
  void Invalidate();
  // Not on the window thread: waits until every value stored before the call has
  // been drawn and shown. False on time-out or when the window has stopped.
  bool WaitForPresent(std::chrono::milliseconds timeout);

  // Facts about the window, for the program's log, tests and measurements.
  unsigned long NativeWindow() const;  // the X11 window id; on Windows the HWND
  bool HasSkin() const;
  std::int32_t Width() const;
  std::int32_t Height() const;
  const std::optional<Region>& Shape() const;
  const RegionBuildStats& ShapeStats() const;
  // "family (file)"; on Windows "face (character set N)"; empty without a font.
  std::string FontDescription() const;
  std::uint64_t FramesPresented() const;

  class Impl;

 protected:
  void ShowStatusText(std::u16string_view text) override;
  void ShowSecondStatusText(std::u16string_view text) override;
  void ShowUpperProgress(std::int32_t percent) override;
  void ShowLowerProgress(std::int32_t percent) override;

 private:
  LauncherWindow(BusySection& busy, std::unique_ptr<WindowState> state, std::unique_ptr<Impl> impl);
  // The values and requests between the worker and the window thread, and the
  // window's facts: the same for every platform (launcher_window_common.cpp).
  std::unique_ptr<WindowState> state_;
  std::unique_ptr<Impl> impl_;  // the platform's window
};

}  // namespace launcher::ui
