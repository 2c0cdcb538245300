#include "update/incremental_update.h"

#include <cstdint>
#include <string>
#include <vector>

#include "integrity/signature_verifier.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "support/text.h"
#include "update/engine_ops.h"
#include "update/signed_list.h"
#include "update/state_files.h"
#include "update/transfer_callbacks.h"

namespace launcher {

namespace {

void MakeDirectoriesAlong(std::u16string_view path) {
  MakeDirectories(path, path.size());
}
void RemoveDirectoriesAlong(std::u16string_view path) {
  RemoveDirectories(path, path.size());
}

std::u16string IncrementListName(std::int32_t steps) {
  return u"v-" + Widen(std::to_string(steps)) + u".inc";
}

class IncrementalRun {
 public:
  explicit IncrementalRun(UpdateContext& context)
      : context_(context), state_(context.state), list_(files::kIncrementListCopy) {}

  bool Run();

 private:
  bool RefuseList();
  bool SkipFinishedEntries(std::int32_t storedFinished);
  bool DownloadPass();
  // What the download pass of this run found out about an entry, so the apply
  // pass need not pack the live file a second time.
  enum class Found : std::uint8_t { kNothing, kLiveCurrent, kStaged };

  bool DownloadEntry(const TwoTokens& tokens, const std::u16string& path,
                     const std::string& expanded, Found& found);
  bool ApplyPass(bool& allReplaced);
  void FinishEntry();
  void ShowUpperProgress();
  bool Decode(TwoTokens& tokens, std::u16string& path);

