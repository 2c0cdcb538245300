// The plain source of packed bytes: a download into the scratch file.
#include "update/download_source.h"

#include <algorithm>
#include <utility>

#include "net/download_manager.h"
#include "support/file_utils.h"

namespace launcher {

DownloadSource::DownloadSource(DownloadManager& downloads, std::u16string scratchPath,
                               const std::atomic<bool>* stop, PartialFiles* partials)
    : downloads_(downloads),
      scratchPath_(std::move(scratchPath)),
      stop_(stop),
      partials_(partials) {}

ResumePoint DownloadSource::FirstResume(const PackedFileRequest& request, ResumePoint stored) {
  if (partials_ != nullptr && PartialFiles::IsDigest(request.expectedDigest)) {
    const auto recorded = partials_->Recorded(request.expectedDigest);
    if (recorded && recorded->offset > 0 && recorded->offset >= stored.offset) {
      return *recorded;
    }
  }
  return stored;
}

PackedFileSource::Fetched DownloadSource::Fetch(const PackedFileRequest& request,
                                                std::int32_t resumeOffset,
                                                TransferNotices& notices) {
  if (partials_ != nullptr && PartialFiles::IsDigest(request.expectedDigest)) {
    // The whole packed file an interrupted run fetched ahead for this entry
    // (it ended before the entry was reached) serves as it is.
    if (auto whole = partials_->Whole(request.expectedDigest)) {
      const std::int32_t size = std::max(FileSizeOf(*whole), 0);
      Fetched fetched{DownloadResult::Complete(size, size), std::move(*whole)};
      fetched.verified = true;
      notices.Ended();
      return fetched;
    }
    if (const auto taken =
            partials_->TakeOver(request.expectedDigest, scratchPath_, resumeOffset)) {
      resumeOffset = taken->offset;
    }
  }
  return Fetched{
      downloads_.StartDownload(request.url, scratchPath_, notices.Callback(), resumeOffset, stop_),
      scratchPath_};
}

}  // namespace launcher
