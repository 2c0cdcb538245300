#include <memory>
#include <thread>

#include "app/main/launcher_run.h"
#include "platform/process_end.h"
#include "ui/launcher_window.h"
#include "update/update_worker.h"

namespace launcher {

std::optional<int> RunInWindow(const LauncherRun& run) {
  const std::unique_ptr<ui::LauncherWindow> window =
      ui::LauncherWindow::Create(run.busy, run.clock);
  if (!window) {
    return std::nullopt;
  }
  // The window's own loop takes SIGINT and SIGTERM (on Windows the console's
  // Ctrl-C, Ctrl-Break and close) as the system's close.
  MainLoopSignal mainLoop;
  ProgramHost host(
      mainLoop, [&] { window->Hide(); }, [&] { window->Close(); });
  UpdateContext context(run.paths, *window, run.clock, run.strings, run.logs, run.verifier, host,
                        run.mode, DefaultServerBaseUrl());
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

}  // namespace launcher