  UpdateContext& context_;
  EngineState& state_;
  SignedList list_;
  std::int32_t entryCount_ = 0;
  bool stagedCopyMissing_ = false;
  // One per entry in list order; entries skipped on resume stay kNothing.
  std::vector<Found> found_;
};

bool IncrementalRun::RefuseList() {
  launcher::RefuseList(context_);
  return false;
}

void IncrementalRun::ShowUpperProgress() {
  // A list without entries has nothing left to do: a full bar.
  context_.display.SetUpperProgress(entryCount_ == 0 ? 100
                                                     : state_.entriesFinished * 100 / entryCount_);
}

bool IncrementalRun::Decode(TwoTokens& tokens, std::u16string& path) {
  return context_.DecodeListPath(tokens.second, path) == ListPathStatus::kOk;
}

bool IncrementalRun::SkipFinishedEntries(std::int32_t storedFinished) {
  TwoTokens tokens;
  while (state_.entriesFinished < storedFinished) {
    const SignedList::Line line = list_.Next(tokens);
    if (line == SignedList::Line::kEnd) {
      return false;
    }
    if (line == SignedList::Line::kMarker) {
      break;
    }
    ++state_.entriesFinished;
    if (tokens.count >= 2 && !context_.decoder.ExpandListPath(tokens.second)) {
      return false;
    }
  }
  return true;
}

void IncrementalRun::FinishEntry() {
  ++state_.entriesFinished;
  state_.resumeOffset = 0;
  context_.busy.Run([&] {
    (void)WriteUpdateState(files::kUpdateState,
                           UpdateState{state_.serverVersion, state_.entriesFinished, 0, 0});
  });
  ShowUpperProgress();
}

bool IncrementalRun::DownloadEntry(const TwoTokens& tokens, const std::u16string& path,
                                   const std::string& expanded, Found& found) {
  const std::string expected = tokens.first.substr(1);
  const std::u16string live = Under(files::kPatcherDirectory, path);
  const std::u16string staged = Under(files::kTemporaryDirectory, path);
  context_.Show(16);
  MakeDirectoriesAlong(live);
  bool done = false;
  if (const auto digest = PackedDigestOfFile(context_, live); digest && *digest == expected) {
    done = true;
    found = Found::kLiveCurrent;
    state_.resumeOffset = 0;
    context_.LogWithPath(31, path);
  }
  MakeDirectoriesAlong(staged);
  const bool resuming = state_.resumeOffset != 0;
  const std::uint32_t start = context_.clock.TickCount();
  std::uint32_t lastPauseEnd = start;
  const std::u16string url = PackedFileUrl(context_, expanded);
  while (!done) {
    context_.LogWithPath(resuming ? 32 : 33, path);
    state_.transferComplete = false;
    FetchPackedFile(context_, url, TransferKind::kUpdate, state_.resumeOffset);
    if (state_.transferComplete) {
      if (DigestOfFile(context_, files::kDownloadScratch) == expected) {
        done = true;
        if (!UnpackFile(files::kDownloadScratch, staged)) {
          context_.ShowAndLog(18);
          done = false;
        }
      }
      state_.resumeOffset = 0;
    }
    if (done) {
      found = Found::kStaged;
      break;
    }
    context_.Show(16);
    context_.Log(15);
    const std::uint32_t now = WaitForRetry(context_, lastPauseEnd);
    lastPauseEnd = now;
    if (TicksBetween(start, now) >= kEntryBudget) {
      return false;
    }
  }
  return true;
}

bool IncrementalRun::DownloadPass() {
  TwoTokens tokens;
  while (list_.Next(tokens) == SignedList::Line::kEntry) {
    if (tokens.count >= 2) {
      std::u16string path;
      if (!Decode(tokens, path)) {
        return false;
      }
      const auto entry = static_cast<std::size_t>(state_.entriesFinished);
      Found found = Found::kNothing;
      if (tokens.first.front() != '-' && !DownloadEntry(tokens, path, tokens.second, found)) {
        return false;
      }
      if (entry < found_.size()) {
        found_[entry] = found;
      }
    }
    FinishEntry();
  }
  return true;
}

bool IncrementalRun::ApplyPass(bool& allReplaced) {
  list_.Rewind();
  context_.Show(34);
  state_.entriesFinished = 0;
  context_.display.SetUpperProgress(0);
  TwoTokens tokens;
  while (list_.Next(tokens) == SignedList::Line::kEntry) {
    if (tokens.count >= 2) {
      std::u16string path;
      if (!Decode(tokens, path)) {
        return false;
      }
      const std::u16string live = Under(files::kPatcherDirectory, path);
      const std::u16string staged = Under(files::kTemporaryDirectory, path);
      if (tokens.first.front() == '-') {
        context_.Show(35);
        context_.LogWithPath(36, path);
        DeleteFileForced(live);
        RemoveDirectoriesAlong(live);
      } else {
        context_.Show(20);
        MakeDirectoriesAlong(live);
        const auto entry = static_cast<std::size_t>(state_.entriesFinished);
        const Found found = entry < found_.size() ? found_[entry] : Found::kNothing;
        bool current = found == Found::kLiveCurrent;
        if (found == Found::kNothing) {
          // Handled by an earlier, interrupted run: the digest decides.
          const auto digest = PackedDigestOfFile(context_, live);
          current = digest && *digest == tokens.first.substr(1);
        }
        if (current) {
          DeleteFileForced(staged);
          RemoveDirectoriesAlong(staged);
        } else {
          context_.LogWithPath(21, path);
          MakeDirectoriesAlong(live);
          if (!platform::FileExists(staged)) {
            // Nothing staged to put in place: the download pass must run again.
            stagedCopyMissing_ = true;
          }
          if (!ReplaceLiveFile(context_, staged, live)) {
            allReplaced = false;
          }
          RemoveDirectoriesAlong(staged);
        }
      }
    }
    ++state_.entriesFinished;
    ShowUpperProgress();
  }
  return true;
}

bool IncrementalRun::Run() {
  // Start: what an interrupted run left.
  state_.entryCount = 0;
  state_.entriesFinished = 0;
  state_.resumeOffset = 0;
  std::int32_t storedFinished = 0;
  std::int32_t storedTarget = 0;
  if (const auto stored = ReadUpdateState(files::kUpdateState)) {
    storedTarget = stored->targetVersion;
    storedFinished = stored->entriesFinished;
    state_.resumeOffset = stored->resumeOffset;
    state_.fileSize = stored->fileSize;
  }
  const bool haveList = platform::FileExists(files::kIncrementListCopy);

  // List choice: resume with the kept list, or fetch the one for this step.
  if (storedTarget != state_.serverVersion || !haveList) {
    storedFinished = 0;
    state_.resumeOffset = 0;
    // A list kept for another target must never be applied for this one.
    DeleteFileForced(files::kIncrementListCopy);
    const std::int32_t steps = ListStepCount(state_.serverVersion - state_.localVersion);
    FetchFile(context_, context_.urls.patcher + IncrementListName(steps),
              files::kIncrementListCopy);
    list_ = SignedList(files::kIncrementListCopy);
  }

  if (!context_.verifier.Verify(files::kIncrementListCopy) || !list_.IsOpen() ||
      !list_.PathsAreSafe(context_.decoder)) {
    return RefuseList();
  }
  entryCount_ = list_.CountEntries();
  found_.assign(static_cast<std::size_t>(entryCount_), Found::kNothing);
  state_.entryCount = entryCount_;
  if (storedFinished > entryCount_) {
    // A state from a longer list: start this one from its first entry.
    storedFinished = 0;
    state_.resumeOffset = 0;
  }
  if (!SkipFinishedEntries(storedFinished)) {
    return false;
  }
  ShowUpperProgress();
  context_.Show(16);
  MakeDirectoriesAlong(files::kTemporaryDirectory);
  if (!DownloadPass()) {
    return false;
  }
  bool allReplaced = true;
  if (!ApplyPass(allReplaced)) {
    return false;
  }
  if (!allReplaced) {
    // The new version is not recorded: the next run repeats the apply pass,
    // or the download pass when a staged copy has gone.
    if (stagedCopyMissing_) {
      context_.busy.Run([&] {
        (void)WriteUpdateState(files::kUpdateState, UpdateState{state_.serverVersion, 0, 0, 0});
      });
    }
    return false;
  }
  context_.display.SetUpperProgress(100);
  context_.busy.Run([&] {
    (void)WriteNumberFile(files::kInstalledVersion, state_.serverVersion);
    DeleteUpdateState(files::kUpdateState);
    DeleteFileForced(files::kIncrementListCopy);
  });
  context_.ClearSecond();
  return true;
}

}  // namespace

std::int32_t ListStepCount(std::int32_t distance) {
  if (distance <= 10) {
    return distance;
  }
  std::int64_t steps = 10;
  for (std::int64_t growth = 2; steps < distance; ++growth) {
    steps += growth;
  }
  return steps > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(steps);
}

bool IncrementalUpdate(UpdateContext& context) {
  return IncrementalRun(context).Run();
}

}  // namespace launcher
