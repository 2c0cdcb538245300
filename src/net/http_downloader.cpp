// The request exchange of one download: the request, the answer's status and
// headers, a followed redirect, and how the download ends.
#include "net/http_downloader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net/curl_session.h"
#include "net/http_headers.h"
#include "net/multiplexer.h"
#include "net/url_split.h"
#include "platform/file_ops.h"
#include "platform/stop_requested.h"
#include "text/text.h"

namespace launcher {

namespace {

// How long a download may go without a byte: the bounds' stall, when shorter
// than the options' receive time-out.
std::uint32_t StallMilliseconds(const DownloadBounds& bounds, const DownloadOptions& options) {
  return bounds.stallMilliseconds > 0
             ? std::min(bounds.stallMilliseconds, options.receiveTimeoutMilliseconds)
             : options.receiveTimeoutMilliseconds;
}

}  // namespace

HttpDownloader::HttpDownloader(std::u16string_view url, std::u16string_view localPath,
                               DownloadCallback callback, std::int32_t resumeOffset, Clock& clock,
                               const DownloadOptions& options, void* easy,
                               const std::atomic<bool>* cancel, std::atomic<bool>* connected,
                               DownloadBounds bounds)
    : position_(resumeOffset),
      url_(url),
      localPath_(localPath),
      callback_(std::move(callback)),
      clock_(clock),
      options_(options),
      cancel_(cancel),
      connected_(connected),
      bounds_(bounds),
      stallMilliseconds_(StallMilliseconds(bounds, options)),
      session_(std::make_unique<CurlSession>(easy, options_, static_cast<SessionEvents&>(*this))) {}

HttpDownloader::HttpDownloader(std::u16string_view url, ByteRange range, BodySink& sink,
                               Clock& clock, const DownloadOptions& options, void* easy,
                               const std::atomic<bool>* cancel, DownloadBounds bounds)
    : url_(url),
      range_(range),
      sink_(&sink),
      clock_(clock),
      options_(options),
      cancel_(cancel),
      bounds_(bounds),
      stallMilliseconds_(StallMilliseconds(bounds, options)),
      session_(std::make_unique<CurlSession>(easy, options_, static_cast<SessionEvents&>(*this))) {}

HttpDownloader::~HttpDownloader() = default;

const KeptConnection& HttpDownloader::Kept() const {
  return session_->Kept();
}

void HttpDownloader::Notify(std::int32_t notice) {
  if (callback_) {
    callback_(notice, DownloadResult::Running(position_, contentLength_));
  }
}

DownloadResult HttpDownloader::Run() {
  DownloadResult result;
  try {
    if (session_->SetupError() != CURLE_OK) {
      throw TransportFailure(session_->SetupError());
    }
    // A local file that is a link is no partial file of ours: it is
    // replaced by a fresh download, never continued through.
    if (position_ < 0 || (position_ > 0 && platform::IsLink(localPath_))) {
      position_ = 0;
    }
    std::int32_t status = Exchange(url_, true);
    if (answer_ == Answer::kRedirect) {
      const std::u16string target = FindLocation();
      status = Exchange(target, false);
    }
    result = answer_ == Answer::kRefused
                 ? DownloadResult::Refused(status, position_, contentLength_)
                 : DownloadResult::Complete(position_, contentLength_);
  } catch (const StopRequested&) {
    throw;
  } catch (const DownloadError& error) {
    result = DownloadResult::Failed(
        error.Code(), position_, contentLength_,
        error.Code() == PATCH::kLocalFile ? fileError_ : platform::FileError::kNone,
        DownloadErrorReason(error.Code()));
  } catch (const TransportFailure& failure) {
    result = DownloadResult::TransportFailure(failure.Code(), failure.what(), position_,
                                              contentLength_, stalled_);
  } catch (const std::exception& failure) {
    // Anything else (no memory, a failing library call) is the download's
    // own unexpected failure, reported as such through the final notice.
    result =
        DownloadResult::Failed(PATCH::kOther, position_, contentLength_, platform::FileError::kNone,
                               DownloadErrorReason(PATCH::kOther) + ": " + failure.what());
  } catch (...) {
    result = DownloadResult::Failed(PATCH::kOther, position_, contentLength_,
                                    platform::FileError::kNone, DownloadErrorReason(PATCH::kOther));
  }
  file_.Close();
  if (callback_) {
    callback_(result.EndedWithoutDownloadError() ? kNoticeEnded : kNoticeFailed, result);
  }
  return result;
}

std::int32_t HttpDownloader::Exchange(std::u16string_view target, bool redirectAllowed) {
  const std::optional<SplitUrl> split = SplitRequestUrl(target);
  if (!split) {
    throw DownloadError(PATCH::kBadUrl);
  }
  rawHeaders_.clear();
  answer_ = Answer::kNone;
  draining_ = false;
  redirectAllowed_ = redirectAllowed;
  status_ = 0;
  timedOut_ = false;
  lastDownloaded_ = 0;
  pending_.clear();

  // Every answer comes from the server: "no-cache" tells proxies and caches
  // on the way. A resume asks for the rest of the file from `position_`.
  std::string range;
  if (range_) {
    range = "Range: bytes=" + std::to_string(range_->first) + "-" + std::to_string(range_->last);
  } else if (position_ > 0) {
    // The form of the standard's grammar: servers that meet blanks in it
    // (Apache, busybox) ignore the whole header and send the whole file.
    range = "Range: bytes=" + std::to_string(position_) + "-";
  }
  std::vector<const char*> lines{"Accept: */*", "User-Agent: Mozilla/4.0",
                                 "Cache-Control: no-cache", "Pragma: no-cache"};
  if (!range.empty()) {
    lines.push_back(range.c_str());
  }
  lastByteTick_ = clock_.TickCount();
  const CURLcode result = session_->Perform(split->url, lines);
  switch (answer_) {
    case Answer::kRedirect:
    case Answer::kRefused:
      // Its body (read away when short, so the connection stays usable) is
      // not the file.
      return status_;
    case Answer::kAccepted:
    case Answer::kNone:
      break;
  }
  if (timedOut_) {
    stalled_ = true;
    throw TransportFailure(CURLE_OPERATION_TIMEDOUT,
                           "no data for " + std::to_string(stallMilliseconds_) + " ms (" +
                               curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + ")");
  }
  if (result != CURLE_OK) {
    throw TransportFailure(result, session_->Reason(result));
  }
  if (answer_ == Answer::kNone) {
    throw TransportFailure(CURLE_GOT_NOTHING, session_->Reason(CURLE_GOT_NOTHING));
  }
  FinishBody();
  return status_;
}

std::u16string HttpDownloader::FindLocation() const {
  // Header names are compared without regard to case: HTTP/2 sends them all
  // in lower case.
  const auto location = HeaderValue(rawHeaders_, "Location");
  if (!location || location->empty()) {
    throw DownloadError(PATCH::kNoLocation);
  }
  return Utf8ToUtf16(*location);
}

void HttpDownloader::AcceptAnswer(std::int32_t status) {
  status_ = status;
  if (IsRedirect(status) && redirectAllowed_) {
    answer_ = Answer::kRedirect;
    DrainShortBody();
    return;
  }
  if (static_cast<std::uint32_t>(status) > 206 || (range_ && status != 206)) {
    // (A range download takes nothing but its range: a server that ignores
    // the range would send the whole file.)
    answer_ = Answer::kRefused;
    DrainShortBody();
    return;
  }
  if (range_) {
    AcceptRange();
    return;
  }
  if (status == 206) {
    // The body must continue the local file exactly where it stands.
    const auto value = HeaderValue(rawHeaders_, "Content-Range");
    const auto start = value ? ContentRangeStart(*value) : std::nullopt;
    if (!start || *start != static_cast<std::uint64_t>(position_)) {
      // The body would not continue the local file where it stands; resuming
      // from the same offset again would get the same answer, so the next
      // attempt starts from the beginning.
      position_ = 0;
      throw DownloadError(PATCH::kPastSizeLimit);
    }
  } else if (position_ > 0) {
    // The server (or a proxy) ignored the range and sends the whole file:
    // start the local file again from its first byte.
    position_ = 0;
  }
  if (position_ == 0) {
    PrepareLocalFile();
  }
  OpenForTransfer();
  answer_ = Answer::kAccepted;
}

void HttpDownloader::AcceptRange() {
  // Exactly the range asked for, no more and no less.
  const auto value = HeaderValue(rawHeaders_, "Content-Range");
  const auto start = value ? ContentRangeStart(*value) : std::nullopt;
  const curl_off_t announced = session_->AnnouncedLength();
  const std::uint64_t length = range_->Length();
  if (!start || *start != range_->first ||
      (announced >= 0 && static_cast<std::uint64_t>(announced) != length) ||
      length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw DownloadError(PATCH::kPastSizeLimit);
  }
  position_ = 0;
  contentLength_ = static_cast<std::int32_t>(length);
  limit_ = static_cast<std::uint32_t>(length);
  sinceNotice_ = 0;
  answer_ = Answer::kAccepted;
}

void HttpDownloader::DrainShortBody() {
  // A short body is read and dropped, so that the kept-alive connection can
  // carry the next request; a long or unannounced one ends the exchange (and
  // the connection) at once.
  const curl_off_t announced = session_->AnnouncedLength();
  draining_ = announced >= 0 && announced <= kMaxDrainedBody;
  drained_ = 0;
}

std::size_t HttpDownloader::OnHeaderLine(const char* data, std::size_t size) {
  lastByteTick_ = clock_.TickCount();
  if (answer_ != Answer::kNone) {
    return size;  // trailers of a chunked body
  }
  rawHeaders_.append(data, size);
  const std::string_view line(data, size);
  if (line != "\r\n" && line != "\n") {
    return size;
  }
  const long status = session_->ResponseCode();
  if (status >= 100 && status < 200) {
    rawHeaders_.clear();  // an interim answer; the real one follows
    return size;
  }
  AcceptAnswer(static_cast<std::int32_t>(status));
  return answer_ == Answer::kAccepted || draining_ ? size : 0;
}

void HttpDownloader::EndIfCancelled() const {
  // Not a byte more once the caller gave the download up (a notice may have
  // been what made it do so).
  if (cancel_ != nullptr && cancel_->load()) {
    throw TransportFailure(CURLE_ABORTED_BY_CALLBACK);
  }
}

std::size_t HttpDownloader::OnBodyData(const char* data, std::size_t size) {
  if (answer_ == Answer::kAccepted) {
    EndIfCancelled();
  }
  if (answer_ != Answer::kAccepted) {
    drained_ += size;
    return draining_ && drained_ <= kMaxDrainedBody ? size : CURL_WRITEFUNC_ERROR;
  }
  TakeBody(data, size);
  return size;
}

int HttpDownloader::OnProgress(std::int64_t downloaded) {
  if (cancel_ != nullptr && cancel_->load()) {
    return 1;  // the caller gave the download up
  }
  const std::uint32_t now = clock_.TickCount();
  if (downloaded != lastDownloaded_) {
    lastDownloaded_ = downloaded;
    lastByteTick_ = now;
    return 0;
  }
  if (TicksBetween(lastByteTick_, now) >= stallMilliseconds_) {
    timedOut_ = true;
    return 1;
  }
  return 0;
}

void HttpDownloader::OnConnected() {
  lastByteTick_ = clock_.TickCount();
  if (connected_ != nullptr) {
    connected_->store(true);
  }
}

}  // namespace launcher
