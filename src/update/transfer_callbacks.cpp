#include "update/transfer_callbacks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/file_ops.h"
#include "platform/unique_fd.h"
#include "support/file_utils.h"

namespace launcher {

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

int DownloadErrorEntry(std::int32_t errorCode) {
  return errorCode >= 1 && errorCode <= 7 ? errorCode + 2 : 10;
}

std::string UpdateStateLine(std::int32_t targetVersion, std::int32_t entriesFinished,
                            std::int32_t resumeOffset, std::int32_t fileSize) {
  const std::string line = std::to_string(targetVersion) + ' ' + std::to_string(entriesFinished) +
                           ' ' + std::to_string(resumeOffset) + ' ' + std::to_string(fileSize) +
                           "\r\n";
  // A text-mode stream of the reference platform writes every LF as CR LF.
  std::string bytes;
  bytes.reserve(line.size() + 1);
  for (const char c : line) {
    if (c == '\n') {
      bytes.push_back('\r');
    }
    bytes.push_back(c);
  }
  return bytes;
}

bool RewriteUpdateState(std::u16string_view path, std::string_view bytes) {
  const std::string target = platform::NativePath(path);
  const std::string spare = target + ".new";
  // The new line is written whole into the spare file beside the state file,
  // then the two names are exchanged, so the state file always holds one whole
  // line. The spare is written over in place (never created afresh nor
  // truncated to nothing): this runs at every progress notice, and on ext4 a
  // rename over a file, a truncation to zero or a new inode each cost
  // milliseconds. A file system without the exchange, or no state file yet,
  // gets a plain rename. The line is not flushed: after a power cut either
  // name may hold an earlier whole line, which only resumes a transfer from
  // an earlier offset.
  {
    const UniqueFd out(::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.Valid()) {
      return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put =
          ::pwrite(out.Get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        ::unlink(spare.c_str());
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
    if (::ftruncate(out.Get(), static_cast<off_t>(bytes.size())) != 0) {
      ::unlink(spare.c_str());
      return false;
    }
  }
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return true;  // the spare now holds the previous line, ready for the next rewrite
  }
  if (::rename(spare.c_str(), target.c_str()) != 0) {
    ::unlink(spare.c_str());
    return false;
  }
  return true;
}

void DeleteUpdateState(std::u16string_view path) {
  DeleteFileForced(path);
  DeleteFileForced(std::u16string(path) + u".new");
}

TransferCallbacks::TransferCallbacks(EngineState& state, StatusDisplay& display, LogFiles& logs,
                                     const StringTable& strings, std::u16string updateStatePath)
    : state_(state),
      display_(display),
      logs_(logs),
      strings_(strings),
      updateStatePath_(std::move(updateStatePath)) {}

std::int32_t TransferCallbacks::OnFullCheckTransfer(std::int32_t notice,
                                                    const HttpDownloader& downloader) {
  return Handle(notice, downloader, false);
}

std::int32_t TransferCallbacks::OnUpdateTransfer(std::int32_t notice,
                                                 const HttpDownloader& downloader) {
  return Handle(notice, downloader, true);
}

DownloadCallback TransferCallbacks::FullCheckCallback() {
  return [this](std::int32_t notice, const HttpDownloader& downloader) {
    return OnFullCheckTransfer(notice, downloader);
  };
}

DownloadCallback TransferCallbacks::UpdateCallback() {
  return [this](std::int32_t notice, const HttpDownloader& downloader) {
    return OnUpdateTransfer(notice, downloader);
  };
}

std::int32_t TransferCallbacks::Handle(std::int32_t notice, const HttpDownloader& downloader,
                                       bool writeState) {
  switch (notice) {
    case kNoticeStarted:
      state_.fileSize = downloader.contentLength;
      display_.SetLowerProgress(0);
      break;
    case kNoticeProgress:
      state_.resumeOffset = downloader.position;
      if (writeState) {
        const std::string bytes = UpdateStateLine(state_.serverVersion, state_.entriesFinished,
                                                  state_.resumeOffset, state_.fileSize);
        // A file that cannot be written is skipped without a message.
        display_.Busy().Run(
            [&] { static_cast<void>(RewriteUpdateState(updateStatePath_, bytes)); });
      }
      display_.SetLowerProgress(TransferPercent(state_.resumeOffset, state_.fileSize));
      break;
    case kNoticeEnded:
      display_.SetLowerProgress(100);
      state_.transferComplete = true;
      break;
    case kNoticeFailed:
      state_.transferComplete = false;
      logs_.WriteUpdateLog(strings_.Entry(DownloadErrorEntry(downloader.errorCode)));
      logs_.WriteUpdateLog(std::nullopt);
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace launcher
