// The full check: every patcher file against the signed full list, repaired where it differs.
#include "update/full_check.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "update/engine_ops.h"
#include "update/entry_sources.h"
#include "update/leftovers.h"
#include "update/packed_file_transfer.h"
#include "update/server_answers.h"
#include "update/server_fallback.h"
#include "update/signed_list.h"
#include "update/small_files.h"
#include "update/state_files.h"

namespace launcher {

namespace {

class FullCheckRun {
 public:
  FullCheckRun(UpdateContext& context, std::optional<TransferIndex> index, WriteOutcome before)
      : context_(context),
        paths_(context.paths),
        index_(std::move(index)),
        sources_(context),
        writes_(before) {}

  // Done when the check ran to its end; with what the run could not write.
  [[nodiscard]] StageResult Run();

 private:
  // The second pass: every entry compared, what differs fetched and staged.
  // False once an entry ran out of time.
  [[nodiscard]] bool CompareAndFetch();
  // The third pass: the staged copies put in place. False when one could not.
  [[nodiscard]] bool Install();
  [[nodiscard]] bool Finish();
  [[nodiscard]] bool RunPasses();

  UpdateContext& context_;
  const InstallationPaths& paths_;
  // The list's transfer index (none: the server has none).
  std::optional<TransferIndex> index_;
  EntrySources sources_;
  std::optional<PackedFileTransfer> transfer_;
  std::optional<SignedList> list_;
  std::int32_t entryCount_ = 0;
  std::int32_t repairedCount_ = 0;
  // One per entry in list order: a good copy was fetched and staged.
  std::vector<std::uint8_t> repairMarks_;
  // What the run could not write so far: the steps' outcomes, added up.
  WriteOutcome writes_;
};

bool FullCheckRun::CompareAndFetch() {
  std::int32_t progressSum = 0;
  list_->BeginPass(context_.decoder);
  while (const auto entry = list_->Next(context_.decoder)) {
    context_.ShowFileName(entry->fileName);
    if (entry->wellFormed && !entry->superseded) {
      context_.LogWithPath(Message::kComparingFile, entry->path);
      context_.Show(Message::kComparing);
      const std::u16string live = Under(paths_.patcherDirectory, entry->path);
      const auto packed = sources_.LivePacked(entry->index, live);
      if (!packed || packed->digest != entry->first) {
        const PackedFileRequest request{entry->path,  context_.urls.PackedFile(entry->expandedPath),
                                        entry->first, Under(paths_.checkDirectory, entry->path),
                                        live,         packed};
        const TransferResult transferred = TransferOnServers(
            context_, *transfer_, sources_, entry->index, request, entry->expandedPath,
            ResumePoint{}, Message::kFullCheckFailed, writes_);
        writes_.Add(transferred.writes);
        if (transferred.outcome != TransferOutcome::kStaged) {
          return false;
        }
        repairMarks_[static_cast<std::size_t>(entry->index)] = 1;
        ++repairedCount_;
      }
    }
    progressSum += 100;
    context_.display.SetUpperProgress(progressSum / entryCount_);
  }
  return !list_->Broken();
}

bool FullCheckRun::Install() {
  list_->BeginPass(context_.decoder);
  context_.Log(Message::kInstallPassStarts);
  context_.Show(Message::kInstalling);
  context_.display.SetUpperProgress(0);
  bool allInstalled = true;
  std::int32_t installedSum = 0;
  while (const auto entry = list_->Next(context_.decoder)) {
    context_.ShowFileName(entry->fileName);
    if (repairMarks_[static_cast<std::size_t>(entry->index)] == 0) {
      continue;
    }
    context_.LogWithPath(Message::kInstalled, entry->path);
    const std::u16string live = Under(paths_.patcherDirectory, entry->path);
    const std::u16string staged = Under(paths_.checkDirectory, entry->path);
    MakeDirectoriesAlong(live);
    const LiveFileChange replaced = ReplaceLiveFile(context_, staged, live);
    writes_.Add(replaced.writes);
    if (!replaced.done) {
      allInstalled = false;
    }
    RemoveDirectoriesAlong(staged);
    installedSum += 100;
    context_.display.SetUpperProgress(installedSum / repairedCount_);
  }
  return allInstalled && !list_->Broken();
}

bool FullCheckRun::Finish() {
  context_.display.SetUpperProgress(100);
  bool recorded = false;
  context_.busy.Run([&] {
    recorded = WriteNumberFile(paths_.installedVersion, context_.state.serverVersion);
    if (!recorded) {
      writes_.Add(platform::LastFileError());
      return;
    }
    DeleteFileForced(paths_.downloadScratch);
  });
  if (recorded) {
    RemoveFetchedAhead(context_);
  }
  RemoveDirectoriesAlong(paths_.checkDirectory);
  context_.ClearSecond();
  return recorded;
}

StageResult FullCheckRun::Run() {
  const bool done = RunPasses();
  return StageResult{done, writes_};
}

bool FullCheckRun::RunPasses() {
  UpdateStateFile(paths_.updateState).Delete();
  list_ = SignedList::Open(paths_.fullListCopy, context_.verifier, context_.decoder);
  // A list the server sent that fails its check: the next server's, which
  // announces the same version, may pass.
  while (!list_ && MoveToNextServer(context_, Message::kListRefused, writes_)) {
    writes_.Add(FetchFullListFile(context_, index_));
    list_ = SignedList::Open(paths_.fullListCopy, context_.verifier, context_.decoder);
  }
  if (!list_) {
    RefuseList(context_);
    return false;
  }
  entryCount_ = list_->EntryCount();
  if (entryCount_ == 0) {
    return true;
  }
  repairMarks_.assign(static_cast<std::size_t>(entryCount_), 0);
  MakeDirectoriesAlong(paths_.checkDirectory);
  // Staged copies are never written through a link in the folder's place.
  static_cast<void>(platform::MakeOwnDirectory(paths_.checkDirectory));
  context_.display.SetUpperProgress(0);
  context_.Show(Message::kComparing);
  transfer_.emplace(
      context_, TransferStyle::kFullCheck,
      sources_.Begin(*list_, ListKind::kFull, 0, std::nullopt, index_ ? &*index_ : nullptr));
  const bool compared = CompareAndFetch();
  transfer_.reset();
  sources_.Finish();
  if (!compared) {
    return false;
  }
  // A repaired file that is not in place is not a repaired installation: the
  // installed version stays as it was and the check reports failure.
  if (repairedCount_ > 0 && !Install()) {
    return false;
  }
  return Finish();
}

}  // namespace

StageResult CheckAndRepair(UpdateContext& context, std::optional<TransferIndex> index,
                           WriteOutcome before) {
  return FullCheckRun(context, std::move(index), before).Run();
}

StageResult FetchFullList(UpdateContext& context, std::optional<TransferIndex>& index) {
  // Only a positive number is a version that can be recorded as installed.
  if (context.state.serverVersion <= 0) {
    return StageResult{};
  }
  context.Log(Message::kServerVersionObtained);
  context.Show(Message::kFetchingFullList);
  return StageResult{true, FetchFullListFile(context, index)};
}

WriteOutcome FetchFullListFile(UpdateContext& context, std::optional<TransferIndex>& index) {
  DeleteFileForced(context.paths.fullListCopy);
  OpenTransferConnections(context);
  std::array<SmallFile, 2> files{
      SmallFile{context.urls.FullList(), context.paths.fullListCopy},
      SmallFile{context.urls.FullListIndex(), context.paths.transferIndexCopy}};
  // Transfers in parallel take the list's transfer index, fetched at once.
  const bool indexed = context.settings.maxConnections > 1;
  FetchAtOnce(context, std::span(files).first(indexed ? 2 : 1));
  WriteOutcome writes = WriteOutcome::Of(files[0].writeError);
  context.NoteFailureReason(files[0].failureReason);
  context.NoteRefusal(files[0].refusedStatus);
  if (indexed) {
    writes.Add(files[1].writeError);
    index = TakeTransferIndex(context, files[1]);
  }
  // Nobody reads it back; it tells a person which version the list was of.
  if (!WriteNumberFile(context.paths.fullListVersion, context.state.serverVersion)) {
    writes.Add(platform::LastFileError());
  }
  return writes;
}

void RunFullCheck(UpdateContext& context, FullCheckStart start, WriteOutcome before) {
  context.busy.ClearStopRequest();
  context.busy.LeaveBusySection();
  context.ShowAndLog(Message::kFullCheckStarts);
  context.display.SetUpperProgress(0);
  CleanUpLeftovers(context);
  // After a normal run that found the local version unusable, its manager
  // (and the connections it keeps to the server) serves this check too, and
  // the pid and version it fetched hold.
  if (!context.HasDownloadManager()) {
    context.CreateDownloadManager();
  }
  WriteOutcome writes = before;
  bool noVersion = false;
  if (start == FullCheckStart::kFromScratch) {
    const ServerChoice choice = ChooseServer(context);
    if (choice.pidRefusal) {
      ShowPidRefusal(context, *choice.pidRefusal);
      return;
    }
    noVersion = choice.noVersion;
    writes.Add(choice.writes);
  }
  std::optional<TransferIndex> index;
  const StageResult list = noVersion ? StageResult{} : FetchFullList(context, index);
  writes.Add(list.writes);
  if (!list.done) {
    context.ShowAndLogFailure(FailureMessage(writes, Message::kNoServerVersion));
    context.ClearSecond();
    return;
  }
  context.Log(Message::kCheckAndRepairStarts);
  const StageResult checked = CheckAndRepair(context, std::move(index), writes);
  if (checked.done) {
    context.ShowAndLog(Message::kFullCheckSucceeded);
  } else {
    context.ShowAndLogFailure(FailureMessage(checked.writes, Message::kFullCheckFailed));
  }
  context.ClearSecond();
}

}  // namespace launcher
