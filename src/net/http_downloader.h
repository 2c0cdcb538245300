// One download: its options, bounds, notices and the downloader that runs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/download_error.h"
#include "net/download_result.h"
#include "net/session_events.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/tcp_connect.h"

namespace launcher {

class CurlSession;
class Multiplexer;
class SystemProxies;
struct KeptConnection;

// Notice numbers, the first argument of a download callback.
enum DownloadNotice : std::int32_t {
  kNoticeStarted = 1,   // fresh download: local file created and pre-sized; read ContentLength()
  kNoticeProgress = 2,  // more than 8192 bytes written since the last one; read Position()
  kNoticeEnded = 3,     // final state 3 or 5: the result Run returns
  kNoticeFailed = 4,    // final state 4: the result Run returns; read ErrorCode()
};

// Receives the notices of one download on the downloading thread, each with
// how the download stands at that moment. The value returned is ignored: a
// callback cannot stop a download. A StopRequested thrown from the callback
// ends the download at once, without its final notice, and leaves
// StartDownload to the caller.
using DownloadCallback =
    std::function<std::int32_t(std::int32_t notice, const DownloadResult& download)>;

// A part of a remote file, bytes `first` to `last` (both included), asked for
// with one range request.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  std::uint64_t Length() const { return last - first + 1; }
};

// Where the body of a range download goes instead of a local file: the bytes
// are handed on in order as they arrive.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next `size` bytes of the range. False when they cannot be taken
  // (a local file that cannot be written): the download then ends with error
  // code 4 and the sink's `fileError`.
  virtual bool Take(const char* data, std::size_t size) = 0;
  platform::FileError fileError = platform::FileError::kNone;
};

// Hands sockets that are already connected to the downloads that need a new
// connection (see ConnectionsAhead).
class SocketSupply {
 public:
  virtual ~SocketSupply() = default;
  // A socket connected to `address`, which the caller then owns and closes;
  // platform::kNoSocket when there is none to give.
  virtual platform::NativeSocket Take(const platform::SocketAddress& address) = 0;
};

// Fixed values of every download. The defaults are the launcher's; tests
// shorten the time-outs and the limit to reach those paths quickly.
struct DownloadOptions {
  std::uint32_t connectTimeoutMilliseconds = 60000;
  // A download ends with a transport failure when no byte has arrived for this
  // long (CURLE_OPERATION_TIMEDOUT), measured on the injected clock; a clock
  // that does not move (a FakeClock nobody advances) never ends a download.
  std::uint32_t receiveTimeoutMilliseconds = 90000;
  // Size limit of a local file that has no length when its body begins
  // (a fresh download without Content-Length).
  std::uint32_t unsizedLimit = 1073741824;
  // Where a new connection comes from when one is ready for its address;
  // none: every connection is made when a download needs it.
  SocketSupply* sockets = nullptr;
  // The proxies of the system's settings; none: libcurl's own rules (the
  // environment) alone.
  SystemProxies* proxies = nullptr;
  // Where HTTPS exchanges run to share connections (streams of one HTTP/2
  // connection); none: each download runs on its own thread and connection.
  Multiplexer* multiplexer = nullptr;
};

// Bounds of one download beyond the manager's options, for a transfer that can
// be given up at little cost (one fetched ahead of need, a delta).
struct DownloadBounds {
  // No byte for this long (on the injected clock) ends the download as a
  // transport failure, when shorter than the options' receive time-out;
  // 0: the options' time-out alone.
  std::uint32_t stallMilliseconds = 0;
  // A body longer than this is refused with PATCH::kPastSizeLimit: at once
  // when its length is announced, before the local file is made; else once
  // the bytes received pass it. 0: no bound but the options' own.
  std::uint32_t maxLength = 0;
};

// One download, from opening its session to its final notice. Created and run
// by DownloadManager::StartDownload; lives for exactly that one call.
class HttpDownloader final : private SessionEvents {
 public:
  // Reads of the body are at most this long; each one is a step of the size
  // limit check and of the progress pacing.
  static constexpr std::size_t kReadSize = 4096;
  // Notice 2 comes once more than this many bytes were written since the last.
  static constexpr std::int32_t kProgressStep = 8192;

