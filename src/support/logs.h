#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "support/busy_section.h"
#include "support/string_table.h"

// The update log and the error log: their places, lines, time stamps and
// rotation.
namespace launcher {

// Where the two logs live: their names in the folder that holds them (the
// installation's paths say which folder that is).
struct LogPaths {
  std::u16string errorLog;
  std::u16string previousErrorLog;
  std::u16string updateLogStem;

  // The logs' names in `directory` (which ends with a separator).
  static LogPaths In(std::u16string_view directory);

  std::u16string UpdateLog() const { return updateLogStem + u"log"; }
  // Generation n (1..6) of the update log: update.001 .. update.006.
  std::u16string UpdateLogGeneration(int n) const;
  // Where a rotation copies the log before it becomes generation 001.
  std::u16string UpdateLogSpare() const { return updateLogStem + u"new"; }
};

// "%d/%d/%d %02d:%02d:%02d": year, month, day, hour, minute, second.
std::u16string FormatTimeStamp(const LocalTime& time);

// An error-log format (installation text) filled with two paths: the first two
// "%s" (or "%ls", "%S") take `first` and `second` in order, "%%" prints "%", and
// every other "%" sequence is printed as it stands. Never a printf format.
std::u16string FillTwoPaths(std::u16string_view format, std::u16string_view first,
                            std::u16string_view second);

// The update log (time-stamped run messages, rotated over six generations) and
// the error log (failed moves and copies). Both are UTF-16LE with a byte-order
// mark, written in binary. Every append is a busy section.
class LogFiles {
 public:
  // A time stamp or an error-log message is built in a buffer of this many
  // units, terminator included; longer text is cut there.
  static constexpr std::size_t kLineBufferUnits = 400;
  static constexpr std::int32_t kUpdateLogRotateSize = 300000;
  static constexpr std::int32_t kErrorLogRotateSize = 1000000;

  LogFiles(BusySection& busy, Clock& clock, const StringTable& strings, LogPaths paths);

  // Moves a file (never over an existing destination); logs a failure.
  void MoveFileLogged(std::u16string_view source, std::u16string_view destination);
  // Puts `source` in the place of `destination` in one step (a rename over
  // it), so the destination is never missing; logs a failure as a failed move.
  // Returns whether the replacement happened.
  bool ReplaceFileLogged(std::u16string_view source, std::u16string_view destination);
  // Logs a move of `source` to `destination` that could not be made.
  void LogFailedMove(std::u16string_view source, std::u16string_view destination) {
    LogFileError(Message::kMoveFailed, source, destination);
  }
  // Logs a file that could not be deleted.
  void LogFailedDelete(std::u16string_view path) {
    LogFileError(Message::kDeleteFailed, path, u"");
  }
  // Copies a file; logs a failure.
  void CopyFileLogged(std::u16string_view source, std::u16string_view destination,
                      bool failIfExists);

  // With text: appends it to the pending line. Without: writes the pending line
  // as one time-stamped line and empties it. With rotate: first rotates the
  // update log when it is missing or at least 300000 bytes.
  void WriteUpdateLog(std::optional<std::u16string_view> text, bool rotate = false);

  // Start-of-run step for the error log: rotated above 1000000 bytes, created
  // with its byte-order mark when missing. Not a busy section.
  void PrepareErrorLog();

  const std::u16string& PendingLine() const { return pendingLine_; }
  const LogPaths& Paths() const { return paths_; }

 private:
  bool CopyLogged(std::u16string_view source, std::u16string_view destination, bool failIfExists);
  void LogFileError(Message entry, std::u16string_view source, std::u16string_view destination);
  void AppendErrorLine(Message entry, std::u16string_view source, std::u16string_view destination);
  void RotateUpdateLog();
  // Whether every generation's place is free or holds a file, so that each
  // generation can move up one place.
  bool GenerationsCanMove(int& blocked) const;
  // Inside a busy section: generation n-1 becomes generation n, oldest first.
  bool MoveGenerationsUp();
  // An empty log with its byte-order mark; with keepExisting a file already
  // there is left alone.
  bool CreateWithByteOrderMark(std::u16string_view path, bool keepExisting = false);

  BusySection& busy_;
  Clock& clock_;
  const StringTable& strings_;
  LogPaths paths_;
  std::u16string pendingLine_;
};

}  // namespace launcher
