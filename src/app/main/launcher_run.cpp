// What both of the program's displays run with: the main thread's signal and
// the worker's host.
#include "app/main/launcher_run.h"

#include <utility>

#include "platform/process_marker.h"
#include "platform/shell_execute.h"
#include "platform/window_search.h"
#include "protocol/program_names.h"

namespace launcher {

bool MainLoopSignal::Wait(std::chrono::milliseconds timeout, bool& workerFinished,
                          bool& closeRequested) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wakeups and flags set before the wait began; on timeout both
  // outputs are false, so the caller gets to do its periodic work.
  changed_.wait_for(lock, timeout, [&] { return workerFinished_ || closeRequested_; });
  workerFinished = workerFinished_;
  closeRequested = closeRequested_;
  return workerFinished || closeRequested;
}

void MainLoopSignal::Set(bool& flag) {
  {
    std::lock_guard lock(mutex_);
    // Setting the flag under mutex_ lets Wait's predicate see it; notifying after the unlock wakes
    // the waiter without it blocking on the lock.
    flag = true;
  }
  changed_.notify_all();
}

ProgramHost::ProgramHost(MainLoopSignal& signal, std::function<void()> hideWindow,
                         std::function<void()> closeWindow)
    : signal_(signal), hideWindow_(std::move(hideWindow)), closeWindow_(std::move(closeWindow)) {}

bool ProgramHost::IsPatcherRunning() {
  // The marker is created only to test for a running patcher and is released when the statement
  // ends.
  return platform::ProcessMarker::Create(names::kPatcherMarker).AlreadyExists();
}

void ProgramHost::RaisePatcherWindow() {
  (void)platform::RaiseWindow(names::kPatcherWindowClass, "");
}

void ProgramHost::HideLauncherWindow() {
  // hideWindow_ may be empty, as in the text display's host, which is built from the signal alone.
  if (hideWindow_)
    hideWindow_();
}

bool ProgramHost::StartPatcher(const std::u16string& program, std::u16string_view parameters,
                               std::u16string_view directory) {
  return platform::StartProgram(program, {parameters}, directory);
}

void ProgramHost::CloseLauncherWindow() {
  if (closeWindow_)
    closeWindow_();
  // Signalled even with no window, which ends the main thread's wait loop.
  signal_.WorkerFinished();
}

}  // namespace launcher
