// The launcher program: one launcher at a time, the working directory beside
// the executable, the run mode from the command line, a display, and the update
// worker on its own thread.
//
// A close request from outside (SIGINT and SIGTERM; on Windows WM_CLOSE,
// Ctrl-C, Ctrl-Break and the console's close) closes the launcher the way
// closing its window does.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/command_line.h"
#include "app/main/launcher_run.h"
#include "platform/close_signals.h"
#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/executable_dir.h"
#include "platform/output_stream.h"
#include "platform/process_end.h"
#include "platform/process_marker.h"
#include "platform/window_search.h"
#include "protocol/program_names.h"
#include "ui/console/console_displays.h"
#include "ui/console/console_output.h"
#include "update/update_worker.h"

namespace launcher {
namespace {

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

// How long the end of the program waits for a text display's stream to take
// what is queued; a stream that takes nothing (a pipe nobody reads) must not
// keep the program from ending.
constexpr std::chrono::milliseconds kFinalFlushLimit{1000};

// The run mode: from the command line as one string where the system keeps
// it so (Windows), else from argv.
RunMode DecideMode(int argc, char** argv) {
  if (const auto commandLine = platform::ProcessCommandLine()) {
    return DecideRunMode(SplitCommandLine(*commandLine));
  }
  return RunModeFromArgv(argc, argv);
}

// The run shown by a text display: the terminal view or plain lines.
int RunInTextDisplay(const LauncherRun& run, DisplayKind requested) {
  // The close requests are taken before any thread starts (POSIX blocks the
  // signals) and by a thread of their own, so no handler ever runs inside
  // the worker.
  platform::CloseSignalWatcher closeSignals;
  const platform::OutputStream stream = platform::OutputStream::StandardOutput();
  ConsoleOutput output(stream);
  std::unique_ptr<StatusDisplay> display;
  TerminalDisplay* terminal = nullptr;
  if (requested == DisplayKind::kPlain ||
      (requested != DisplayKind::kTerminal && !stream.IsTerminal())) {
    display = std::make_unique<PlainDisplay>(run.busy, output);
  } else {
    auto view =
        std::make_unique<TerminalDisplay>(run.busy, output, stream.TerminalColumns().value_or(80));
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

  MainLoopSignal mainLoop;
  ProgramHost host(mainLoop);
  RunContext context = run.MakeContext(*display, host);
  // Where the system has window names, an invisible window of the launcher's
  // stands in for it: a second launcher finds it, and a close sent to it
  // stops the run.
  const platform::CloseWindowNames windowNames{Utf8ToUtf16(names::kLauncherWindowClass),
                                               Utf8ToUtf16(names::kLauncherWindowTitle)};
  std::thread worker;
  std::optional<std::u16string> failure = TryToStart(u"close-signal thread", [&] {
    closeSignals.Start([&mainLoop] { mainLoop.CloseRequested(); }, windowNames);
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
    run.busy.RequestStop();
    finalFlush();
    platform::EndProcessNow(0);
  }
  worker.join();
  finalFlush();
  return 0;
}

int RunLauncher(int argc, char** argv) {
  // One launcher at a time: a second one ends at once and silently.
  const platform::ProcessMarker marker = platform::ProcessMarker::Create(names::kLauncherMarker);
  if (marker.AlreadyExists()) {
    (void)platform::RaiseWindow(names::kLauncherWindowClass, names::kLauncherWindowTitle);
    return 0;
  }
  platform::SetWorkingDirectoryToExecutable();
  const RunMode mode = DecideMode(argc, argv);

  SystemClock clock;
  RunSetUp setUp(clock);
  const LauncherRun run = setUp.For(mode);

  const DisplayKind requested = RequestedDisplay();
  if (requested == DisplayKind::kWindow || requested == DisplayKind::kDefault) {
    if (const auto code = RunInWindow(run)) {
      return *code;
    }
  }
  return RunInTextDisplay(run, requested);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  return launcher::RunLauncher(argc, argv);
}
