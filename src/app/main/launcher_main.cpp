// The launcher program: one launcher at a time, the working directory beside
// the executable, the run mode from the command line, a display, and the
// update worker on its own thread. SIGINT and SIGTERM close the launcher the
// way closing its window does.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/command_line.h"
#include "app/working_files.h"
#include "integrity/signature_verifier.h"
#include "platform/clock.h"
#include "platform/close_signals.h"
#include "platform/environment.h"
#include "platform/executable_dir.h"
#include "platform/output_stream.h"
#include "platform/process_end.h"
#include "platform/process_marker.h"
#include "platform/shell_execute.h"
#include "platform/x11/x11_windows.h"
#include "protocol/program_names.h"
#include "support/busy_section.h"
#include "support/logs.h"
#include "support/string_table.h"
#include "support/text.h"
#include "ui/console/console_displays.h"
#include "ui/console/console_output.h"
#include "ui/launcher_window.h"
#include "update/update_context.h"
#include "update/update_worker.h"

namespace launcher {
namespace {

// How the main thread learns that the run is over or that a close was asked.
class MainLoopSignal {
 public:
  void WorkerFinished() { Set(workerFinished_); }
  void CloseRequested() { Set(closeRequested_); }

  // Waits up to `timeout`; true when something happened.
  bool Wait(std::chrono::milliseconds timeout, bool& workerFinished, bool& closeRequested) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return workerFinished_ || closeRequested_; });
    workerFinished = workerFinished_;
    closeRequested = closeRequested_;
    return workerFinished || closeRequested;
  }

 private:
  void Set(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      flag = true;
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool workerFinished_ = false;
  bool closeRequested_ = false;
};

// The program around the worker: the patcher's marker and program, the window
// (when there is one) and the end of the run.
class ProgramHost final : public WorkerHost {
 public:
  ProgramHost(MainLoopSignal& signal, ui::LauncherWindow* window)
      : signal_(signal), window_(window) {}

  bool IsPatcherRunning() override {
    return platform::ProcessMarker::Create(names::kPatcherMarker).AlreadyExists();
  }
  void RaisePatcherWindow() override { (void)x11::RaiseWindow(names::kPatcherWindowClass, ""); }
  void HideLauncherWindow() override {
    if (window_ != nullptr)
      window_->Hide();
  }
  bool StartPatcher(const std::u16string& program, std::u16string_view parameters,
                    std::u16string_view directory) override {
    return platform::StartProgram(program, {parameters}, directory);
  }
  void CloseLauncherWindow() override {
    if (window_ != nullptr)
      window_->Close();
    signal_.WorkerFinished();
  }

 private:
  MainLoopSignal& signal_;
  ui::LauncherWindow* window_;
};

enum class DisplayKind { kDefault, kWindow, kTerminal, kPlain };

// LAUNCHER_UI=window|terminal|plain; by default the window when a display can
// be opened, else the terminal view on a terminal, else plain lines.
DisplayKind RequestedDisplay() {
  const std::u16string value = platform::EnvironmentVariable(u"LAUNCHER_UI").value_or(u"");
  if (value == u"plain")
    return DisplayKind::kPlain;
  if (value == u"terminal")
    return DisplayKind::kTerminal;
  if (value == u"window")
    return DisplayKind::kWindow;
  return DisplayKind::kDefault;
}

// LAUNCHER_MAX_CONNECTIONS=N over the "MaxConnections" line of "update.cfg".
std::optional<std::int32_t> MaxConnectionsFromEnvironment() {
  const auto value = platform::EnvironmentVariable(u"LAUNCHER_MAX_CONNECTIONS");
  if (!value || value->empty() || value->size() > 4 ||
      value->find_first_not_of(u"0123456789") != std::u16string::npos) {
    return std::nullopt;
  }
  std::int32_t number = 0;
  for (const char16_t c : *value) {
    number = number * 10 + (c - u'0');
  }
  return number;
}

// How long the end of the program waits for a text display's stream to take
// what is queued; a stream that takes nothing (a pipe nobody reads) must not
// keep the program from ending.
constexpr std::chrono::milliseconds kFinalFlushLimit{1000};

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

