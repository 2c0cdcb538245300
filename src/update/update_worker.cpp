#include "update/update_worker.h"

#include <exception>
#include <string>

#include "platform/executable_dir.h"
#include "platform/profile.h"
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
  context.Show(43);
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

// The run proper, up to the hand-off or an early end without one.
void RunAndHandOff(UpdateContext& context) {
  context.pidNumber =
      platform::GetPrivateProfileInt("Version", "pid", context.pidNumber, files::kPidIni);
  context.logs.PrepareErrorLog();
  context.logs.WriteUpdateLog(std::u16string(69, u'='), true);
  context.logs.WriteUpdateLog(std::nullopt);
  context.Log(42);
  context.display.SetStatusText(u"");
  context.urls = SelectUpdateServer(context.defaultServerBase);

  if (context.mode.handOff != 0) {
    if (!WaitForPatcherToEnd(context)) {
      context.Show(44);
      context.ShowSecond(45);
      context.clock.Sleep(kGiveUpPause);
      return;
    }
  } else {
    context.clock.Sleep(kPatcherProbePause);
    if (context.host.IsPatcherRunning()) {
      context.Log(46, true);
      context.host.RaisePatcherWindow();
      return;
    }
  }

  try {
    if (context.mode.fullCheck != 0) {
      RunFullCheck(context, 0);
    } else {
      NormalUpdateRun(context);
    }
  } catch (const std::exception&) {
    // Whatever went wrong inside the update, the patcher is still started.
  }

  context.clock.Sleep(kBeforeHide);
  context.host.HideLauncherWindow();
  const std::u16string program = platform::GetCurrentDirectory() + u"/" +
                                 std::u16string(files::kPatcherDirectory) +
                                 std::u16string(files::kPatcherProgram);
  const std::u16string_view patcherDirectory =
      files::kPatcherDirectory.substr(0, files::kPatcherDirectory.size() - 1);
  context.host.StartPatcher(program, u"/update", patcherDirectory);
  context.clock.Sleep(kBeforeClose);
}

}  // namespace

int UpdateWorker(UpdateContext& context) {
  try {
    RunAndHandOff(context);
    context.host.CloseLauncherWindow();
  } catch (const StopRequested&) {
    // The window is closing: end here, at a clean point, without a hand-off.
  }
  return 0;
}

}  // namespace launcher
