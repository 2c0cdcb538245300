#include "update/full_check.h"

#include <string>
#include <vector>

#include "integrity/signature_verifier.h"
#include "support/file_utils.h"
#include "update/engine_ops.h"
#include "update/signed_list.h"
#include "update/state_files.h"
#include "update/transfer_callbacks.h"

namespace launcher {

namespace {

class FullCheckRun {
 public:
  explicit FullCheckRun(UpdateContext& context)
      : context_(context), state_(context.state), list_(files::kFullListCopy) {}

  int Run();

 private:
  int RefuseList();
  // Fetches good copies of one entry until it verifies; false once its time
  // is used up.
  bool Repair(const std::string& expected, const std::u16string& path, const std::string& expanded,
              bool& repaired);
  bool Install(std::int32_t repairedCount);
  void Finish();

  UpdateContext& context_;
  EngineState& state_;
  SignedList list_;
  std::vector<std::uint8_t> repairMarks_;
};

int FullCheckRun::RefuseList() {
  launcher::RefuseList(context_);
  return 0;
}

bool FullCheckRun::Repair(const std::string& expected, const std::u16string& path,
                          const std::string& expanded, bool& repaired) {
  const std::u16string staged = Under(files::kCheckDirectory, path);
  const std::u16string url = PackedFileUrl(context_, expanded);
  const std::uint32_t firstAttempt = context_.clock.TickCount();
  std::uint32_t lastAttempt = firstAttempt;
  bool verified = false;
  for (int attempt = 1; !verified; ++attempt) {
    context_.Log(15);
    if (attempt > 1) {
      const std::uint32_t now = WaitForRetry(context_, lastAttempt);
      lastAttempt = now;
      if (TicksBetween(firstAttempt, now) >= kEntryBudget) {
        return false;
      }
    }
    context_.Show(16);
    MakeDirectories(staged, staged.size());
    context_.LogWithPath(17, path);
    state_.transferComplete = false;
    FetchPackedFile(context_, url, TransferKind::kFullCheck, state_.resumeOffset);
    if (state_.transferComplete) {
      verified = DigestOfFile(context_, files::kDownloadScratch) == expected;
      if (verified && !UnpackFile(files::kDownloadScratch, staged)) {
        context_.ShowAndLog(18);
        verified = false;
      }
      state_.resumeOffset = 0;
    }
    repaired = true;
  }
  return true;
}

bool FullCheckRun::Install(std::int32_t repairedCount) {
  list_.Rewind();
  context_.Log(19);
  context_.Show(20);
  context_.display.SetUpperProgress(0);
  bool allInstalled = true;
  std::int32_t installedSum = 0;
  std::size_t cursor = 0;
  TwoTokens tokens;
  while (list_.Next(tokens) == SignedList::Line::kEntry && cursor < repairMarks_.size()) {
    const bool marked = repairMarks_[cursor++] != 0;
    if (tokens.count < 2) {
      continue;
    }
    std::u16string path;
    if (context_.DecodeListPath(tokens.second, path) != ListPathStatus::kOk) {
      allInstalled = false;
      continue;
    }
    if (!marked) {
      continue;
    }
    context_.LogWithPath(21, path);
    const std::u16string live = Under(files::kPatcherDirectory, path);
    const std::u16string staged = Under(files::kCheckDirectory, path);
    MakeDirectories(live, live.size());
    if (!ReplaceLiveFile(context_, staged, live)) {
      allInstalled = false;
    }
    RemoveDirectories(staged, staged.size());
    installedSum += 100;
    context_.display.SetUpperProgress(installedSum / repairedCount);
  }
  return allInstalled;
}

void FullCheckRun::Finish() {
  context_.display.SetUpperProgress(100);
  context_.busy.Run([&] {
    (void)WriteNumberFile(files::kInstalledVersion, state_.serverVersion);
    DeleteFileForced(files::kDownloadScratch);
  });
  RemoveDirectories(files::kCheckDirectory, files::kCheckDirectory.size());
  context_.ClearSecond();
}

int FullCheckRun::Run() {
  DeleteUpdateState(files::kUpdateState);
  if (!context_.verifier.Verify(files::kFullListCopy) || !list_.IsOpen() ||
      !list_.PathsAreSafe(context_.decoder)) {
    return RefuseList();
  }
  const std::int32_t entryCount = list_.CountEntries();
  if (entryCount == 0) {
    return 1;
  }
  repairMarks_.assign(static_cast<std::size_t>(entryCount), 0);
  MakeDirectories(files::kCheckDirectory, files::kCheckDirectory.size());
  context_.display.SetUpperProgress(0);
  context_.Show(13);

  std::int32_t repairedCount = 0;
  std::int32_t progressSum = 0;
  std::size_t cursor = 0;
  TwoTokens tokens;
  while (list_.Next(tokens) == SignedList::Line::kEntry && cursor < repairMarks_.size()) {
    if (tokens.count >= 2) {
      std::u16string path;
      if (context_.DecodeListPath(tokens.second, path) != ListPathStatus::kOk) {
        return 0;
      }
      context_.LogWithPath(14, path);
      context_.Show(13);
      const std::string& expected = tokens.first;
      const auto digest = PackedDigestOfFile(context_, Under(files::kPatcherDirectory, path));
      state_.resumeOffset = 0;
      if (!digest || *digest != expected) {
        bool repaired = false;
        if (!Repair(expected, path, tokens.second, repaired)) {
          return 0;
        }
        if (repaired) {
          repairMarks_[cursor] = 1;
          ++repairedCount;
        }
      }
    }
    progressSum += 100;
    context_.display.SetUpperProgress(progressSum / entryCount);
    ++cursor;
  }

  if (repairedCount > 0 && !Install(repairedCount)) {
    // A repaired file that is not in place is not a repaired installation:
    // the installed version stays as it was and the check reports failure.
    return 0;
  }
  Finish();
  return 1;
}

}  // namespace

int CheckAndRepair(UpdateContext& context) {
  return FullCheckRun(context).Run();
}

int FetchFullList(UpdateContext& context) {
  EngineState& state = context.state;
  FetchServerVersion(context);
  if (state.serverVersion == 0) {
    return 0;
  }
  context.Log(22);
  context.Show(23);
  DeleteFileForced(files::kFullListCopy);
  FetchFile(context, context.urls.patcher + u"files.md5", files::kFullListCopy);
  (void)WriteNumberFile(files::kFullListVersion, state.serverVersion);
  return 1;
}

int RunFullCheck(UpdateContext& context, int /*unused*/) {
  context.busy.ClearStopRequest();
  context.busy.LeaveBusySection();
  context.ShowAndLog(24);
  context.display.SetUpperProgress(0);
  context.CreateDownloadManager();
  if (!ServerPidMatches(context)) {
    return 0;
  }
  if (FetchFullList(context) == 0) {
    context.ShowAndLog(25);
    context.ClearSecond();
    return 0;
  }
  context.Log(28);
  context.ShowAndLog(CheckAndRepair(context) == 1 ? 30 : 29);
  context.ClearSecond();
  return 0;
}

}  // namespace launcher
