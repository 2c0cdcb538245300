// The incremental update: from the local version to the server's, by the signed increment list.
#include "update/incremental_update.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "protocol/list_steps.h"
#include "support/file_utils.h"
#include "update/engine_ops.h"
#include "update/entry_sources.h"
#include "update/packed_file_transfer.h"
#include "update/server_answers.h"
#include "update/server_fallback.h"
#include "update/signed_list.h"
#include "update/small_files.h"
#include "update/state_files.h"

namespace launcher {

namespace {

class IncrementalRun {
 public:
  IncrementalRun(UpdateContext& context, WriteOutcome before)
      : context_(context),
        paths_(context.paths),
        stateFile_(paths_.updateState),
        sources_(context),
        writes_(before) {}

  // Done when every entry was handled; with what the run could not write.
  [[nodiscard]] StageResult Run();

 private:
  // What this run's download pass found out about an entry. The apply pass
  // reuses it rather than packing the live file a second time: no other entry
  // touches that file in between, since only the last entry for a path acts.
  enum class Found : std::uint8_t { kNothing, kLiveCurrent, kStaged };

  // The list for this run: the one an interrupted run kept for the same
  // target, or (`fresh`) the one for this version step from the server.
  std::optional<SignedList> ChooseList(bool fresh);
  [[nodiscard]] bool DownloadPass();
  [[nodiscard]] bool DownloadEntry(const ListEntry& entry);
  // False when a file could not be put in place or deleted.
  [[nodiscard]] bool ApplyPass();
  [[nodiscard]] bool RunPasses();
  void FinishEntry();
  [[nodiscard]] WriteOutcome SaveState(std::int32_t offset, std::int32_t fileSize);
  void ShowUpperProgress();

