// What passes between the worker and the window thread: values, redraw areas,
// requests and the window's facts.
#include "ui/window_state.h"

#include <algorithm>
#include <utility>

namespace launcher::ui {

void WindowState::SetWake(Wake wake) {
  const std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

// Queues at most one wake until the window thread takes it. When the wake function returns false
// nothing is pending, so the next Store or Post tries again.
void WindowState::WakeLocked() {
  if (!wakePending_ && wake_ && wake_()) {
    wakePending_ = true;
  }
}

void WindowState::Store(unsigned area, const std::function<void(StatusValues&)>& change) {
  const std::lock_guard lock(mutex_);
  change(values_);
  dirty_ |= area;
  // Each Store counts as one change; WaitForPresent waits for the count reached at the time of its
  // call.
  ++requestedSerial_;
  WakeLocked();
}

void WindowState::Post(bool close) {
  const std::lock_guard lock(mutex_);
  (close ? closeRequested_ : hideRequested_) = true;
  // A wake that is already queued may have been taken without seeing this.
  wakePending_ = false;
  WakeLocked();
}

WindowState::Frame WindowState::Take() {
  const std::lock_guard lock(mutex_);
  wakePending_ = false;
  // The values are copied and the marks cleared under the lock, so a Store made after this marks
  // only its own areas for the next frame.
  return Frame{values_, std::exchange(dirty_, 0u), requestedSerial_};
}

void WindowState::MarkDirty(unsigned area) {
  const std::lock_guard lock(mutex_);
  dirty_ |= area;
}

bool WindowState::Dirty() const {
  const std::lock_guard lock(mutex_);
  return dirty_ != 0;
}

void WindowState::Presented(std::uint64_t serial) {
  {
    const std::lock_guard lock(mutex_);
    // Taking the maximum keeps an older serial, presented late, from lowering the count.
    presentedSerial_ = std::max(presentedSerial_, serial);
    ++frames_;
  }
  presented_.notify_all();
}

WindowState::Requests WindowState::TakeRequests(bool takeWake) {
  const std::lock_guard lock(mutex_);
  if (takeWake) {
    wakePending_ = false;
  }
  // A hide is cleared once taken; a close stays set, so every later call still reports it.
  return Requests{std::exchange(hideRequested_, false), closeRequested_};
}

void WindowState::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  presented_.notify_all();
}

bool WindowState::WaitForPresent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = requestedSerial_;
  // With 5 changes stored and 3 shown, this waits for Presented(5) or later, for Stop, or for the
  // timeout. After Stop it returns false unless serial 5 was shown.
  presented_.wait_for(lock, timeout, [&] { return presentedSerial_ >= target || stopped_; });
  return presentedSerial_ >= target;
}

std::uint64_t WindowState::FramesPresented() const {
  const std::lock_guard lock(mutex_);
  return frames_;
}

}  // namespace launcher::ui
