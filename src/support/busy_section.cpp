// The busy section and the stop request that coordinate the display and the
// worker.
#include "support/busy_section.h"

namespace launcher {

namespace {
// RequestStop looks at the busy mark this often while it waits for an open section to close.
constexpr std::uint32_t kStopPollMilliseconds = 10;
}

void BusySection::EnterBusySection() {
  const std::lock_guard lock(mutex_);
  // The stop request is checked under the same lock that sets busy_, so once RequestStop has set
  // it, no new section opens and its wait ends with the current one.
  if (stopRequested_) {
    throw StopRequested{};
  }
  busy_ = true;
}

void BusySection::LeaveBusySection() {
  const std::lock_guard lock(mutex_);
  busy_ = false;
  if (stopRequested_) {
    throw StopRequested{};
  }
}

void BusySection::RequestStop() {
  {
    const std::lock_guard lock(mutex_);
    stopRequested_ = true;
    stopFlag_ = true;
  }
  // Waits outside the lock, so the worker can take it to leave its section.
  while (IsBusy()) {
    clock_.Sleep(kStopPollMilliseconds);
  }
}

void BusySection::ClearStopRequest() {
  const std::lock_guard lock(mutex_);
  stopRequested_ = false;
  stopFlag_ = false;
}

bool BusySection::IsStopRequested() const {
  const std::lock_guard lock(mutex_);
  return stopRequested_;
}

bool BusySection::IsBusy() const {
  const std::lock_guard lock(mutex_);
  return busy_;
}

void BusySection::ClearBusy() {
  const std::lock_guard lock(mutex_);
  busy_ = false;
}

}  // namespace launcher
