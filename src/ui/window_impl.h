#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "ui/launcher_window.h"
#include "ui/layout.h"
#include "ui/window_state.h"

// The platform window behind LauncherWindow.
namespace launcher::ui {

// What a platform's window does: open (hidden) and run modally. Everything
// between the worker and the window thread goes through the WindowState; the
// window's facts start at the fallback size until a skin is loaded.
class LauncherWindow::Impl {
 public:
  Impl(BusySection& busy, Clock& clock, WindowState& state)
      : busy_(busy), clock_(clock), state_(state), facts_(state.facts) {
    facts_.width = kFallbackWidth;
    facts_.height = kFallbackHeight;
  }
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // False when no window can be opened.
  virtual bool Open(const LauncherWindowOptions& options) = 0;
  virtual CloseReason RunModal(const std::function<void()>& startWorker) = 0;

 protected:
  BusySection& busy_;
  Clock& clock_;
  WindowState& state_;
  WindowFacts& facts_;
};

// The platform's window (SDL2, or GDI on Windows), keeping its values, requests
// and facts in `state`.
std::unique_ptr<LauncherWindow::Impl> MakePlatformWindow(BusySection& busy, Clock& clock,
                                                         WindowState& state);

}  // namespace launcher::ui
