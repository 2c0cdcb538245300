// Turning the notices of a packed-file transfer into progress, checkpoints and log lines.
#pragma once

#include <cstdint>
#include <functional>

#include "net/http_downloader.h"
#include "support/logs.h"
#include "support/messages.h"
#include "support/status_display.h"
#include "support/string_table.h"
#include "update/write_outcome.h"

namespace launcher {

// Percentage of a progress notice: position / fileSize * 100, cut toward zero.
// Not limited to 0..100; 0 when the size is unknown (0 or less), and held in
// the 32-bit range.
std::int32_t TransferPercent(std::int32_t position, std::int32_t fileSize);

// The message a download error is logged with: codes 1..7 give entries 3..9,
// every other code entry 10.
Message DownloadErrorMessage(std::int32_t errorCode);

// Turns the notices of one packed-file transfer into the lower progress bar,
// a checkpoint at every progress report and the update-log line of a download
// error. It only observes: the transfer's outcome is what StartDownload
// returns.
//
//   notice 1: the file's size is its Content-Length; bar 0
//   notice 2: the resume offset is the position; checkpoint; bar := percentage
//   notice 3: bar 100
//   notice 4: one update-log line with the error's message; the bar stays
class TransferNotices {
 public:
  // Called at each progress notice with the offset a later attempt would
  // resume from and the file's size, as one busy section of its own (the
  // incremental update records them in "ustate.sw"). A stop request ends the
  // worker before the checkpoint, never in the middle of it. It returns what
  // it could not write.
  using Checkpoint = std::function<WriteOutcome(std::int32_t resumeOffset, std::int32_t fileSize)>;

  TransferNotices(StatusDisplay& display, LogFiles& logs, const StringTable& strings,
                  Checkpoint checkpoint = {});

  // Before an attempt: where it resumes and the size known so far (a resumed
  // transfer announces none). What the checkpoints wrote starts anew.
  void Begin(std::int32_t resumeOffset, std::int32_t fileSize);

  // Handles one notice; always 0. Other numbers do nothing.
  std::int32_t OnNotice(std::int32_t notice, const DownloadResult& download);
  DownloadCallback Callback();

  // The four notices one by one, also for a transfer that runs elsewhere (one
  // started ahead) and that the engine follows.
  void Started(std::int32_t contentLength);
  void Progress(std::int32_t position);
  void Ended();
  void Failed(std::int32_t errorCode);
  // A transfer followed from elsewhere stands at `position` of a file of
  // `fileSize`: as a progress notice, with the size learnt from it.
  void Follow(std::int32_t position, std::int32_t fileSize);

  // What the notices reported: the position of the last progress notice (or
  // where the attempt began) and the file's size.
  std::int32_t ReportedPosition() const { return reportedPosition_; }
  std::int32_t FileSize() const { return fileSize_; }
  // What the checkpoints of the attempt could not write.
  WriteOutcome CheckpointWrites() const { return checkpointWrites_; }

 private:
  StatusDisplay& display_;
  LogFiles& logs_;
  const StringTable& strings_;
  Checkpoint checkpoint_;
  std::int32_t reportedPosition_ = 0;
  std::int32_t fileSize_ = 0;
  WriteOutcome checkpointWrites_;
};

}  // namespace launcher
