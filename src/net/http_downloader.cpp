#include "net/http_downloader.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "net/system_proxies.h"
#include "net/url_split.h"
#include "platform/file_ops.h"
#include "platform/stop_requested.h"
#include "text/text.h"

namespace launcher {

namespace {

// A failure of the HTTP layer: connection, request, send or read. Carries
// libcurl's error number, which becomes `errorCode` with final state 5.
class TransportFailure : public std::runtime_error {
 public:
  explicit TransportFailure(CURLcode code, const std::string& reason = {})
      : std::runtime_error(reason.empty() ? curl_easy_strerror(code) : reason),
        code_(static_cast<std::int32_t>(code)) {}
  std::int32_t Code() const { return code_; }

 private:
  std::int32_t code_;
};

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UniqueList = std::unique_ptr<curl_slist, ListDeleter>;

constexpr std::string_view kAgentName = "LiveUpdate Application";
constexpr long kReceiveBufferBytes = 256 * 1024;

bool IsRedirect(std::int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What a download error means, for the log line of a request that has no
// message of its own for it.
std::string DownloadErrorReason(PATCH::Error_code code) {
  switch (code) {
    case PATCH::kBadUrl:
      return "the address cannot be split into server, port and path";
    case PATCH::kNoLocation:
      return "a redirect without a target";
    case PATCH::kPastSizeLimit:
      return "the answer does not fit the local file";
    case PATCH::kLocalFile:
      return "the local file cannot be written";
    case PATCH::kOther:
      break;
  }
  return "unexpected failure";
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of the first header line called `name` (any case) in a raw block.
std::optional<std::string_view> HeaderValue(std::string_view block, std::string_view name) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) {
      end = block.size();
    }
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (line.size() <= name.size() || line[name.size()] != ':') {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = Lower(line[i]) == Lower(name[i]);
    }
    if (!same) {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    return line;
  }
  return std::nullopt;
}

// First byte position of a Content-Range value "bytes A-B/C".
std::optional<std::uint64_t> ContentRangeStart(std::string_view value) {
  constexpr std::string_view kUnit = "bytes";
  if (value.substr(0, kUnit.size()) != kUnit) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  while (!value.empty() && value.front() == ' ') {
    value.remove_prefix(1);
  }
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (error != std::errc{} || end == value.data() || end == value.data() + value.size() ||
      *end != '-') {
    return std::nullopt;
  }
  return start;
}

// How long a download may go without a byte: the bounds' stall, when shorter
// than the options' receive time-out.
std::uint32_t StallMilliseconds(const DownloadBounds& bounds, const DownloadOptions& options) {
  return bounds.stallMilliseconds > 0
             ? std::min(bounds.stallMilliseconds, options.receiveTimeoutMilliseconds)
             : options.receiveTimeoutMilliseconds;
}

}  // namespace

DownloadError::DownloadError(PATCH::Error_code code)
    : std::runtime_error("download error " + std::to_string(static_cast<int>(code))), code_(code) {}

struct HttpDownloader::Session {
  // A handle of its own, or one lent by the download manager together with
  // the connection it keeps alive.
  std::unique_ptr<CURL, EasyDeleter> owned;
  CURL* easy = nullptr;
  UniqueList headers;
  CURLcode setupError = CURLE_OK;
  // The socket the supply gave for the connection being opened, if any.
  curl_socket_t suppliedSocket = CURL_SOCKET_BAD;
  // libcurl's own account of a failed exchange ("SSL certificate problem:
  // ...", "Could not resolve host: ..."), more telling than its code.
  char errorText[CURL_ERROR_SIZE] = {};

  // Why an exchange failed, in words: libcurl's account, and the system's
  // word for the error it met when libcurl does not say it already.
  std::string Reason(CURLcode code) const {
    std::string reason = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(code);
    long osError = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
      const std::string system = std::system_category().message(static_cast<int>(osError));
      if (reason.find(system) == std::string::npos) {
        reason += " (" + system + ")";
      }
    }
    return reason;
  }

