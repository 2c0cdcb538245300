#pragma once

#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "platform/stop_requested.h"

// The busy section and the stop request that coordinate the display and the
// worker.
namespace launcher {

// The busy mark and the stop request that coordinate the window and the worker.
// The worker brackets every change that must not be cut in half (a display
// update, a log append, a file replacement) with Enter/Leave; the closing window
// calls RequestStop, which waits while a section is open. One lock covers both
// flags, so the window cannot pass its wait while a section is being entered and
// the worker never ends with the busy mark still set.
class BusySection {
 public:
  explicit BusySection(Clock& clock) : clock_(clock) {}
  BusySection(const BusySection&) = delete;
  BusySection& operator=(const BusySection&) = delete;

  // Worker: throws StopRequested when a stop is pending, else sets busy.
  void EnterBusySection();
  // Worker: clears busy, then throws StopRequested when a stop is pending.
  // Also a plain stop point outside any section.
  void LeaveBusySection();
  // Window thread: sets the stop request, then waits in 10 ms steps while busy.
  void RequestStop();
  // Worker, where a run's driver begins; the caller then calls LeaveBusySection.
  void ClearStopRequest();

  bool IsStopRequested() const;
  bool IsBusy() const;
  // The stop request as a flag a long wait outside any section (a transfer)
  // can look at, to end itself so that the worker reaches its next stop point.
  const std::atomic<bool>& StopFlag() const { return stopFlag_; }

  // Runs `change` as one busy section.
  template <typename Change>
  void Run(Change&& change) {
    EnterBusySection();
    try {
      change();
    } catch (...) {
      ClearBusy();
      throw;
    }
    LeaveBusySection();
  }

 private:
  void ClearBusy();

  Clock& clock_;
  mutable std::mutex mutex_;
  bool busy_ = false;
  bool stopRequested_ = false;
  std::atomic<bool> stopFlag_{false};
};

}  // namespace launcher