  UpdateContext& context_;
  const InstallationPaths& paths_;
  UpdateStateFile stateFile_;
  EntrySources sources_;
  std::optional<PackedFileTransfer> transfer_;
  std::optional<SignedList> list_;
  // The list's transfer index, when the server has one for this release.
  std::optional<TransferIndex> index_;
  std::int32_t entryCount_ = 0;
  std::int32_t entriesFinished_ = 0;
  // Where the first open entry's transfer resumes (from the state file).
  ResumePoint resume_;
  bool stagedCopyMissing_ = false;
  bool listSuspect_ = false;
  // One per entry in list order; entries skipped on resume stay kNothing.
  std::vector<Found> found_;
  // What the run could not write so far: the steps' outcomes, added up.
  WriteOutcome writes_;
};

void IncrementalRun::ShowUpperProgress() {
  // A list without entries has nothing left to do: a full bar.
  context_.display.SetUpperProgress(entryCount_ == 0 ? 100 : entriesFinished_ * 100 / entryCount_);
}

WriteOutcome IncrementalRun::SaveState(std::int32_t offset, std::int32_t fileSize) {
  // A state file that cannot be written costs only a longer resume.
  if (!stateFile_.Write(
          UpdateState{context_.state.serverVersion, entriesFinished_, offset, fileSize})) {
    return WriteOutcome::Of(platform::LastFileError());
  }
  return WriteOutcome{};
}

void IncrementalRun::FinishEntry() {
  ++entriesFinished_;
  resume_ = ResumePoint{};
  context_.busy.Run([&] { writes_.Add(SaveState(0, 0)); });
  ShowUpperProgress();
}

std::optional<SignedList> IncrementalRun::ChooseList(bool fresh) {
  const std::u16string& listCopy = paths_.incrementListCopy;
  OpenTransferConnections(context_);
  const std::int32_t steps =
      ListStepCount(context_.state.serverVersion - context_.state.localVersion);
  std::vector<SmallFile> files;
  if (fresh) {
    // A list kept for another target must never be applied for this one.
    DeleteFileForced(listCopy);
    files.push_back(SmallFile{context_.urls.IncrementList(steps), listCopy});
  }
  // Transfers in parallel take the list's transfer index, fetched at once
  // with the list (and again when a kept list resumes: the bundles it names
  // hold that list's files).
  const bool indexed = context_.settings.maxConnections > 1;
  if (indexed) {
    files.push_back(SmallFile{context_.urls.IncrementListIndex(steps), paths_.transferIndexCopy});
  }
  FetchAtOnce(context_, files);
  if (fresh) {
    writes_.Add(files.front().writeError);
    context_.NoteFailureReason(files.front().failureReason);
    context_.NoteRefusal(files.front().refusedStatus);
  }
  if (indexed) {
    writes_.Add(files.back().writeError);
    index_ = TakeTransferIndex(context_, files.back());
  }
  return SignedList::Open(listCopy, context_.verifier, context_.decoder);
}

bool IncrementalRun::DownloadEntry(const ListEntry& entry) {
  const std::string expected = entry.first.substr(1);
  const std::u16string live = Under(paths_.patcherDirectory, entry.path);
  const std::u16string staged = Under(paths_.temporaryDirectory, entry.path);
  context_.Show(Message::kFetching);
  MakeDirectoriesAlong(live);
  Found& found = found_[static_cast<std::size_t>(entry.index)];
  const auto packed = sources_.LivePacked(entry.index, live);
  if (packed && packed->digest == expected) {
    found = Found::kLiveCurrent;
    context_.LogWithPath(Message::kFileCurrent, entry.path);
  }
  MakeDirectoriesAlong(staged);
  if (found == Found::kLiveCurrent) {
    return true;
  }
  const PackedFileRequest request{
      entry.path, context_.urls.PackedFile(entry.expandedPath), expected, staged, live, packed};
  const TransferResult transferred =
      TransferOnServers(context_, *transfer_, sources_, entry.index, request, entry.expandedPath,
                        resume_, Message::kUpdateFailed, writes_);
  writes_.Add(transferred.writes);
  if (transferred.outcome != TransferOutcome::kStaged) {
    // Whole files that never matched the list: the list itself may be what
    // is wrong (a release fixed in place), so the next run fetches it anew.
    listSuspect_ = transferred.rejectedWholeFile;
    return false;
  }
  found = Found::kStaged;
  return true;
}

bool IncrementalRun::DownloadPass() {
  while (const auto entry = list_->Next(context_.decoder)) {
    context_.ShowFileName(entry->fileName);
    if (entry->wellFormed && !entry->IsDeletion() && !entry->superseded && !DownloadEntry(*entry)) {
      return false;
    }
    FinishEntry();
  }
  return !list_->Broken();
}

bool IncrementalRun::ApplyPass() {
  list_->BeginPass(context_.decoder);
  context_.Show(Message::kApplyPassStarts);
  entriesFinished_ = 0;
  context_.display.SetUpperProgress(0);
  bool allDone = true;
  while (const auto entry = list_->Next(context_.decoder)) {
    context_.ShowFileName(entry->fileName);
    if (entry->wellFormed && !entry->superseded) {
      const std::u16string live = Under(paths_.patcherDirectory, entry->path);
      const std::u16string staged = Under(paths_.temporaryDirectory, entry->path);
      if (entry->IsDeletion()) {
        context_.Show(Message::kDeleting);
        context_.LogWithPath(Message::kDeleted, entry->path);
        // A file that stays is no more done than one that was not replaced:
        // the next run tries again.
        const LiveFileChange deleted = DeleteLiveFile(context_, live);
        writes_.Add(deleted.writes);
        if (!deleted.done) {
          allDone = false;
        }
        RemoveDirectoriesAlong(live);
      } else {
        context_.Show(Message::kInstalling);
        MakeDirectoriesAlong(live);
        const Found found = found_[static_cast<std::size_t>(entry->index)];
        bool current = found == Found::kLiveCurrent;
        if (found == Found::kNothing) {
          // Handled by an earlier, interrupted run: the digest decides.
          const auto digest = PackedDigestOfFile(context_, live);
          current = digest && *digest == entry->first.substr(1);
        }
        if (current) {
          DeleteFileForced(staged);
          RemoveDirectoriesAlong(staged);
        } else {
          context_.LogWithPath(Message::kInstalled, entry->path);
          MakeDirectoriesAlong(live);
          if (!platform::FileExists(staged)) {
            // Nothing staged to put in place: the download pass must run again.
            stagedCopyMissing_ = true;
          }
          const LiveFileChange replaced = ReplaceLiveFile(context_, staged, live);
          writes_.Add(replaced.writes);
          if (!replaced.done) {
            allDone = false;
          }
          RemoveDirectoriesAlong(staged);
        }
      }
    }
    ++entriesFinished_;
    ShowUpperProgress();
  }
  return allDone && !list_->Broken();
}

StageResult IncrementalRun::Run() {
  const bool done = RunPasses();
  return StageResult{done, writes_};
}

bool IncrementalRun::RunPasses() {
  // Start: what an interrupted run left.
  std::int32_t storedTarget = 0;
  std::int32_t storedFinished = 0;
  if (const auto stored = stateFile_.Read()) {
    storedTarget = stored->targetVersion;
    storedFinished = stored->entriesFinished;
    resume_ = ResumePoint{stored->resumeOffset, stored->fileSize};
  }
  const bool fresh = storedTarget != context_.state.serverVersion ||
                     !platform::FileExists(paths_.incrementListCopy);
  if (fresh) {
    // The state of another target (or of a list that is gone) is dropped,
    // with whatever it had staged.
    storedFinished = 0;
    resume_ = ResumePoint{};
    context_.busy.Run([&] { static_cast<void>(platform::RemoveTree(paths_.temporaryDirectory)); });
  }
  list_ = ChooseList(fresh);
  // A list the server sent that fails its check: the next server's, which
  // announces the same version, may pass.
  while (!list_ && fresh && MoveToNextServer(context_, Message::kListRefused, writes_)) {
    list_ = ChooseList(true);
  }
  if (!list_) {
    RefuseList(context_);
    return false;
  }
  entryCount_ = list_->EntryCount();
  found_.assign(static_cast<std::size_t>(entryCount_), Found::kNothing);
  if (storedFinished > entryCount_ || storedFinished < 0) {
    // A state from a longer list: start this one from its first entry.
    storedFinished = 0;
    resume_ = ResumePoint{};
  }

  // Skip what the interrupted run finished.
  list_->BeginPass(context_.decoder);
  entriesFinished_ = 0;
  while (entriesFinished_ < storedFinished && list_->Next(context_.decoder)) {
    ++entriesFinished_;
  }
  if (list_->Broken()) {
    return false;
  }
  ShowUpperProgress();
  context_.Show(Message::kFetching);
  MakeDirectoriesAlong(paths_.temporaryDirectory);
  // Staged copies are never written through a link in the folder's place.
  static_cast<void>(platform::MakeOwnDirectory(paths_.temporaryDirectory));
  // A transfer the state file resumes continues in the scratch file.
  const auto direct = resume_.offset != 0 ? std::optional(entriesFinished_) : std::nullopt;
  transfer_.emplace(
      context_, TransferStyle::kIncremental,
      sources_.Begin(*list_, ListKind::kIncrement, entriesFinished_, direct,
                     index_ ? &*index_ : nullptr),
      [this](std::int32_t offset, std::int32_t fileSize) { return SaveState(offset, fileSize); });
  const bool downloaded = DownloadPass();
  transfer_.reset();
  sources_.Finish();
  if (!downloaded) {
    if (listSuspect_) {
      context_.busy.Run([&] {
        stateFile_.Delete();
        DeleteFileForced(paths_.incrementListCopy);
      });
    }
    return false;
  }
  if (!ApplyPass()) {
    // The new version is not recorded: the next run repeats the apply pass,
    // or the download pass when a staged copy has gone.
    if (stagedCopyMissing_) {
      context_.busy.Run([&] {
        if (!stateFile_.Write(UpdateState{context_.state.serverVersion, 0, 0, 0})) {
          writes_.Add(platform::LastFileError());
        }
      });
    }
    return false;
  }
  context_.display.SetUpperProgress(100);
  bool recorded = false;
  context_.busy.Run([&] {
    recorded = WriteNumberFile(paths_.installedVersion, context_.state.serverVersion);
    if (!recorded) {
      writes_.Add(platform::LastFileError());
      return;
    }
    stateFile_.Delete();
    DeleteFileForced(paths_.incrementListCopy);
  });
  if (!recorded) {
    return false;
  }
  RemoveFetchedAhead(context_);
  context_.ClearSecond();
  return true;
}

}  // namespace

StageResult IncrementalUpdate(UpdateContext& context, WriteOutcome before) {
  return IncrementalRun(context, before).Run();
}

}  // namespace launcher
