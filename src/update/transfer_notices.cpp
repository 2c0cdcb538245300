// Turning the notices of a packed-file transfer into progress, checkpoints and log lines.
#include "update/transfer_notices.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace launcher {

// Worked example: position 150 of 400 gives 37.5, cut to 37; position -5 of 200 gives -2. The
// clamp is done on the double before the cast, because casting a value outside the 32-bit range is
// undefined.
std::int32_t TransferPercent(std::int32_t position, std::int32_t fileSize) {
  if (fileSize <= 0) {
    return 0;
  }
  const double percent =
      std::trunc(static_cast<double>(position) / static_cast<double>(fileSize) * 100.0);
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::min(std::max(percent, kLow), kHigh));
}

// Codes 1..7 map onto consecutive Message values by adding 2: code 4 gives Message value 6, and
// code 0 or 8 gives kDownloadUnknown.
Message DownloadErrorMessage(std::int32_t errorCode) {
  return errorCode >= 1 && errorCode <= 7 ? static_cast<Message>(errorCode + 2)
                                          : Message::kDownloadUnknown;
}

TransferNotices::TransferNotices(StatusDisplay& display, LogFiles& logs, const StringTable& strings,
                                 Checkpoint checkpoint)
    : display_(display), logs_(logs), strings_(strings), checkpoint_(std::move(checkpoint)) {}

// Clearing checkpointWrites_ here makes CheckpointWrites report only this attempt's failed writes.
void TransferNotices::Begin(std::int32_t resumeOffset, std::int32_t fileSize) {
  reportedPosition_ = resumeOffset;
  fileSize_ = fileSize;
  checkpointWrites_ = WriteOutcome{};
}

std::int32_t TransferNotices::OnNotice(std::int32_t notice, const DownloadResult& download) {
  switch (notice) {
    case kNoticeStarted:
      Started(download.ContentLength());
      break;
    case kNoticeProgress:
      Progress(download.Position());
      break;
    case kNoticeEnded:
      Ended();
      break;
    case kNoticeFailed:
      Failed(download.ErrorCode());
      break;
    default:
      break;
  }
  return 0;
}

void TransferNotices::Started(std::int32_t contentLength) {
  fileSize_ = contentLength;
  display_.SetLowerProgress(0);
}

// The position is stored first so the checkpoint records it. The bar moves only after the
// checkpoint's busy section, so a stop request cannot leave a half-written checkpoint. Add keeps
// the first failure across notices.
void TransferNotices::Progress(std::int32_t position) {
  reportedPosition_ = position;
  if (checkpoint_) {
    display_.Busy().Run([&] { checkpointWrites_.Add(checkpoint_(reportedPosition_, fileSize_)); });
  }
  display_.SetLowerProgress(TransferPercent(reportedPosition_, fileSize_));
}

void TransferNotices::Ended() {
  display_.SetLowerProgress(100);
}

// The nullopt write ends the update-log line. The bar is left where the last notice put it.
void TransferNotices::Failed(std::int32_t errorCode) {
  logs_.WriteUpdateLog(strings_.Entry(DownloadErrorMessage(errorCode)));
  logs_.WriteUpdateLog(std::nullopt);
}

// The size is set before Progress so the checkpoint and the percentage both use it.
void TransferNotices::Follow(std::int32_t position, std::int32_t fileSize) {
  fileSize_ = fileSize;
  Progress(position);
}

// The lambda captures this, so the object must outlive every transfer given this callback.
DownloadCallback TransferNotices::Callback() {
  return [this](std::int32_t notice, const DownloadResult& download) {
    return OnNotice(notice, download);
  };
}

}  // namespace launcher
