// The program's run in the launcher window, where the platform has one.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/main/launcher_run.h"
#include "app/working_files.h"
#include "platform/output_stream.h"
#include "platform/process_end.h"
#include "ui/launcher_window.h"
#include "update/update_worker.h"

namespace launcher {

std::optional<int> RunInWindow(const LauncherRun& run) {
  ui::LauncherWindowOptions options;
  options.skinPath = std::filesystem::path(std::u16string(files::kSkin));
  const std::unique_ptr<ui::LauncherWindow> window =
      ui::LauncherWindow::Create(run.busy, run.clock, options);
  if (!window) {
    return std::nullopt;
  }
  platform::ReleaseOwnConsole();
  // The window's own loop takes SIGINT and SIGTERM (on Windows the console's
  // Ctrl-C, Ctrl-Break and close) as the system's close.
  MainLoopSignal mainLoop;
  ProgramHost host(
      mainLoop, [&] { window->Hide(); }, [&] { window->Close(); });
  RunContext context = run.MakeContext(*window, host);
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
