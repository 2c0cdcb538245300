// The launcher window's operations that are the same on every platform: they
// go through the window state; the platform's Impl draws and runs the window.
#include "ui/launcher_window.h"
#include "ui/window_state.h"

namespace launcher::ui {

void LauncherWindow::Hide() {
  Busy().Run([&] { state_->Post(false); });
}
void LauncherWindow::Close() {
  Busy().Run([&] { state_->Post(true); });
}
void LauncherWindow::Invalidate() {
  state_->Store(kAreaAll, [](StatusValues&) {});
}
bool LauncherWindow::WaitForPresent(std::chrono::milliseconds timeout) {
  return state_->WaitForPresent(timeout);
}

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

void LauncherWindow::ShowStatusText(std::u16string_view text) {
  state_->Store(kAreaStatus, [&](StatusValues& values) { values.status.assign(text); });
}
void LauncherWindow::ShowSecondStatusText(std::u16string_view text) {
  state_->Store(kAreaSecondStatus, [&](StatusValues& values) { values.second.assign(text); });
}
void LauncherWindow::ShowUpperProgress(std::int32_t percent) {
  state_->Store(kAreaUpperBar, [&](StatusValues& values) { values.upper = percent; });
}
void LauncherWindow::ShowLowerProgress(std::int32_t percent) {
  state_->Store(kAreaLowerBar, [&](StatusValues& values) { values.lower = percent; });
}

}  // namespace launcher::ui
