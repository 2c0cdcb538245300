// The update worker's whole run, from the pid number to the hand-off to the patcher.
#include "update/update_worker.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "platform/executable_dir.h"
#include "platform/profile.h"
#include "protocol/program_names.h"
#include "text/text.h"
#include "update/full_check.h"
#include "update/server_selection.h"
#include "update/version_check.h"

namespace launcher {

namespace {

constexpr std::uint32_t kHandOffFirstWait = 1000;
constexpr int kHandOffAttempts = 20;
constexpr std::uint32_t kHandOffAttemptWait = 300;
constexpr std::uint32_t kGiveUpPause = 500;
constexpr std::uint32_t kPatcherProbePause = 30;
constexpr std::uint32_t kBeforeHide = 200;
constexpr std::uint32_t kBeforeClose = 100;

// Hand-off mode: the patcher that started us is ending; wait for it to let go
// of its marker. False when it never does.
bool WaitForPatcherToEnd(UpdateContext& context) {
  context.Show(Message::kWaitingForPatcher);
  context.clock.Sleep(kHandOffFirstWait);
  for (int attempt = 1; attempt <= kHandOffAttempts; ++attempt) {
    const bool running = context.host.IsPatcherRunning();
    context.clock.Sleep(kHandOffAttemptWait);
    if (!running) {
      return true;
    }
  }
  return false;
}

// The update itself. Whatever goes wrong in it, the patcher is still started:
// an unexpected failure is logged and the run goes on to the hand-off.
void RunUpdate(UpdateContext& context) {
  try {
    if (context.mode.fullCheck != 0) {
      RunFullCheck(context);
    } else {
      NormalUpdateRun(context);
    }
  } catch (const StopRequested&) {
    throw;
  } catch (const std::exception& failure) {
    context.LogText(Utf8ToUtf16(failure.what()));
  }
}

// The run's opening: the local pid number, the logs' first lines, the server
// choice (the chosen server, then the table's others) and how many
// connections the run may use.
void OpenRun(UpdateContext& context) {
  const InstallationPaths& paths = context.paths;
  context.pidNumber = platform::ReadProfileInt("Version", "pid", context.pidNumber, paths.pidIni);
  context.logs.PrepareErrorLog();
  context.logs.WriteUpdateLog(std::u16string(69, u'='), true);
  context.logs.WriteUpdateLog(std::nullopt);
  context.Log(Message::kRunStarts);
  context.display.SetStatusText(u"");
  std::vector<std::u16string> order = UpdateServerOrder(
      context.defaultServerBase, ServerSelectionFiles{paths.updateConfig, paths.serverTable});
  context.urls = ServerUrls::FromBase(order.front());
  context.servers.SetOrder(std::move(order));
  const auto connections = context.maxConnectionsOverride ? context.maxConnectionsOverride
                                                          : ReadMaxConnections(paths.updateConfig);
  if (connections) {
    context.settings.maxConnections = std::clamp(*connections, 1, RunSettings::kMostConnections);
  }
}

// Whether the run may go on to update and start the patcher: in hand-off mode
// the patcher that started us must let go of its marker first; otherwise a
// patcher that runs is brought forward instead.
bool PatcherMayStart(UpdateContext& context) {
  if (context.mode.handOff != 0) {
    if (!WaitForPatcherToEnd(context)) {
      context.Show(Message::kPatcherDidNotEnd);
      context.ShowSecond(Message::kPatcherDidNotEndDetail);
      context.clock.Sleep(kGiveUpPause);
      return false;
    }
    return true;
  }
  context.clock.Sleep(kPatcherProbePause);
  if (context.host.IsPatcherRunning()) {
    context.Log(Message::kPatcherAlreadyRunning, true);
    context.host.RaisePatcherWindow();
    return false;
  }
  return true;
}

// Hides the launcher and starts the patcher with "/update".
void HandOver(UpdateContext& context) {
  const InstallationPaths& paths = context.paths;
  context.clock.Sleep(kBeforeHide);
  context.host.HideLauncherWindow();
  // The patcher directory as given, and the program by its full path.
  const std::u16string_view directory =
      std::u16string_view(paths.patcherDirectory).substr(0, paths.patcherDirectory.size() - 1);
  const std::u16string program =
      platform::AbsolutePath(paths.patcherDirectory + std::u16string(names::kPatcherProgram));
  if (!context.host.StartPatcher(program, names::kHandOffWord, directory)) {
    context.LogText(u"cannot start " + program);
  }
  context.clock.Sleep(kBeforeClose);
}

}  // namespace

void UpdateWorker(UpdateContext& context) {
  try {
    OpenRun(context);
    if (PatcherMayStart(context)) {
      RunUpdate(context);
      HandOver(context);
    }
    context.host.CloseLauncherWindow();
  } catch (const StopRequested&) {
    // The window is closing: end here, at a clean point, without a hand-off.
  }
}

void RunWithoutUpdate(UpdateContext& context, std::u16string_view reason) {
  try {
    OpenRun(context);
    context.Show(Message::kUpdateFailed);
    context.logs.WriteUpdateLog(context.Text(Message::kUpdateFailed));
    context.logs.WriteUpdateLog(u" ");
    context.logs.WriteUpdateLog(reason);
    context.logs.WriteUpdateLog(std::nullopt);
    if (PatcherMayStart(context)) {
      HandOver(context);
    }
    context.host.CloseLauncherWindow();
  } catch (const StopRequested&) {
    // Closed meanwhile: end here, at a clean point, without a hand-over.
  }
}

}  // namespace launcher
