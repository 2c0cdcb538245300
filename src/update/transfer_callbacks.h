#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/working_files.h"
#include "net/http_downloader.h"
#include "support/logs.h"
#include "support/status_display.h"
#include "support/string_table.h"
#include "update/engine_state.h"

namespace launcher {

// Percentage of a progress notice: position / fileSize * 100, cut toward zero.
// Not limited to 0..100; 0 when the size is unknown (0 or less), and held in
// the 32-bit range.
std::int32_t TransferPercent(std::int32_t position, std::int32_t fileSize);

// The string-table entry a notice 4 logs for `errorCode`: 1..7 give 3..9,
// every other value 10.
int DownloadErrorEntry(std::int32_t errorCode);

// The bytes of "ustate.sw": "%d %d %d %d\n" (target version, entries
// finished, resume offset, file size) as a text-mode stream writes it, so the
// line ends in CR CR LF.
std::string UpdateStateLine(std::int32_t targetVersion, std::int32_t entriesFinished,
                            std::int32_t resumeOffset, std::int32_t fileSize);

// Rewrites the update state file through a temporary file beside it that is
// renamed into place (by exchanging the two names where the file system can),
// so no reader (and no crash) ever sees a part of a line.
// False when it cannot be written; the old file then stays as it was.
bool RewriteUpdateState(std::u16string_view path, std::string_view bytes);

// Removes the update state file and the spare file its rewrites use.
void DeleteUpdateState(std::u16string_view path);

// The engine's two download callbacks. They turn download notices into the
// lower progress bar, the transfer values of EngineState and update-log
// lines; OnUpdateTransfer also rewrites "ustate.sw" at every progress notice.
// Both always return 0. A stop request ends them (StopRequested) inside their
// busy sections, never halfway through the state file.
class TransferCallbacks {
 public:
  TransferCallbacks(EngineState& state, StatusDisplay& display, LogFiles& logs,
                    const StringTable& strings,
                    std::u16string updateStatePath = std::u16string(files::kUpdateState));

  // Notice 1: file size := contentLength, bar 0. Notice 2: resume offset :=
  // position, bar := percentage. Notice 3: bar 100, mark set. Notice 4: mark
  // cleared, one update-log line with the error's entry. Others: nothing.
  std::int32_t OnFullCheckTransfer(std::int32_t notice, const HttpDownloader& downloader);
  // As OnFullCheckTransfer; at notice 2 the state file is rewritten (one busy
  // section) after the resume offset is stored and before the bar is set.
  std::int32_t OnUpdateTransfer(std::int32_t notice, const HttpDownloader& downloader);

  // The two callbacks bound to this object, for DownloadManager::StartDownload.
  DownloadCallback FullCheckCallback();
  DownloadCallback UpdateCallback();

 private:
  std::int32_t Handle(std::int32_t notice, const HttpDownloader& downloader, bool writeState);

  EngineState& state_;
  StatusDisplay& display_;
  LogFiles& logs_;
  const StringTable& strings_;
  const std::u16string updateStatePath_;
};

}  // namespace launcher