  // Opens the session: a libcurl easy handle with the agent name, the
  // environment's proxy rules and the time-outs. `easy`, when given, is a
  // handle lent for this download whose kept-alive connection is reused;
  // otherwise the downloader makes one of its own. Once `cancel` turns true
  // the download ends as a transport failure, at the latest before the next
  // bytes of its body are written (so a notice may end it). `connected`,
  // when given, turns true once the connection to the server is up (TLS
  // included), before the request goes out. A resume into a local file that
  // is a symbolic link starts afresh (the link is replaced, never written
  // through).
  HttpDownloader(std::u16string_view url, std::u16string_view localPath, DownloadCallback callback,
                 std::int32_t resumeOffset, Clock& clock, const DownloadOptions& options,
                 void* easy = nullptr, const std::atomic<bool>* cancel = nullptr,
                 std::atomic<bool>* connected = nullptr, DownloadBounds bounds = {});
  // A range download: the bytes of `range` (at most 2 GiB - 1 of them) go to
  // `sink`; no local file, no notices. Only a 206 answer for exactly that
  // range is taken; any other answer (a 200 from a server that ignores
  // ranges included) is refused with its status. `bounds` may shorten the
  // wait for data (the range's own length bounds its body).
  HttpDownloader(std::u16string_view url, ByteRange range, BodySink& sink, Clock& clock,
                 const DownloadOptions& options, void* easy = nullptr,
                 const std::atomic<bool>* cancel = nullptr, DownloadBounds bounds = {});
  ~HttpDownloader();
  HttpDownloader(const HttpDownloader&) = delete;
  HttpDownloader& operator=(const HttpDownloader&) = delete;

  // Runs the download to its end on the calling thread and delivers exactly
  // one of notices 3 and 4 (when a callback is set) with the result it
  // returns. No failure escapes, except StopRequested from a callback, which
  // passes through untouched.
  [[nodiscard]] DownloadResult Run();

  // As the caller gave it; a redirect target does not replace it.
  const std::u16string& Url() const { return url_; }
  // The connection the last exchange leaves open for the next.
  const KeptConnection& Kept() const;

 private:
  enum class Answer { kNone, kAccepted, kRedirect, kRefused };

  // Requests `target` and returns its status code. Accepted answers (0..206)
  // have their body transferred during the exchange.
  std::int32_t Exchange(std::u16string_view target, bool redirectAllowed);
  std::u16string FindLocation() const;
  void AcceptAnswer(std::int32_t status);
  // Checks a range download's 206 answer and readies its body.
  void AcceptRange();
  void DrainShortBody();
  void PrepareLocalFile();
  void OpenForTransfer();
  void TakeBody(const char* data, std::size_t size);
  void TakeRead(const char* data, std::size_t size);
  void WriteRun(const char* data, std::size_t size);
  void FinishBody();
  // Ends the download with error code 4, noting why the file failed.
  [[noreturn]] void FailLocalFile();
  // Ends the download as a transport failure once `cancel` is set.
  void EndIfCancelled() const;

  // Notice 1 or 2, with how the download stands.
  void Notify(std::int32_t notice);

  // What the session reports while the exchange runs.
  std::size_t OnHeaderLine(const char* data, std::size_t size) override;
  std::size_t OnBodyData(const char* data, std::size_t size) override;
  int OnProgress(std::int64_t downloaded) override;
  void OnConnected() override;

  // The resume offset at start (0 for a fresh download); then the offset in
  // the local file up to which received data has been written (for a range
  // download: the bytes the sink took).
  std::int32_t position_ = 0;
  // Content-Length of a fresh download (0 when absent); 0 on a resume.
  std::int32_t contentLength_ = 0;
  // As the caller gave them; a redirect target does not replace `url_`.
  const std::u16string url_;
  const std::u16string localPath_;
  DownloadCallback callback_;
  // A range download's range and where its body goes.
  std::optional<ByteRange> range_;
  BodySink* sink_ = nullptr;
  Clock& clock_;
  const DownloadOptions options_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::atomic<bool>* connected_ = nullptr;  // none for a range download
  const DownloadBounds bounds_;
  // No byte for this long ends the download.
  const std::uint32_t stallMilliseconds_;
  std::unique_ptr<CurlSession> session_;

  // Per exchange.
  std::string rawHeaders_;
  Answer answer_ = Answer::kNone;
  bool redirectAllowed_ = false;
  // The body of a refused or redirect answer that is read and dropped.
  static constexpr std::int64_t kMaxDrainedBody = 64 * 1024;
  bool draining_ = false;
  std::size_t drained_ = 0;
  std::int32_t status_ = 0;
  bool timedOut_ = false;
  bool stalled_ = false;
  std::uint32_t lastByteTick_ = 0;
  std::int64_t lastDownloaded_ = 0;

  // Transfer of the body.
  platform::File file_;
  platform::FileError fileError_ = platform::FileError::kNone;
  std::uint32_t limit_ = 0;
  std::int32_t sinceNotice_ = 0;
  std::string pending_;  // received bytes that do not yet fill one read
};

}  // namespace launcher