  template <typename Value>
  void Set(CURLoption option, Value value) {
    if (setupError == CURLE_OK) {
      setupError = curl_easy_setopt(easy, option, value);
    }
  }
};

// Plain functions for libcurl; each hands the call to its downloader. Nothing
// may unwind through libcurl: a failure is kept in `failure_`, the exchange is
// ended, and Exchange rethrows it once curl_easy_perform has returned.
struct CurlCallbacks {
  static std::size_t Header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* d = static_cast<HttpDownloader*>(self);
    try {
      return d->OnHeaderLine(data, size * count);
    } catch (...) {
      d->failure_ = std::current_exception();
      return 0;
    }
  }
  static std::size_t Body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* d = static_cast<HttpDownloader*>(self);
    try {
      return d->OnBodyData(data, size * count);
    } catch (...) {
      d->failure_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  static int Progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
    auto* d = static_cast<HttpDownloader*>(self);
    try {
      return d->OnProgress(downloaded);
    } catch (...) {
      d->failure_ = std::current_exception();
      return 1;
    }
  }
  // A new connection: a socket the supply has ready for that address, else a
  // new one. Nothing here may fail by exception.
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    auto* d = static_cast<HttpDownloader*>(self);
    HttpDownloader::Session& s = *d->session_;
    s.suppliedSocket = CURL_SOCKET_BAD;
    if (purpose == CURLSOCKTYPE_IPCXN && address->socktype == SOCK_STREAM) {
      if (const auto peer = platform::SocketAddress::From(&address->addr, address->addrlen)) {
        try {
          s.suppliedSocket = d->options_.sockets->Take(*peer);
        } catch (...) {
          s.suppliedSocket = CURL_SOCKET_BAD;
        }
        if (s.suppliedSocket != CURL_SOCKET_BAD) {
          return s.suppliedSocket;
        }
      }
    }
    platform::UniqueSocket socket =
        platform::OpenSocket(address->family, address->socktype, address->protocol);
    return socket.Valid() ? socket.Release() : CURL_SOCKET_BAD;
  }
  // A supplied socket is connected already: libcurl skips its connect.
  static int SocketOptions(void* self, curl_socket_t socket, curlsocktype) {
    const auto* d = static_cast<const HttpDownloader*>(self);
    return socket == d->session_->suppliedSocket ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
  }
  static int Prereq(void* self, char*, char*, int, int) {
    auto* d = static_cast<HttpDownloader*>(self);
    try {
      d->OnConnected();
      return CURL_PREREQFUNC_OK;
    } catch (...) {
      d->failure_ = std::current_exception();
      return CURL_PREREQFUNC_ABORT;
    }
  }
};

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
      session_(std::make_unique<Session>()) {
  OpenSession(easy);
}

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
      session_(std::make_unique<Session>()) {
  OpenSession(easy);
}

void HttpDownloader::OpenSession(void* easy) {
  Session& s = *session_;
  if (easy != nullptr) {
    // Every option of the last download goes; its connection stays.
    s.easy = static_cast<CURL*>(easy);
    curl_easy_reset(s.easy);
  } else {
    s.owned.reset(curl_easy_init());
    s.easy = s.owned.get();
  }
  if (s.easy == nullptr) {
    s.setupError = CURLE_FAILED_INIT;
    return;
  }
  s.Set(CURLOPT_USERAGENT, kAgentName.data());
  s.Set(CURLOPT_NOSIGNAL, 1L);
  s.Set(CURLOPT_ERRORBUFFER, s.errorText);
  s.Set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeoutMilliseconds));
  // HTTP/1.1, so the connection outlives the request; HTTP/2 where a TLS
  // server offers it.
  s.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  s.Set(CURLOPT_FOLLOWLOCATION, 0L);
  // Large deliveries let whole runs of reads reach the disk in one write.
  s.Set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  s.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  s.Set(CURLOPT_HEADERFUNCTION, &CurlCallbacks::Header);
  s.Set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  s.Set(CURLOPT_WRITEFUNCTION, &CurlCallbacks::Body);
  s.Set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  s.Set(CURLOPT_NOPROGRESS, 0L);
  s.Set(CURLOPT_XFERINFOFUNCTION, &CurlCallbacks::Progress);
  s.Set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  s.Set(CURLOPT_PREREQFUNCTION, &CurlCallbacks::Prereq);
  s.Set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  if (options_.sockets != nullptr) {
    s.Set(CURLOPT_OPENSOCKETFUNCTION, &CurlCallbacks::OpenSocket);
    s.Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    s.Set(CURLOPT_SOCKOPTFUNCTION, &CurlCallbacks::SocketOptions);
    s.Set(CURLOPT_SOCKOPTDATA, static_cast<void*>(this));
  }
}

