// The update log and the error log: their places, lines, time stamps and
// rotation.
#include "support/logs.h"

#include <cstdio>

#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "text/text.h"

namespace launcher {

namespace {

constexpr int kGenerations = 6;
constexpr std::u16string_view kByteOrderMark = u"\uFEFF";
constexpr std::u16string_view kLineEnd = u"\r\n";

// Text built in a buffer of kLineBufferUnits units (terminator included) is cut
// there; a surrogate pair is never cut in half.
std::u16string CutToBuffer(std::u16string text) {
  std::size_t keep = LogFiles::kLineBufferUnits - 1;
  if (text.size() > keep) {
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) {
      --keep;
    }
    text.resize(keep);
  }
  return text;
}

bool WriteUnits(std::FILE* file, std::u16string_view text) {
  const std::string bytes = ToUtf16LeBytes(text);
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

}  // namespace

LogPaths LogPaths::In(std::u16string_view directory) {
  const std::u16string folder(directory);
  return LogPaths{folder + u"fileerr.log", folder + u"fileerr.001", folder + u"update."};
}

std::u16string LogPaths::UpdateLogGeneration(int n) const {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03d", n);
  return updateLogStem + Widen(digits);
}

std::u16string FormatTimeStamp(const LocalTime& time) {
  char text[64];
  std::snprintf(text, sizeof text, "%d/%d/%d %02d:%02d:%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return CutToBuffer(Widen(text));
}

std::u16string FillTwoPaths(std::u16string_view format, std::u16string_view first,
                            std::u16string_view second) {
  std::u16string out;
  int used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char16_t c = format[i];
    if (c != u'%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    const std::u16string_view rest = format.substr(i + 1);
    std::size_t length = 0;  // of the conversion after "%"
    if (rest.front() == u'%') {
      out.push_back(u'%');
      ++i;
      continue;
    }
    if (rest.front() == u's' || rest.front() == u'S') {
      length = 1;
    } else if (rest.substr(0, 2) == u"ls") {
      length = 2;
    }
    if (length == 0 || used == 2) {
      out.push_back(c);
      continue;
    }
    out += used == 0 ? first : second;
    ++used;
    i += length;
  }
  return out;
}

LogFiles::LogFiles(BusySection& busy, Clock& clock, const StringTable& strings, LogPaths paths)
    : busy_(busy), clock_(clock), strings_(strings), paths_(std::move(paths)) {}

void LogFiles::MoveFileLogged(std::u16string_view source, std::u16string_view destination) {
  platform::SetFileAttributesNormal(source);
  platform::SetFileAttributesNormal(destination);
  if (platform::MoveFileNoReplace(source, destination)) {
    return;
  }
  LogFileError(Message::kMoveFailed, source, destination);
}

bool LogFiles::ReplaceFileLogged(std::u16string_view source, std::u16string_view destination) {
  platform::SetFileAttributesNormal(source);
  platform::SetFileAttributesNormal(destination);
  if (platform::FileExists(source) && platform::MoveFileReplacing(source, destination)) {
    return true;
  }
  LogFileError(Message::kMoveFailed, source, destination);
  return false;
}

void LogFiles::CopyFileLogged(std::u16string_view source, std::u16string_view destination,
                              bool failIfExists) {
  (void)CopyLogged(source, destination, failIfExists);
}

bool LogFiles::CopyLogged(std::u16string_view source, std::u16string_view destination,
                          bool failIfExists) {
  platform::SetFileAttributesNormal(destination);
  if (platform::CopyFileTo(source, destination, failIfExists)) {
    return true;
  }
  LogFileError(Message::kCopyFailed, source, destination);
  return false;
}

void LogFiles::LogFileError(Message entry, std::u16string_view source,
                            std::u16string_view destination) {
  busy_.Run([&] { AppendErrorLine(entry, source, destination); });
}

void LogFiles::AppendErrorLine(Message entry, std::u16string_view source,
                               std::u16string_view destination) {
  const UniqueFile log = platform::OpenFile(paths_.errorLog, "ab");
  if (!log) {
    return;
  }
  std::u16string line = FormatTimeStamp(clock_.Now());
  line += CutToBuffer(FillTwoPaths(strings_.Entry(entry), source, destination));
  line += kLineEnd;
  (void)WriteUnits(log.get(), line);
}

bool LogFiles::CreateWithByteOrderMark(std::u16string_view path, bool keepExisting) {
  // "x": a log that exists but cannot be read is not emptied.
  const UniqueFile file = platform::OpenFile(path, keepExisting ? "wbx" : "wb");
  return file && WriteUnits(file.get(), kByteOrderMark);
}

bool LogFiles::GenerationsCanMove(int& blocked) const {
  for (int n = 1; n <= kGenerations; ++n) {
    const std::u16string path = paths_.UpdateLogGeneration(n);
    if (platform::FileExists(path) && !platform::IsRegularFile(path)) {
      blocked = n;
      return false;
    }
  }
  return true;
}

// Each generation moves by a rename, which needs no space and never leaves a
// half-copied file. A generation that does not exist yet is a gap, recorded as
// a failed copy as it always has been; one that exists but cannot move stops
// the move, so that nothing below it is overwritten.
bool LogFiles::MoveGenerationsUp() {
  for (int n = kGenerations; n >= 2; --n) {
    const std::u16string older = paths_.UpdateLogGeneration(n - 1);
    const std::u16string newer = paths_.UpdateLogGeneration(n);
    if (platform::MoveFileReplacing(older, newer)) {
      continue;
    }
    AppendErrorLine(Message::kCopyFailed, older, newer);
    if (platform::FileExists(older)) {
      return false;
    }
  }
  return true;
}

// A rotation either moves every generation up one place with the log as the
// new generation 001, or changes nothing but the error log. The log is first
// copied beside the generations under a spare name; only when that copy is
// whole (a full disk or an I/O error fails it) and every generation's place
// can take a file (a directory there cannot) do the generations move and the
// copy become generation 001. A failure, lasting or passing, keeps the log
// whole and growing and costs the next run one more copy, never another move:
// the generations cannot be shifted over and over again.
//
// The save and the move are each one busy section, so a stop request never
// leaves a generation half-moved or the log deleted but not re-created.
void LogFiles::RotateUpdateLog() {
  const std::u16string updateLog = paths_.UpdateLog();
  const std::u16string first = paths_.UpdateLogGeneration(1);
  if (!platform::FileExists(updateLog)) {
    // No log yet (a first run): nothing to save. The new log is made before
    // anything moves, so a log that cannot be made never moves the
    // generations at every run.
    bool created = false;
    busy_.Run([&] { created = CreateWithByteOrderMark(updateLog, true); });
    if (created) {
      busy_.Run([&] {
        (void)MoveGenerationsUp();
        AppendErrorLine(Message::kCopyFailed, updateLog, first);
      });
    }
    return;
  }

  const std::u16string spare = paths_.UpdateLogSpare();
  bool saved = false;
  busy_.Run([&] {
    int blocked = 0;
    if (!GenerationsCanMove(blocked)) {
      const std::u16string from =
          blocked == 1 ? updateLog : paths_.UpdateLogGeneration(blocked - 1);
      AppendErrorLine(Message::kCopyFailed, from, paths_.UpdateLogGeneration(blocked));
      return;
    }
    platform::SetFileAttributesNormal(spare);
    saved = platform::CopyFileTo(updateLog, spare, false);
    if (!saved) {
      AppendErrorLine(Message::kCopyFailed, updateLog, first);
    }
  });
  if (!saved) {
    return;
  }
  busy_.Run([&] {
    if (!MoveGenerationsUp() || !platform::MoveFileReplacing(spare, first)) {
      (void)platform::RemoveFile(spare);
      AppendErrorLine(Message::kCopyFailed, updateLog, first);
      return;
    }
    DeleteFileForced(updateLog);
    (void)CreateWithByteOrderMark(updateLog);
  });
}

void LogFiles::WriteUpdateLog(std::optional<std::u16string_view> text, bool rotate) {
  if (rotate) {
    const std::int32_t size = FileSizeOf(paths_.UpdateLog());
    if (size == -1 || size >= kUpdateLogRotateSize) {
      RotateUpdateLog();
    }
  }
  if (text) {
    pendingLine_ += *text;
    return;
  }
  const std::u16string updateLog = paths_.UpdateLog();
  busy_.Run([&] {
    if (!platform::OpenFile(updateLog, "rb")) {
      (void)CreateWithByteOrderMark(updateLog, true);
    }
    const UniqueFile log = platform::OpenFile(updateLog, "ab");
    if (log) {
      std::u16string line = FormatTimeStamp(clock_.Now());
      line += pendingLine_;
      line += kLineEnd;
      (void)WriteUnits(log.get(), line);
    }
  });
  pendingLine_.clear();
}

void LogFiles::PrepareErrorLog() {
  if (platform::OpenFile(paths_.errorLog, "rb")) {
    // Restarted only once its lines are safe in the previous generation.
    if (FileSizeOf(paths_.errorLog) > kErrorLogRotateSize &&
        CopyLogged(paths_.errorLog, paths_.previousErrorLog, false)) {
      (void)CreateWithByteOrderMark(paths_.errorLog);
    }
    return;
  }
  (void)CreateWithByteOrderMark(paths_.errorLog, true);
}

}  // namespace launcher
