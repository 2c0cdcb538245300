#include "update/transfer_callbacks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/file_ops.h"
#include "platform/unique_fd.h"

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
  const std::string temporary = target + ".new";
  {
    const UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.Valid()) {
      return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::write(out.Get(), bytes.data() + done, bytes.size() - done);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put <= 0) {
        ::unlink(temporary.c_str());
        return false;
      }
      done += static_cast<std::size_t>(put);
    }
  }
  // The new line takes the old one's place whole or not at all. Exchanging the
  // two names does that as a rename over the old file would, but without the
  // immediate write-back that ext4 starts for a file renamed over another
  // (milliseconds each time, and this runs at every progress notice); the old
  // line, now under the temporary name, is removed after. A file system
  // without the exchange, or no old file yet, gets the plain rename. The line
  // is not flushed: after a power cut the file can be found empty, which reads
  // as no state, and the next run starts the update's list again.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temporary.c_str());
    return true;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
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
