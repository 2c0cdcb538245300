#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tcp_connect.h"

namespace launcher::testing {

// One request as the server received it.
struct HttpRequestRecord {
  std::string method;
  std::string target;                                        // as sent, e.g. "/patcher/a.bin?x"
  std::string path;                                          // target without query, "%XX" decoded
  std::string version;                                       // "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  // Which connection it came on: 1 for the first one the server accepted, and
  // so on; requests on a kept-alive connection share the number.
  int connection = 0;
  // When the server accepted that connection, and when this request's head
  // had arrived.
  std::chrono::steady_clock::time_point connectionAccepted;
  std::chrono::steady_clock::time_point received;

  // The value of the first header called `name` (any case).
  std::optional<std::string> Header(std::string_view name) const;
  // The exact header line "Name: value" as sent, when one has that name (any case).
  std::optional<std::string> HeaderLine(std::string_view name) const;
};

// What the server does wrong (or differently) for one path. Default: serve the
// file under the root, with Range support. Fields combine where that makes
// sense (a scripted body without Content-Length, cut after K bytes, ...).
struct HttpFault {
  // Answer with this status instead of serving (404, 416, 500, 301, 302, ...);
  // a short text body goes with it. 0: serve.
  int status = 0;
  // The "Location: " header sent with `status`; none when empty.
  std::optional<std::string> location;
  // Answer a Range request with 200 and the whole body.
  bool ignoreRange = false;
  // Honour only a Range value in the standard's form, without blanks
  // ("bytes=N-"), as Apache and busybox httpd do: any other is ignored and
  // the whole body sent with 200.
  bool strictRange = false;
  // Send no Content-Length; the body ends when the connection closes.
  bool omitContentLength = false;
  // Close the connection after this many body bytes.
  std::optional<std::size_t> cutAfterBytes;
  // After this many body bytes send nothing more; hold the connection until
  // the client closes it, the server stops or `stallMilliseconds` pass.
  std::optional<std::size_t> stallAfterBytes;
  std::uint32_t stallMilliseconds = 20000;
  // Read the request and answer nothing at all, holding the connection as a
  // stall does.
  bool silent = false;
  // Serve these bytes instead of the file.
  std::optional<std::string> body;
  // Send this many more bytes (0xAB) after the announced body.
  std::size_t extraBytes = 0;
  // A 206 answer whose Content-Range and body start this many bytes off the
  // requested offset.
  std::int64_t rangeShift = 0;
  // A 206 answer without its Content-Range header.
  bool omitContentRange = false;
  // Send the body in chunked transfer coding (no Content-Length).
  bool chunked = false;
  // Header lines added to the answer as they stand ("Name: value\r\n" each).
  std::string extraHeaders;
  // Announce this Content-Length instead of the body's own.
  std::optional<std::uint64_t> announcedLength;
  // Send the body in pieces of this many bytes with `pieceDelayMilliseconds`
  // between them (0: as fast as the socket takes it).
  std::size_t pieceBytes = 0;
  std::uint32_t pieceDelayMilliseconds = 0;
  // Wait this long before answering, while other connections are answered.
  std::uint32_t delayMilliseconds = 0;
  // After the answer, close the connection without saying so, as a server
  // does that drops an idle kept-alive connection: the client finds it dead
  // when it sends its next request.
  bool dropConnectionAfter = false;
  // How many requests the fault applies to; later ones are served normally.
  // Negative: every request.
  int times = -1;
};

// A small HTTP/1.x server on an ephemeral loopback port for tests: serves the
// files under a root directory ("GET" only, Range "bytes=N-" and "bytes=N-M"
// with blanks allowed unless a fault says otherwise, 416 past the end),
// applies scripted faults per path and records every request with the
// connection it came on. HTTP/1.1 connections
// are kept alive (unless the client asks to close, or an answer can only end
// with the connection); HTTP/1.0 ones end after their answer. Each connection
// is answered by a thread of its own; every wait is bounded, the server ends by
// itself after `lifetime`, and the destructor stops it.
//
//   HttpTestServer server(servedDirectory);           // 127.0.0.1:<ephemeral>
//   HttpFault cut;
//   cut.cutAfterBytes = 30000;
//   cut.times = 1;                                    // only the first attempt
//   server.SetFault("/patcher/patcher/a.bin", cut);
//   ... download server.Url16("/patcher/patcher/a.bin") ...
//   server.RequestsFor("/patcher/patcher/a.bin")[1].HeaderLine("Range");
//
// A stall ends when the client gives up: with a clock that does not move, the
// downloader never does, so keep `stallMilliseconds` short in such tests.
class HttpTestServer {
 public:
  explicit HttpTestServer(std::filesystem::path root,
                          std::chrono::milliseconds lifetime = std::chrono::minutes(3));
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;
  // BaseUrl() + `path` without its leading "/".
  std::string Url(std::string_view path) const;
  std::u16string Url16(std::string_view path) const;

  // Scripts `path` (as requested, starting with "/", without query).
  void SetFault(const std::string& path, HttpFault fault);
  void ClearFaults();

  // A connection that sends no request within this long is closed, as
  // servers do with idle new connections (default 5 s).
  void SetFirstRequestTimeout(std::chrono::milliseconds timeout);
  // How many connections the server accepted so far.
  int AcceptedConnections() const;

  std::vector<HttpRequestRecord> Requests() const;
  std::vector<HttpRequestRecord> RequestsFor(std::string_view path) const;
  void ClearRequests();

  // Stops answering and joins the thread; idempotent.
  void Stop();

 private:
  void Serve();
  void ServeConnection(platform::UniqueSocket client, int connection,
                       std::chrono::steady_clock::time_point accepted);
  // Reads one request head after `pending` (what the last read left over);
  // nothing when the client closed or nothing came in time.
  std::optional<std::string> ReadHead(platform::NativeSocket client, std::string& pending,
                                      bool first);
  // Answers one request; true when the connection may serve another.
  bool Answer(platform::NativeSocket client, const std::string& head, int connection,
              std::chrono::steady_clock::time_point accepted);
  void Stall(platform::NativeSocket client, std::uint32_t holdMilliseconds);
  std::optional<HttpFault> TakeFault(const std::string& path);

  std::filesystem::path root_;
  std::chrono::steady_clock::time_point deadline_;
  platform::UniqueSocket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::chrono::milliseconds::rep> firstRequestTimeout_{5000};
  mutable std::mutex mutex_;
  std::map<std::string, HttpFault> faults_;
  std::vector<HttpRequestRecord> requests_;
  std::vector<std::thread> connections_;
  int connectionCount_ = 0;
  std::thread thread_;
};

}  // namespace launcher::testing
