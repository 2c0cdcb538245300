#pragma once

#include <string_view>

// The string-table entries the launcher uses, named by what they say.
namespace launcher {

// The entries of the string table ("stringtab.txt") the launcher uses, by
// what they say. The texts belong to the installation; the program names each
// message by its entry number. "log" means one update-log line, "+ path" that
// the decoded list path follows the text on that line.
enum class Message : int {
  kMoveFailed = 0,  // error-log format: moving %s to %s failed
  kCopyFailed = 1,  // error-log format: copying %s to %s failed

  // A transfer ended with a download error (log); entry = error code + 2.
  kDownloadBadUrl = 3,         // code 1: the URL cannot be split
  kDownloadNoLocation = 4,     // code 2: a redirect without "Location: "
  kDownloadPastSizeLimit = 5,  // code 3: the body runs past the size limit
  kDownloadLocalFile = 6,      // code 4: the local file cannot be made or written
  kDownloadError5 = 7,         // code 5 (never raised by the downloader)
  kDownloadError6 = 8,         // code 6 (never raised by the downloader)
  kDownloadOther = 9,          // code 7: any other failure inside the download
  kDownloadUnknown = 10,       // any other code

  kListRefused = 11,             // log: a signed list failed its check or cannot be opened
  kListRefusedStatus = 12,       // status: the same
  kComparing = 13,               // status (full check): comparing files
  kComparingFile = 14,           // log + path (full check): an entry is compared
  kFetchAttempt = 15,            // log: an attempt to fetch a file is about to start
  kFetching = 16,                // status: fetching a file
  kTransferStarts = 17,          // log + path (full check): an attempt's transfer starts
  kUnpackFailed = 18,            // status and log: a downloaded file cannot be unpacked
  kInstallPassStarts = 19,       // log (full check): the installation pass starts
  kInstalling = 20,              // status: installing files
  kInstalled = 21,               // log + path: a file is installed
  kServerVersionObtained = 22,   // log (full check): the server version was fetched
  kFetchingFullList = 23,        // status: the full list is being fetched
  kFullCheckStarts = 24,         // status and log
  kNoServerVersion = 25,         // status and log: no usable server version or pid number
  kPidFetchFailed = 26,          // status and log: the server's pid number was not fetched
  kPidMismatch = 27,             // status and log: the server's pid number is another
  kCheckAndRepairStarts = 28,    // log (full check)
  kFullCheckFailed = 29,         // status and log
  kFullCheckSucceeded = 30,      // status and log
  kFileCurrent = 31,             // log + path: the live file matches, nothing to fetch
  kTransferResumes = 32,         // log + path: a transfer resumes
  kTransferStartsFresh = 33,     // log + path: a transfer starts from the beginning
  kApplyPassStarts = 34,         // status: the apply pass begins
  kDeleting = 35,                // status: deleting a file
  kDeleted = 36,                 // log + path: a file is deleted
  kUpdateRunStarts = 37,         // status and log: the normal update run begins
  kLocalVersionUnusable = 38,    // status: the installed version is unusable
  kFullCheckFollows = 39,        // second status line: a full check follows
  kUpdateFailed = 40,            // status and log: the incremental update failed
  kUpToDate = 41,                // status and log: up to date, or updated
  kRunStarts = 42,               // log: the run begins
  kWaitingForPatcher = 43,       // status (hand-off): waiting for the patcher to end
  kPatcherDidNotEnd = 44,        // status (hand-off): the patcher did not end
  kPatcherDidNotEndDetail = 45,  // second status line: the same
  kPatcherAlreadyRunning = 46,   // log: a patcher is already running
  kCannotWrite = 47,             // status and log: the installation cannot be written (disk full,
                                 // read-only, no permission)
  kDeleteFailed = 48,            // error-log format: deleting %s failed
  kServerFailed = 49,            // log, then the failure's message: the run leaves the update
                                 // server %s (its base URL) for the next one
  kServerServes = 50,            // log: the update server %s (its base URL) serves the run
};

// The text of a message an older installation's table does not have yet;
// empty for the messages every table has.
std::u16string_view BuiltInText(Message message);

// The entry number of a message.
constexpr int EntryOf(Message message) {
  return static_cast<int>(message);
}

}  // namespace launcher
