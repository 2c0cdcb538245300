// Asking the server for a delta from a live file's packed form and making the packed file from it.
#include "update/delta_fetch.h"

#include <algorithm>
#include <utility>

#include "net/download_manager.h"
#include "pack/delta.h"
#include "pack/pack.h"
#include "pack/packed_digest.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "update/transfer_notices.h"

namespace launcher {

std::optional<PackedForm> StreamedPackedForm(std::u16string_view path) {
  auto packed = StreamPackedDigest(path);
  if (!packed) {
    return std::nullopt;
  }
  return PackedForm{std::move(packed->digest), packed->length};
}

std::uint64_t LongestUsefulDelta(const PackedFileRequest& request) {
  const std::uint64_t packed = request.livePacked ? request.livePacked->length : 0;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(packed, kMinDeltaLiveSize),
                                 kMaxDeltaFileSize);
}

bool DeltaWorthAsking(const UpdateContext& context, const PackedFileRequest& request) {
  if (context.deltasStalled || !request.livePacked ||
      request.livePacked->digest == request.expectedDigest) {
    return false;
  }
  const std::int32_t size = FileSizeOf(request.livePath);
  return size >= kMinDeltaLiveSize && static_cast<std::uint64_t>(size) <= kMaxDeltaFileSize;
}

bool FetchDeltaBody(UpdateContext& context, const PackedFileRequest& request,
                    std::u16string_view deltaFile, const DownloadCallback& notices,
                    const std::atomic<bool>* cancel) {
  DownloadBounds bounds;
  bounds.stallMilliseconds = context.settings.optionalStallMilliseconds;
  bounds.maxLength = static_cast<std::uint32_t>(LongestUsefulDelta(request));
  const DownloadResult result = context.Downloads().StartDownload(
      context.urls.Delta(request.livePacked->digest, request.expectedDigest), deltaFile, notices, 0,
      cancel != nullptr ? cancel : &context.busy.StopFlag(), nullptr, bounds);
  if (result.State() != kStateComplete) {
    // None on the server (404), cut off, stalled or too long.
    if (result.Stalled()) {
      context.deltasStalled = true;
    }
    DeleteFileForced(deltaFile);
    return false;
  }
  return true;
}

AppliedDelta ApplyFetchedDelta(const PackedFileRequest& request, std::u16string_view deltaFile,
                               std::u16string_view resultFile) {
  platform::FileError writeError = platform::FileError::kNone;
  const DeltaOutcome applied = ApplyDelta(request.livePath, deltaFile, resultFile, &writeError);
  DeleteFileForced(deltaFile);
  AppliedDelta outcome{false, WriteOutcome::Of(writeError)};
  // Only content the signed list vouches for is ever used.
  if (applied != DeltaOutcome::kApplied) {
    return outcome;
  }
  const auto result = StreamedPackedForm(resultFile);
  if (!result || result->digest != request.expectedDigest) {
    DeleteFileForced(resultFile);
    return outcome;
  }
  outcome.made = true;
  return outcome;
}

DeltaFirstSource::DeltaFirstSource(UpdateContext& context, PackedFileSource& packed)
    : context_(context),
      packed_(packed),
      deltaFile_(context.paths.patcherConfigDirectory + u"delta.dat"),
      resultFile_(context.paths.patcherConfigDirectory + u"delta.out") {}

PackedFileSource::Fetched DeltaFirstSource::Fetch(const PackedFileRequest& request,
                                                  std::int32_t resumeOffset,
                                                  TransferNotices& notices) {
  // Once per transfer, at its first attempt, and never in place of a transfer
  // the state file resumes (which describes the packed file, not a delta).
  const bool first = lastAsked_ != request.stagedPath;
  lastAsked_ = request.stagedPath;
  if (first && resumeOffset == 0 && DeltaWorthAsking(context_, request)) {
    // The lower bar follows the delta's transfer; the state file and the log
    // learn nothing of it.
    StatusDisplay& display = context_.display;
    std::int32_t size = 0;
    const DownloadCallback bar = [&](std::int32_t notice, const DownloadResult& download) {
      if (notice == kNoticeStarted) {
        size = download.ContentLength();
        display.SetLowerProgress(0);
      } else if (notice == kNoticeProgress) {
        display.SetLowerProgress(TransferPercent(download.Position(), size));
      } else if (notice == kNoticeEnded) {
        display.SetLowerProgress(100);
      }
      return 0;
    };
    if (FetchDeltaBody(context_, request, deltaFile_, bar)) {
      const AppliedDelta applied = ApplyFetchedDelta(request, deltaFile_, resultFile_);
      if (applied.made) {
        Fetched fetched{DownloadResult::Complete(0, 0), resultFile_};
        fetched.verified = true;
        fetched.unpacked = true;
        return fetched;
      }
      // The packed file is fetched instead; the attempt still reports the
      // delta's write that failed.
      Fetched fetched = packed_.Fetch(request, resumeOffset, notices);
      fetched.writes = WriteOutcome(applied.writes).Add(fetched.writes);
      return fetched;
    }
  }
  return packed_.Fetch(request, resumeOffset, notices);
}

void DeltaFirstSource::Release(const Fetched& fetched) {
  if (fetched.file == resultFile_) {
    DeleteFileForced(resultFile_);  // when it was not staged
    return;
  }
  packed_.Release(fetched);
}

}  // namespace launcher
