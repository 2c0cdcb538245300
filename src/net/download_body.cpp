// Where a download's body goes: its local file (made and pre-sized, or
// continued) or a range's sink, read by read within the size limit.
#include <algorithm>
#include <limits>
#include <string>

#include "net/curl_session.h"
#include "net/http_downloader.h"
#include "platform/file_ops.h"

namespace launcher {

void HttpDownloader::PrepareLocalFile() {
  const curl_off_t announced = session_->AnnouncedLength();
  // The offsets are 32-bit: a longer file is refused rather than wrapped.
  if (announced > std::numeric_limits<std::int32_t>::max() ||
      (bounds_.maxLength > 0 && announced > static_cast<curl_off_t>(bounds_.maxLength))) {
    throw DownloadError(PATCH::kPastSizeLimit);
  }
  contentLength_ = announced > 0 ? static_cast<std::int32_t>(announced) : 0;

  platform::SetFileAttributesNormal(localPath_);
  platform::File created = platform::File::CreateTruncated(localPath_);
  if (!created.IsOpen()) {
    FailLocalFile();
  }
  if (contentLength_ > 0) {
    const char zero = 0;
    // A file that cannot take its announced length (disk full) fails here,
    // before any notice speaks of it.
    if (created.WriteAt(static_cast<std::uint64_t>(contentLength_) - 1, &zero, 1) != 1) {
      FailLocalFile();
    }
  }
  Notify(kNoticeStarted);
  EndIfCancelled();
}

void HttpDownloader::FailLocalFile() {
  fileError_ = platform::LastFileError();
  file_.Close();
  throw DownloadError(PATCH::kLocalFile);
}

void HttpDownloader::OpenForTransfer() {
  file_ = platform::File::OpenForUpdate(localPath_);
  const auto size = file_.Size();
  if (!size) {
    // A resume whose local file is gone has no data to continue: they end at
    // byte 0, so that the next attempt starts afresh instead of failing the
    // same way again.
    position_ = 0;
    FailLocalFile();
  }
  // The limit never lets `position_` leave the 32-bit range.
  constexpr auto kMaxLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  const std::uint64_t length = *size;
  if (length < static_cast<std::uint64_t>(position_)) {
    // Shorter than the offset it is to continue from: not the file that
    // transfer left (every download pre-sizes its file to the whole length).
    position_ = 0;
    file_.Close();
    throw DownloadError(PATCH::kLocalFile);
  }
  limit_ =
      static_cast<std::uint32_t>(length == 0 ? options_.unsizedLimit : std::min(length, kMaxLimit));
  if (limit_ > kMaxLimit) {
    limit_ = static_cast<std::uint32_t>(kMaxLimit);
  }
  if (bounds_.maxLength > 0) {
    limit_ = std::min(limit_, bounds_.maxLength);
  }
  sinceNotice_ = 0;
}

void HttpDownloader::TakeBody(const char* data, std::size_t size) {
  // The body is taken in whole reads of kReadSize (only the last may be
  // shorter); each read is checked against the limit and counted for the
  // progress pacing. Consecutive reads of one delivery reach the disk in one
  // write, always before a notice speaks of them.
  if (!pending_.empty()) {
    const std::size_t take = std::min(kReadSize - pending_.size(), size);
    pending_.append(data, take);
    data += take;
    size -= take;
    if (pending_.size() < kReadSize) {
      return;
    }
    TakeRead(pending_.data(), pending_.size());
    pending_.clear();
  }
  const char* run = data;
  std::size_t runLength = 0;
  while (size >= kReadSize) {
    if (static_cast<std::uint64_t>(static_cast<std::uint32_t>(position_)) + runLength + kReadSize >
        limit_) {
      WriteRun(run, runLength);
      file_.Close();
      throw DownloadError(PATCH::kPastSizeLimit);
    }
    runLength += kReadSize;
    data += kReadSize;
    size -= kReadSize;
    sinceNotice_ += static_cast<std::int32_t>(kReadSize);
    if (sinceNotice_ > kProgressStep && callback_) {
      WriteRun(run, runLength);
      run = data;
      runLength = 0;
      Notify(kNoticeProgress);
      sinceNotice_ = 0;
      EndIfCancelled();
    }
  }
  WriteRun(run, runLength);
  pending_.assign(data, size);
}

void HttpDownloader::TakeRead(const char* data, std::size_t size) {
  if (static_cast<std::uint64_t>(static_cast<std::uint32_t>(position_)) + size > limit_) {
    file_.Close();
    throw DownloadError(PATCH::kPastSizeLimit);
  }
  WriteRun(data, size);
  sinceNotice_ += static_cast<std::int32_t>(size);
  if (sinceNotice_ > kProgressStep && callback_) {
    Notify(kNoticeProgress);
    sinceNotice_ = 0;
    EndIfCancelled();
  }
}

void HttpDownloader::WriteRun(const char* data, std::size_t size) {
  if (sink_ != nullptr) {
    if (size > 0 && !sink_->Take(data, size)) {
      fileError_ = sink_->fileError;
      throw DownloadError(PATCH::kLocalFile);
    }
    position_ += static_cast<std::int32_t>(size);
    return;
  }
  const std::size_t written = file_.WriteAt(static_cast<std::uint32_t>(position_), data, size);
  // `position_` counts what is on disk, also after a full disk or an I/O error.
  position_ += static_cast<std::int32_t>(written);
  if (written < size) {
    FailLocalFile();
  }
}

void HttpDownloader::FinishBody() {
  if (!pending_.empty()) {
    TakeRead(pending_.data(), pending_.size());
    pending_.clear();
  }
  file_.Close();
  if (range_ && position_ != contentLength_) {
    // A body that ended before its range did (one sent without a length).
    throw TransportFailure(CURLE_PARTIAL_FILE, "the range ended after " +
                                                   std::to_string(position_) + " of " +
                                                   std::to_string(contentLength_) + " bytes");
  }
}

}  // namespace launcher
