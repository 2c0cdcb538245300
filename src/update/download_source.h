// The plain source of packed bytes: a download into the scratch file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "update/packed_file_transfer.h"
#include "update/partial_files.h"

namespace launcher {

class DownloadManager;

// The plain source: a download into the scratch file. A partial file of the
// same packed file that `partials` (when given) keeps, left by a transfer
// started ahead, is taken over into the scratch file when it holds more than
// the scratch file would resume from.
class DownloadSource final : public PackedFileSource {
 public:
  // A transfer ends early once `stop` (when given) turns true.
  DownloadSource(DownloadManager& downloads, std::u16string scratchPath,
                 const std::atomic<bool>* stop = nullptr, PartialFiles* partials = nullptr);
  ResumePoint FirstResume(const PackedFileRequest& request, ResumePoint stored) override;
  Fetched Fetch(const PackedFileRequest& request, std::int32_t resumeOffset,
                TransferNotices& notices) override;

 private:
  DownloadManager& downloads_;
  const std::u16string scratchPath_;
  const std::atomic<bool>* stop_;
  PartialFiles* partials_;
};

}  // namespace launcher
