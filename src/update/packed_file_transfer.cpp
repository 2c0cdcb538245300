// The transfer of one entry's packed file, attempt by attempt, to a verified, unpacked staged copy.
#include "update/packed_file_transfer.h"

#include <algorithm>

#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "text/text.h"
#include "update/engine_ops.h"
#include "update/retry_pacing.h"
#include "update/small_files.h"

namespace launcher {

PackedFileTransfer::PackedFileTransfer(UpdateContext& context, TransferStyle style,
                                       PackedFileSource& source,
                                       TransferNotices::Checkpoint checkpoint)
    : context_(context),
      style_(style),
      source_(source),
      checkpoint_(checkpoint),
      notices_(context.display, context.logs, context.strings, std::move(checkpoint)) {}

TransferResult PackedFileTransfer::Run(const PackedFileRequest& request, ResumePoint resume) {
  resume_ = source_.FirstResume(request, resume);
  writes_ = WriteOutcome{};
  bool rejectedWholeFile = false;
  // Every attempt's end is noted; the last says how the transfer ended.
  const auto ended = [&](AttemptEnd end) {
    rejectedWholeFile = rejectedWholeFile || end == AttemptEnd::kRejectedWhole;
    return end == AttemptEnd::kStaged;
  };
  const auto result = [&](TransferOutcome outcome) {
    return TransferResult{outcome, rejectedWholeFile, resume_, writes_};
  };
  const std::uint32_t start = context_.clock.TickCount();
  std::uint32_t lastWaitEnd = start;
  if (style_ == TransferStyle::kIncremental) {
    // Whether this entry resumes is decided once, from where it began.
    const Message begins =
        resume_.offset != 0 ? Message::kTransferResumes : Message::kTransferStartsFresh;
    for (;;) {
      context_.LogWithPath(begins, request.listPath);
      if (ended(Attempt(request))) {
        return result(TransferOutcome::kStaged);
      }
      context_.Show(Message::kFetching);
      context_.Log(Message::kFetchAttempt);
      lastWaitEnd = WaitForRetry(context_.clock, context_.busy, lastEndedAt_.value_or(lastWaitEnd));
      if (BudgetSpent(start, lastWaitEnd)) {
        return result(TransferOutcome::kOutOfTime);
      }
    }
  }
  for (bool first = true;; first = false) {
    context_.Log(Message::kFetchAttempt);
    if (!first) {
      lastWaitEnd = WaitForRetry(context_.clock, context_.busy, lastEndedAt_.value_or(lastWaitEnd));
      if (BudgetSpent(start, lastWaitEnd)) {
        return result(TransferOutcome::kOutOfTime);
      }
    }
    context_.Show(Message::kFetching);
    MakeDirectoriesAlong(request.stagedPath);
    context_.LogWithPath(Message::kTransferStarts, request.listPath);
    if (ended(Attempt(request))) {
      return result(TransferOutcome::kStaged);
    }
  }
}

PackedFileTransfer::AttemptEnd PackedFileTransfer::Attempt(const PackedFileRequest& request) {
  notices_.Begin(resume_.offset, resume_.fileSize);
  const PackedFileSource::Fetched fetched = source_.Fetch(request, resume_.offset, notices_);
  // The source takes its file back however the attempt ends.
  struct Release {
    PackedFileSource& source;
    const PackedFileSource::Fetched& fetched;
    ~Release() { source.Release(fetched); }
  } release{source_, fetched};
  resume_.fileSize = notices_.FileSize();
  lastEndedAt_ = fetched.endedAt;
  writes_.Add(fetched.writes);
  writes_.Add(notices_.CheckpointWrites());
  // A download error has its own log line already (notice 4).
  context_.NoteFailureReason(fetched.result.TransportFailed() ? fetched.result.Reason() : "");
  context_.NoteRefusal(RefusedStatus(fetched.result));
  if (!fetched.result.EndedWithoutDownloadError()) {
    writes_.Add(fetched.result.FileError());
    // Resume where the last progress notice was; when the downloader's own
    // position is earlier (it restarted the file, or the answer could not
    // continue it), from there, and the state file learns it at once.
    const std::int32_t resumeAt = std::min(notices_.ReportedPosition(), fetched.result.Position());
    const bool movedBack = resumeAt < notices_.ReportedPosition();
    resume_.offset = std::max(resumeAt, 0);
    if (movedBack) {
      Checkpoint();
    }
    return AttemptEnd::kFailed;
  }
  // A whole transfer, a refusal or a broken connection: the copy's digest
  // decides, and the next attempt starts from the beginning.
  resume_.offset = 0;
  const bool whole = fetched.result.State() == kStateComplete;
  // A file refused after a whole transfer speaks against the list.
  const AttemptEnd refused = whole ? AttemptEnd::kRejectedWhole : AttemptEnd::kFailed;
  if (fetched.rejected) {
    return refused;
  }
  if (fetched.unpacked && fetched.verified) {
    // Content the list's digest vouched for (a delta's result, or a packed
    // file unpacked ahead); a copy when other entries take it too, on disk
    // before it has its name, as an unpacked file is.
    const std::u16string copy = request.stagedPath + Widen(kUnpackInfix) + u"copy";
    const bool staged = fetched.shared
                            ? platform::CopyFileTo(fetched.file, copy, false) &&
                                  platform::SyncFile(copy) &&
                                  platform::MoveFileReplacing(copy, request.stagedPath)
                            : platform::MoveFileReplacing(fetched.file, request.stagedPath);
    if (staged) {
      return AttemptEnd::kStaged;
    }
    writes_.Add(platform::LastFileError());
    if (fetched.shared) {
      DeleteFileForced(copy);
    }
    return AttemptEnd::kFailed;
  }
  const bool good =
      fetched.verified || Md5OfFile(fetched.file, context_.LowerBar()) == request.expectedDigest;
  if (!good) {
    return refused;
  }
  platform::FileError writeError = platform::FileError::kNone;
  if (DecompressFile(fetched.file, request.stagedPath, &writeError) == 0) {
    context_.ShowAndLog(Message::kUnpackFailed);
    writes_.Add(writeError);
    // One that cannot be written says nothing of the list.
    return writeError == platform::FileError::kNone ? refused : AttemptEnd::kFailed;
  }
  return AttemptEnd::kStaged;
}

void PackedFileTransfer::Checkpoint() {
  if (checkpoint_) {
    context_.busy.Run([&] { writes_.Add(checkpoint_(resume_.offset, resume_.fileSize)); });
  }
}

}  // namespace launcher