int RunLauncher(int argc, char** argv) {
  // One launcher at a time: a second one ends at once and silently.
  const platform::ProcessMarker marker = platform::ProcessMarker::Create(names::kLauncherMarker);
  if (marker.AlreadyExists()) {
    (void)x11::RaiseWindow(names::kLauncherWindowClass, names::kLauncherWindowTitle);
    return 0;
  }
  platform::SetWorkingDirectoryToExecutable();
  const RunMode mode = RunModeFromArgv(argc, argv);

  SystemClock clock;
  BusySection busy(clock);
  StringTable strings;
  strings.LoadStringTable(files::kStringTable);
  const InstallationPaths paths = InstallationPaths::FromRoot(files::kInstallationRoot);
  LogFiles logs(busy, clock, strings, paths.Logs());
  const SignatureVerifier verifier;
  MainLoopSignal mainLoop;

  const DisplayKind requested = RequestedDisplay();
  std::unique_ptr<ui::LauncherWindow> window;
  if (requested == DisplayKind::kWindow || requested == DisplayKind::kDefault) {
    window = ui::LauncherWindow::Create(busy, clock);
  }
  if (window) {
    // The window's own loop takes SIGINT and SIGTERM as the system's close.
    ProgramHost host(mainLoop, window.get());
    UpdateContext context(paths, *window, clock, strings, logs, verifier, host, mode,
                          DefaultServerBaseUrl());
    context.maxConnectionsOverride = MaxConnectionsFromEnvironment();
    std::thread worker;
    const ui::CloseReason reason = window->RunModal([&] {
      const auto failure = TryToStart(
          u"worker thread", [&] { worker = std::thread([&context] { UpdateWorker(context); }); });
      if (failure)
        RunWithoutUpdate(context, *failure);
    });
    if (reason != ui::CloseReason::kRequested || !worker.joinable()) {
      // Closed by the user: the stop request is set and no busy section is
      // open; a worker still waiting on the network ends with the process.
      platform::EndProcessNow(0);
    }
    worker.join();
    return 0;
  }

  // Text displays. The close signals are blocked before any thread starts and
  // taken by a thread of their own, so no handler ever runs inside the worker.
  platform::CloseSignalWatcher closeSignals;
  const platform::OutputStream stream = platform::OutputStream::StandardOutput();
  ConsoleOutput output(stream);
  std::unique_ptr<StatusDisplay> display;
  TerminalDisplay* terminal = nullptr;
  if (requested == DisplayKind::kPlain ||
      (requested != DisplayKind::kTerminal && !stream.IsTerminal())) {
    display = std::make_unique<PlainDisplay>(busy, output);
  } else {
    auto view =
        std::make_unique<TerminalDisplay>(busy, output, stream.TerminalColumns().value_or(80));
    terminal = view.get();
    display = std::move(view);
  }
  // The display's last values, queued and given to the stream for no longer
  // than the final flush allows.
  const auto finalFlush = [&] {
    if (terminal != nullptr)
      terminal->Flush(true);
    (void)output.Drain(kFinalFlushLimit);
  };

  ProgramHost host(mainLoop, nullptr);
  UpdateContext context(paths, *display, clock, strings, logs, verifier, host, mode,
                        DefaultServerBaseUrl());
  context.maxConnectionsOverride = MaxConnectionsFromEnvironment();
  std::thread worker;
  std::optional<std::u16string> failure = TryToStart(u"close-signal thread", [&] {
    closeSignals.Start([&mainLoop] { mainLoop.CloseRequested(); });
  });
  if (!failure)
    failure = TryToStart(u"output thread", [&] { output.Start(); });
  if (!failure)
    failure = TryToStart(u"worker thread",
                         [&] { worker = std::thread([&context] { UpdateWorker(context); }); });
  if (failure) {
    RunWithoutUpdate(context, *failure);
    finalFlush();
    return 0;
  }

  bool workerFinished = false;
  bool closeRequested = false;
  while (!mainLoop.Wait(TerminalDisplay::kMinRedrawInterval, workerFinished, closeRequested)) {
    if (terminal != nullptr)
      terminal->Flush();
  }
  if (!workerFinished) {
    // A close: wait until the worker is outside any busy section, so no file
    // is left half-written (no section waits for the output), then end
    // without starting the patcher.
    busy.RequestStop();
    finalFlush();
    platform::EndProcessNow(0);
  }
  worker.join();
  finalFlush();
  return 0;
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  return launcher::RunLauncher(argc, argv);
}
