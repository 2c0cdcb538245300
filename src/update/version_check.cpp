// The version check and the normal update run it decides.
#include "update/version_check.h"

#include "support/file_utils.h"
#include "update/engine_ops.h"
#include "update/full_check.h"
#include "update/incremental_update.h"
#include "update/leftovers.h"
#include "update/server_answers.h"
#include "update/server_fallback.h"
#include "update/state_files.h"

namespace launcher {

namespace {

constexpr std::uint32_t kResultPause = 300;

VersionCheckResult CompareVersions(UpdateContext& context) {
  EngineState& state = context.state;
  // Only a positive number is a version a launcher can ask lists for.
  if (state.serverVersion <= 0) {
    return VersionCheckResult::kNoServerVersion;
  }
  const NumberFile local = ReadNumberFile(context.paths.installedVersion);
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

}  // namespace

VersionCheckResult VersionCheck(UpdateContext& context) {
  context.state.serverVersion = 0;
  context.state.localVersion = 0;
  // A copy that cannot be written leaves no version, which the result says.
  static_cast<void>(FetchServerVersion(context));
  return CompareVersions(context);
}

void NormalUpdateRun(UpdateContext& context) {
  context.busy.ClearStopRequest();
  context.busy.LeaveBusySection();
  context.ShowAndLog(Message::kUpdateRunStarts);
  CleanUpLeftovers(context);
  context.CreateDownloadManager();
  // The pid and the version are asked for at once; the version counts only
  // once the pid matched. A server that cannot answer leaves them to the next.
  const ServerChoice choice = ChooseServer(context);
  if (choice.pidRefusal) {
    ShowPidRefusal(context, *choice.pidRefusal);
    return;
  }
  switch (choice.noVersion ? VersionCheckResult::kNoServerVersion : CompareVersions(context)) {
    case VersionCheckResult::kUpToDate:
      RemoveFetchedAhead(context);
      context.ShowAndLog(Message::kUpToDate);
      context.clock.Sleep(kResultPause);
      break;
    case VersionCheckResult::kNoServerVersion:
      context.ShowAndLogFailure(FailureMessage(choice.writes, Message::kNoServerVersion));
      context.clock.Sleep(kResultPause);
      break;
    case VersionCheckResult::kLocalVersionUnusable:
      context.Show(Message::kLocalVersionUnusable);
      context.ShowSecond(Message::kFullCheckFollows);
      context.clock.Sleep(kResultPause);
      RunFullCheck(context, FullCheckStart::kPidAndVersionKnown, choice.writes);
      break;
    case VersionCheckResult::kUpdateNeeded:
      if (const StageResult update = IncrementalUpdate(context, choice.writes); update.done) {
        context.ShowAndLog(Message::kUpToDate);
      } else {
        context.ShowAndLogFailure(FailureMessage(update.writes, Message::kUpdateFailed));
      }
      context.clock.Sleep(kResultPause);
      break;
  }
  context.ClearSecond();
  context.display.SetUpperProgress(100);
  context.display.SetLowerProgress(100);
}

}  // namespace launcher
