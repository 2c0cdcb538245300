#include "update/delta_fetch.h"

#include "integrity/md5_digest.h"
#include "net/download_manager.h"
#include "pack/delta.h"
#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "update/transfer_notices.h"

namespace launcher {

std::optional<std::string> StreamedPackedDigest(std::u16string_view path) {
  Md5Digest digest;
  if (!PackFile(path, [&](std::span<const std::uint8_t> piece) {
        digest.Update(piece.data(), piece.size());
        return true;
      })) {
    return std::nullopt;
  }
  digest.Finish();
  return digest.HexText();
}

bool DeltaWorthAsking(const PackedFileRequest& request) {
  if (!request.liveDigest || *request.liveDigest == request.expectedDigest) {
    return false;
  }
  const std::int32_t size = FileSizeOf(request.livePath);
  return size >= kMinDeltaLiveSize && static_cast<std::uint64_t>(size) <= kMaxDeltaFileSize;
}

bool FetchDelta(UpdateContext& context, const PackedFileRequest& request,
                std::u16string_view deltaFile, std::u16string_view resultFile,
                const DownloadCallback& notices, const std::atomic<bool>* cancel) {
  const auto cleanUp = [&] {
    DeleteFileForced(deltaFile);
    DeleteFileForced(resultFile);
    return false;
  };
  const DownloadResult result = context.Downloads().StartDownload(
      context.urls.Delta(*request.liveDigest, request.expectedDigest), deltaFile, notices, 0,
      cancel != nullptr ? cancel : &context.busy.StopFlag());
  if (result.state != kStateComplete) {
    return cleanUp();  // none on the server (404), or cut off
  }
  platform::FileError writeError = platform::FileError::kNone;
  const DeltaOutcome applied = ApplyDelta(request.livePath, deltaFile, resultFile, &writeError);
  DeleteFileForced(deltaFile);
  context.NoteWriteFailure(writeError);
  // Only content the signed list vouches for is ever used.
  if (applied != DeltaOutcome::kApplied ||
      StreamedPackedDigest(resultFile) != request.expectedDigest) {
    return cleanUp();
  }
  return true;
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
  if (first && resumeOffset == 0 && DeltaWorthAsking(request)) {
    // The lower bar follows the delta's transfer; the state file and the log
    // learn nothing of it.
    StatusDisplay& display = context_.display;
    std::int32_t size = 0;
    const DownloadCallback bar = [&](std::int32_t notice, const HttpDownloader& downloader) {
      if (notice == kNoticeStarted) {
        size = downloader.contentLength;
        display.SetLowerProgress(0);
      } else if (notice == kNoticeProgress) {
        display.SetLowerProgress(TransferPercent(downloader.position, size));
      } else if (notice == kNoticeEnded) {
        display.SetLowerProgress(100);
      }
      return 0;
    };
    if (FetchDelta(context_, request, deltaFile_, resultFile_, bar)) {
      Fetched fetched{DownloadResult{kStateComplete, 0, 0, 0}, resultFile_};
      fetched.verified = true;
      fetched.unpacked = true;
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
