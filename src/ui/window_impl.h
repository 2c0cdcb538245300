#pragma once

#include <functional>
#include <memory>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "ui/launcher_window.h"
#include "ui/window_state.h"

namespace launcher::ui {

// What a platform's window does: open (hidden) and run modally. Everything
// between the worker and the window thread goes through the WindowState.
class LauncherWindow::Impl {
 public:
  virtual ~Impl() = default;
  // False when no window can be opened.
  virtual bool Open(const LauncherWindowOptions& options) = 0;
  virtual CloseReason RunModal(const std::function<void()>& startWorker) = 0;
};

// The platform's window (SDL2, or GDI on Windows), keeping its values, requests
// and facts in `state`.
std::unique_ptr<LauncherWindow::Impl> MakePlatformWindow(BusySection& busy, Clock& clock,
                                                         WindowState& state);

}  // namespace launcher::ui
