// The launcher window's operations that are the same on every platform: they
// go through the window state; the platform's window (MakePlatformWindow) draws
// and runs it.
#include "ui/launcher_window.h"
#include "ui/window_impl.h"
#include "ui/window_state.h"

namespace launcher::ui {

LauncherWindow::LauncherWindow(BusySection& busy, std::unique_ptr<WindowState> state,
                               std::unique_ptr<Impl> impl)
    : StatusDisplay(busy), state_(std::move(state)), impl_(std::move(impl)) {}

LauncherWindow::~LauncherWindow() = default;

// The state is made first because the platform window keeps references to it and its facts. If
// Open fails, both are destroyed with the locals and Create returns null.
std::unique_ptr<LauncherWindow> LauncherWindow::Create(BusySection& busy, Clock& clock,
                                                       const LauncherWindowOptions& options) {
  auto state = std::make_unique<WindowState>();
  auto impl = MakePlatformWindow(busy, clock, *state);
  if (!impl->Open(options)) {
    return nullptr;
  }
  return std::unique_ptr<LauncherWindow>(
      new LauncherWindow(busy, std::move(state), std::move(impl)));
}

CloseReason LauncherWindow::RunModal(const std::function<void()>& startWorker) {
  return impl_->RunModal(startWorker);
}

void LauncherWindow::Hide() {
  // Post(false) asks for a hide and Post(true) for a close; RunModal reads both through
  // TakeRequests after each wait.
  Busy().Run([&] { state_->Post(false); });
}
void LauncherWindow::Close() {
  Busy().Run([&] { state_->Post(true); });
}
void LauncherWindow::Invalidate() {
  // Stores no value but marks kAreaAll, so the next frame repaints the whole window.
  state_->Store(kAreaAll, [](StatusValues&) {});
}
bool LauncherWindow::WaitForPresent(std::chrono::milliseconds timeout) {
  return state_->WaitForPresent(timeout);
}

// The platform window fills in the facts while it opens; on SDL, nativeWindow is set only on X11.
unsigned long LauncherWindow::NativeWindow() const {
  return state_->facts.nativeWindow;
}
bool LauncherWindow::HasSkin() const {
  return state_->facts.hasSkin;
}
std::int32_t LauncherWindow::Width() const {
  return state_->facts.width;
}
std::int32_t LauncherWindow::Height() const {
  return state_->facts.height;
}
const std::optional<Region>& LauncherWindow::Shape() const {
  return state_->facts.shape;
}
const RegionBuildStats& LauncherWindow::ShapeStats() const {
  return state_->facts.shapeStats;
}
std::string LauncherWindow::FontDescription() const {
  return state_->facts.fontDescription;
}
std::uint64_t LauncherWindow::FramesPresented() const {
  return state_->FramesPresented();
}

// Each status operation changes only its own value and marks only its own area, so the window
// thread redraws just that part. assign copies the text into the stored string before the call
// returns.
void LauncherWindow::ShowStatusText(std::u16string_view text) {
  state_->Store(kAreaStatus, [&](StatusValues& values) { values.status.assign(text); });
}
void LauncherWindow::ShowSecondStatusText(std::u16string_view text) {
  state_->Store(kAreaSecondStatus, [&](StatusValues& values) { values.second.assign(text); });
}
void LauncherWindow::ShowUpperProgress(std::int32_t percent) {
  // The percent is stored as given; the bar's filled width comes from BarFillWidth when the bar is
  // drawn.
  state_->Store(kAreaUpperBar, [&](StatusValues& values) { values.upper = percent; });
}
void LauncherWindow::ShowLowerProgress(std::int32_t percent) {
  state_->Store(kAreaLowerBar, [&](StatusValues& values) { values.lower = percent; });
}

}  // namespace launcher::ui