HttpDownloader::~HttpDownloader() = default;

void HttpDownloader::Notify(std::int32_t notice) {
  if (callback_) {
    callback_(notice, DownloadResult::Running(position_, contentLength_));
  }
}

DownloadResult HttpDownloader::Run() {
  DownloadResult result;
  try {
    if (session_->setupError != CURLE_OK) {
      throw TransportFailure(session_->setupError);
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
  failure_ = nullptr;
  timedOut_ = false;
  lastDownloaded_ = 0;
  pending_.clear();

  // Every answer comes from the server: "no-cache" tells proxies and caches
  // on the way. A resume asks for the rest of the file from `position_`.
  UniqueList headers;
  std::string range;
  if (range_) {
    range = "Range: bytes=" + std::to_string(range_->first) + "-" + std::to_string(range_->last);
  } else if (position_ > 0) {
    // The form of the standard's grammar: servers that meet blanks in it
    // (Apache, busybox) ignore the whole header and send the whole file.
    range = "Range: bytes=" + std::to_string(position_) + "-";
  }
  for (const char* line : {"Accept: */*", "User-Agent: Mozilla/4.0", "Cache-Control: no-cache",
                           "Pragma: no-cache", range.empty() ? nullptr : range.c_str()}) {
    if (line == nullptr) {
      continue;
    }
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown == nullptr) {
      throw TransportFailure(CURLE_OUT_OF_MEMORY);
    }
    static_cast<void>(headers.release());
    headers.reset(grown);
  }
  Session& s = *session_;
  s.Set(CURLOPT_URL, split->url.c_str());
  if (options_.proxies != nullptr) {
    if (const auto proxy = options_.proxies->ProxyFor(split->url)) {
      s.Set(CURLOPT_PROXY, proxy->c_str());
    }
  }
  s.Set(CURLOPT_HTTPHEADER, headers.get());
  if (s.setupError != CURLE_OK) {
    throw TransportFailure(s.setupError);
  }
  s.headers = std::move(headers);

  lastByteTick_ = clock_.TickCount();
  s.errorText[0] = '\0';
  const CURLcode result = curl_easy_perform(s.easy);
  if (failure_) {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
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
    throw TransportFailure(result, s.Reason(result));
  }
  if (answer_ == Answer::kNone) {
    throw TransportFailure(CURLE_GOT_NOTHING, s.Reason(CURLE_GOT_NOTHING));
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
  curl_off_t announced = -1;
  if (curl_easy_getinfo(session_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
      CURLE_OK) {
    announced = -1;
  }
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
  curl_off_t announced = -1;
  if (curl_easy_getinfo(session_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
      CURLE_OK) {
    announced = -1;
  }
  draining_ = announced >= 0 && announced <= kMaxDrainedBody;
  drained_ = 0;
}

void HttpDownloader::PrepareLocalFile() {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(session_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) !=
      CURLE_OK) {
    announced = -1;
  }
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
  long status = 0;
  if (curl_easy_getinfo(session_->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    status = 0;
  }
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
