#include "update/version_check.h"

#include "support/file_utils.h"
#include "update/engine_ops.h"
#include "update/full_check.h"
#include "update/incremental_update.h"
#include "update/state_files.h"

namespace launcher {

namespace {

constexpr std::uint32_t kResultPause = 300;

}  // namespace

VersionCheckResult VersionCheck(UpdateContext& context) {
  EngineState& state = context.state;
  state.serverVersion = 0;
  state.localVersion = 0;
  FetchServerVersion(context);
  if (state.serverVersion == 0) {
    return VersionCheckResult::kNoServerVersion;
  }
  const NumberFile local = ReadNumberFile(files::kInstalledVersion);
  if (!local.opened) {
    return VersionCheckResult::kLocalVersionUnusable;
  }
  state.localVersion = local.value.value_or(0);
  if (state.localVersion < 1 || state.serverVersion < state.localVersion) {
    return VersionCheckResult::kLocalVersionUnusable;
  }
  return state.serverVersion == state.localVersion ? VersionCheckResult::kUpToDate
                                                   : VersionCheckResult::kUpdateNeeded;
}

int NormalUpdateRun(UpdateContext& context) {
  context.busy.ClearStopRequest();
  context.busy.LeaveBusySection();
  context.ShowAndLog(37);
  context.CreateDownloadManager();
  if (!ServerPidMatches(context)) {
    return 0;
  }
  switch (VersionCheck(context)) {
    case VersionCheckResult::kUpToDate:
      context.ShowAndLog(41);
      context.clock.Sleep(kResultPause);
      break;
    case VersionCheckResult::kNoServerVersion:
      context.ShowAndLog(25);
      context.clock.Sleep(kResultPause);
      break;
    case VersionCheckResult::kLocalVersionUnusable:
      context.Show(38);
      context.ShowSecond(39);
      context.clock.Sleep(kResultPause);
      RunFullCheck(context, 0);
      break;
    case VersionCheckResult::kUpdateNeeded:
      context.ShowAndLog(IncrementalUpdate(context) ? 41 : 40);
      context.clock.Sleep(kResultPause);
      break;
  }
  context.ClearSecond();
  context.display.SetUpperProgress(100);
  context.display.SetLowerProgress(100);
  return 0;
}

}  // namespace launcher
