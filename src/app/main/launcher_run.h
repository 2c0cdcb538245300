#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/run_setup.h"
#include "text/text.h"
#include "update/update_context.h"

// What the launcher program's displays share: the objects start-up made, the
// main thread's wait for the end of the run, and the worker's host.
namespace launcher {

// How the main thread learns that the run is over or that a close was asked.
class MainLoopSignal {
 public:
  void WorkerFinished() { Set(workerFinished_); }
  void CloseRequested() { Set(closeRequested_); }

  // Waits up to `timeout`; true when something happened.
  bool Wait(std::chrono::milliseconds timeout, bool& workerFinished, bool& closeRequested);

 private:
  void Set(bool& flag);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool workerFinished_ = false;
  bool closeRequested_ = false;
};

// The program around the worker: the patcher's marker and program, the
// launcher window (when there is one) and the end of the run.
class ProgramHost final : public WorkerHost {
 public:
  // `hideWindow` and `closeWindow` act on the launcher window; empty without
  // one.
  ProgramHost(MainLoopSignal& signal, std::function<void()> hideWindow = {},
              std::function<void()> closeWindow = {});

  bool IsPatcherRunning() override;
  void RaisePatcherWindow() override;
  void HideLauncherWindow() override;
  bool StartPatcher(const std::u16string& program, std::u16string_view parameters,
                    std::u16string_view directory) override;
  void CloseLauncherWindow() override;

 private:
  MainLoopSignal& signal_;
  std::function<void()> hideWindow_;
  std::function<void()> closeWindow_;
};

// Starts one of the program's threads; on failure, what could not be started
// and why (for the update log).
template <typename Start>
std::optional<std::u16string> TryToStart(std::u16string_view what, Start&& start) {
  try {
    start();
    return std::nullopt;
  } catch (const std::system_error& error) {
    return std::u16string(what) + u": " + Utf8ToUtf16(error.what());
  }
}

// The run in the launcher window, where this platform has one and it can be
// opened: the program's exit code. Nothing when there is no window; a text
// display then shows the run.
std::optional<int> RunInWindow(const LauncherRun& run);

}  // namespace launcher
