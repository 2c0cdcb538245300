/*
 * Serves files under a root directory over HTTP/1.1 on a loopback port, so tests can drive a
 * download client. Per-path faults bend the answer. The constructor starts a Serve thread that
 * accepts connections until Stop or the lifetime deadline, and gives each connection its own
 * thread. ServeConnection reads request heads one after another and hands each to Answer. Answer
 * records the request, takes the fault set for its path, and writes a status, a file body or a
 * byte range. mutex_ guards the faults, the recorded requests, the connection threads and the
 * connection count, which the test thread and the server threads share. Every wait polls stopping_
 * in 50 ms steps.
 */
#include "support/http_test_server.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_socket.h"
#include "text/text.h"

namespace launcher::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// If this much arrives without a blank line ending the head, ReadHead gives up on the connection.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr milliseconds kSendTimeout{10000};
constexpr int kPollStepMs = 50;

// ASCII-only and independent of locale. Used to compare header names and the "bytes=" and "close"
// tokens without regard to case.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Trailing '\r' is stripped as well, so a line that getline split out of "\r\n" text loses its
// carriage return.
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. A '%' not followed by two hex digits is kept as it stands, e.g. "/a%20b"
// becomes "/a b" and "/100%" is unchanged.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Codes not listed get the generic phrase, including 405, which Answer sends for methods other
// than GET.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Sends all of `bytes`, bounded by kSendTimeout; false when the peer is gone.
bool SendAll(NativeSocket client, std::string_view bytes, const std::atomic<bool>& stopping) {
  // One deadline covers the whole send. Each pass waits up to 50 ms for the socket to become
  // writable, then sends at most 16 KiB, and only the bytes actually sent are dropped from
  // `bytes`.
  const auto deadline = Clock::now() + kSendTimeout;
  while (!bytes.empty()) {
    if (stopping || Clock::now() > deadline) {
      return false;
    }
    if (!WaitWritable(client, kPollStepMs)) {
      continue;
    }
    const long put = SendSome(client, bytes.data(), std::min<std::size_t>(bytes.size(), 16384));
    if (put < 0) {
      if (IsRetry())
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

// Only regular files are read. A missing path or a directory gives nullopt, which Answer turns
// into a 404.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

struct RangeRequest {
  std::uint64_t first = 0;
  // Empty means the range runs to the end of the content.
  std::optional<std::uint64_t> last;
};

// "bytes=N-" or "bytes=N-M", blanks anywhere unless `strict`.
std::optional<RangeRequest> ParseRange(std::string_view value, bool strict) {
  // In strict mode any blank rejects the value. Otherwise blanks are removed first, so "bytes = 5
  // - 9" reads as 5 to 9.
  if (strict && value.find_first_of(" \t") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string compact;
  for (const char c : value) {
    if (c != ' ' && c != '\t')
      compact.push_back(c);
  }
  constexpr std::string_view kUnit = "bytes=";
  // The unit is matched without regard to case and must be followed by at least one character.
  if (compact.size() <= kUnit.size() || !SameName(compact.substr(0, kUnit.size()), kUnit)) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(compact).substr(kUnit.size());
  RangeRequest range;
  // A start number followed by '-' is required. A suffix range such as "bytes=-500" gives no
  // range, because from_chars finds no digits.
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), range.first);
  if (error != std::errc{} || end == rest.data() + rest.size() || *end != '-') {
    return std::nullopt;
  }
  rest = rest.substr(static_cast<std::size_t>(end - rest.data()) + 1);
  if (!rest.empty()) {
    std::uint64_t last = 0;
    auto [lastEnd, lastError] = std::from_chars(rest.data(), rest.data() + rest.size(), last);
    // The end must run to the end of the value and must not precede the start. So "bytes=9-5" and
    // a list such as "0-1,5-6" give no range.
    if (lastError != std::errc{} || lastEnd != rest.data() + rest.size() || last < range.first) {
      return std::nullopt;
    }
    range.last = last;
  }
  return range;
}

}  // namespace

// Returns the first header whose name matches without regard to case. Later duplicates are not
// seen.
std::optional<std::string> HttpRequestRecord::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

// Rebuilds the line using the name as the client spelled it and the trimmed value.
std::optional<std::string> HttpRequestRecord::HeaderLine(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) {
      return key + ": " + value;
    }
  }
  return std::nullopt;
}

// The lifetime bounds the whole server: once deadline_ passes, Serve stops accepting and
// kept-alive connections stop waiting for heads.
HttpTestServer::HttpTestServer(std::filesystem::path root, std::chrono::milliseconds lifetime)
    : root_(std::move(root)), deadline_(Clock::now() + lifetime) {
  listener_ = NewTcpSocket();
  if (!listener_.Valid()) {
    throw std::runtime_error("test server: no socket");
  }
  const auto port = ListenOnLoopback(listener_.Get(), 16);
  if (!port) {
    throw std::runtime_error("test server: cannot listen on loopback");
  }
  port_ = *port;
  // The thread is started last, so every member is set before Serve reads it.
  thread_ = std::thread([this] { Serve(); });
}

HttpTestServer::~HttpTestServer() {
  Stop();
}

// Setting stopping_ first makes Serve leave its accept loop and join the connection threads. Only
// then is the listener closed. A second call, as from the destructor after an explicit Stop, finds
// the thread already joined.
void HttpTestServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  listener_.Reset();
}

std::string HttpTestServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// One leading '/' is dropped, so "/a" and "a" give the same URL.
std::string HttpTestServer::Url(std::string_view path) const {
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return BaseUrl() + std::string(path);
}

std::u16string HttpTestServer::Url16(std::string_view path) const {
  return Utf8ToUtf16(Url(path));
}

void HttpTestServer::SetFault(const std::string& path, HttpFault fault) {
  const std::lock_guard lock(mutex_);
  // Replaces any fault already set for the path. Paths are compared with the percent-decoded
  // request path.
  faults_[path] = std::move(fault);
}

void HttpTestServer::ClearFaults() {
  const std::lock_guard lock(mutex_);
  faults_.clear();
}

void HttpTestServer::SetFirstRequestTimeout(std::chrono::milliseconds timeout) {
  // Read through load() by ReadHead when each connection's first head starts, so a change affects
  // only connections that start later.
  firstRequestTimeout_ = timeout.count();
}

int HttpTestServer::AcceptedConnections() const {
  const std::lock_guard lock(mutex_);
  return connectionCount_;
}

std::vector<HttpRequestRecord> HttpTestServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Filters a copy taken under the lock, so moving records out leaves the server's own list
// untouched.
std::vector<HttpRequestRecord> HttpTestServer::RequestsFor(std::string_view path) const {
  std::vector<HttpRequestRecord> found;
  for (auto& request : Requests()) {
    if (request.path == path) {
      found.push_back(std::move(request));
    }
  }
  return found;
}

void HttpTestServer::ClearRequests() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
}

// `times` counts the remaining uses. A fault with times 0 stays for every request. With times 2,
// the first take leaves 1, the second reaches 0 and erases it, and both requests get the fault.
std::optional<HttpFault> HttpTestServer::TakeFault(const std::string& path) {
  const std::lock_guard lock(mutex_);
  const auto found = faults_.find(path);
  if (found == faults_.end()) {
    return std::nullopt;
  }
  HttpFault fault = found->second;
  if (found->second.times > 0 && --found->second.times == 0) {
    faults_.erase(found);
  }
  return fault;
}

void HttpTestServer::Serve() {
  while (!stopping_ && Clock::now() < deadline_) {
    // Polling the listener in 50 ms steps lets the loop notice Stop and the deadline promptly.
    if (!WaitReadable(listener_.Get(), kPollStepMs)) {
      continue;
    }
    UniqueSocket client = Accept(listener_.Get());
    if (client.Valid()) {
      SetNoDelay(client.Get());
      const std::lock_guard lock(mutex_);
      // Connections are numbered from 1 in accept order, and each request record carries its
      // connection's number.
      const int number = ++connectionCount_;
      connections_.emplace_back(
          [this, number, fd = std::move(client), accepted = Clock::now()]() mutable {
            ServeConnection(std::move(fd), number, accepted);
          });
    }
  }
  // The connections end by themselves once the server is stopping or its
  // lifetime is over.
  stopping_ = true;
  // The threads are swapped out under the lock and joined outside it. Connection threads take
  // mutex_ to record requests, so joining while holding it could block them forever.
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

void HttpTestServer::ServeConnection(UniqueSocket client, int connection,
                                     std::chrono::steady_clock::time_point accepted) {
  std::string pending;
  // Each pass serves one request. The loop ends when no head arrives or Answer reports that the
  // connection takes no more requests.
  for (bool first = true; !stopping_; first = false) {
    const auto head = ReadHead(client.Get(), pending, first);
    if (!head || !Answer(client.Get(), *head, connection, accepted)) {
      break;
    }
  }
  // Closing the sending side shows the client the end of the stream, which is how answers without
  // a length end.
  ShutdownSending(client.Get());
}

std::optional<std::string> HttpTestServer::ReadHead(NativeSocket client, std::string& pending,
                                                    bool first) {
  // The first request must come soon; a kept-alive connection may idle for
  // as long as the server lives.
  const auto headDeadline =
      first ? Clock::now() + milliseconds(firstRequestTimeout_.load()) : deadline_;
  // pending may already hold the next request from an earlier read, so it is searched before
  // reading more. Bytes past the blank line stay in pending for the next call, and request bodies
  // are never read.
  while (pending.find("\r\n\r\n") == std::string::npos) {
    if (stopping_ || Clock::now() > headDeadline || pending.size() > kMaxHead) {
      return std::nullopt;
    }
    if (!WaitReadable(client, kPollStepMs)) {
      continue;
    }
    char buffer[4096];
    const long got = ReceiveSome(client, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && IsRetry())
        continue;
      return std::nullopt;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end = pending.find("\r\n\r\n");
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  return head;
}

// Whatever the client sends is read and discarded. The hold ends early when the client closes or
// an error occurs.
void HttpTestServer::Stall(NativeSocket client, std::uint32_t holdMilliseconds) {
  // Hold the connection, sending nothing, until the client gives up.
  const auto stallDeadline = Clock::now() + milliseconds(holdMilliseconds);
  while (!stopping_ && Clock::now() < stallDeadline) {
    if (WaitReadable(client, kPollStepMs)) {
      char buffer[256];
      if (ReceiveSome(client, buffer, sizeof buffer) <= 0) {
        return;
      }
    }
  }
}

bool HttpTestServer::Answer(NativeSocket client, const std::string& head, int connection,
                            std::chrono::steady_clock::time_point accepted) {
  HttpRequestRecord request;
  request.connection = connection;
  request.connectionAccepted = accepted;
  request.received = Clock::now();
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  {
    std::istringstream first(Trim(line));
    // Method, target and version come from the request line. Missing parts stay empty.
    first >> request.method >> request.target >> request.version;
  }
  // Lines without a colon are skipped, and folded continuation lines are not joined.
  while (std::getline(lines, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    request.headers.emplace_back(line.substr(0, colon),
                                 Trim(std::string_view(line).substr(colon + 1)));
  }
  // The query string is dropped and the rest percent-decoded. Faults and files are both looked up
  // by this path.
  request.path = PercentDecode(request.target.substr(0, request.target.find('?')));
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  // The request is recorded before its fault is taken, so stalled and failed answers still appear
  // in Requests().
  const HttpFault fault = TakeFault(request.path).value_or(HttpFault{});
  if (fault.delayMilliseconds > 0) {
    const auto until = Clock::now() + milliseconds(fault.delayMilliseconds);
    // The delay sleeps in 10 ms steps, checking stopping_ each time.
    while (!stopping_ && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(kPollStepMs / 5));
    }
  }
  // A silent fault answers nothing, and the connection ends once the hold is over.
  if (fault.silent) {
    Stall(client, fault.stallMilliseconds);
    return false;
  }
  const auto connectionHeader = request.Header("Connection");
  // Only HTTP/1.1 without "Connection: close" keeps the connection. HTTP/1.0 closes after every
  // answer.
  bool keepAlive =
      request.version == "HTTP/1.1" && !(connectionHeader && SameName(*connectionHeader, "close"));
  // An answer whose end only the closing connection can tell ends it.
  if (fault.omitContentLength || fault.cutAfterBytes || fault.stallAfterBytes ||
      fault.extraBytes > 0 || fault.announcedLength) {
    keepAlive = false;
  }
  // dropConnectionAfter announces keep-alive but makes servesMore false, so the connection closes
  // despite the header.
  const std::string connectionLine = keepAlive || fault.dropConnectionAfter
                                         ? "Connection: keep-alive\r\n"
                                         : "Connection: close\r\n";
  const bool servesMore = keepAlive && !fault.dropConnectionAfter;
  // Status answers carry a small text body, "<code> <reason>\n", with its exact Content-Length.
  const auto sendStatus = [&](int status, std::string extra) {
    const std::string body = std::to_string(status) + " " + Reason(status) + "\n";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    answer += extra;
    answer += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n" + connectionLine + "\r\n" + body;
    return SendAll(client, answer, stopping_) && servesMore;
  };

  // A forced status replaces the file, with an optional Location line and the extra headers.
  if (fault.status != 0) {
    return sendStatus(
        fault.status,
        (fault.location ? "Location: " + *fault.location + "\r\n" : "") + fault.extraHeaders);
  }
  std::optional<std::string> content = fault.body;
  // Paths that climb with "..", are empty or do not start with '/' are never looked up under the
  // root. Decoding already happened, so "%2e%2e" is caught too. Such paths get a 404 unless the
  // fault supplies a body.
  const bool escapes = request.path.find("/../") != std::string::npos ||
                       request.path.ends_with("/..") || request.path.empty() ||
                       request.path.front() != '/';
  if (!content && !escapes) {
    content = ReadWholeFile(root_ / request.path.substr(1));
  }
  // A method other than GET gets a 405 even when the content exists.
  if (request.method != "GET" || !content) {
    return sendStatus(request.method != "GET" ? 405 : 404, "");
  }

  const std::uint64_t size = content->size();
  int status = 200;
  std::uint64_t first = 0;
  std::uint64_t count = size;
  std::string extra;
  const auto rangeValue = request.Header("Range");
  const auto range = rangeValue ? ParseRange(*rangeValue, fault.strictRange) : std::nullopt;
  if (range && !fault.ignoreRange) {
    if (range->first >= size) {
      return sendStatus(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
    }
    // rangeShift moves the start by a signed amount, clamped to [0, size], while the end stays.
    // With size 100, "bytes=10-19" and a shift of +5, the answer is 15-19/100 with 5 bytes.
    const std::int64_t shifted = static_cast<std::int64_t>(range->first) + fault.rangeShift;
    first = static_cast<std::uint64_t>(
        std::clamp<std::int64_t>(shifted, 0, static_cast<std::int64_t>(size)));
    // The end is clamped to size − 1, and an open range runs to it. With size 100, "bytes=90-"
    // gives 90-99, 10 bytes.
    const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
    // A shift that moves the start past the end gives an empty body.
    count = last >= first ? last - first + 1 : 0;
    status = 206;
    if (!fault.omitContentRange) {
      extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(size) + "\r\n";
    }
  }

  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" +
                       extra + fault.extraHeaders + "Content-Type: application/octet-stream\r\n";
  // Chunked coding takes precedence over Content-Length. announcedLength replaces the real count
  // in the header.
  if (fault.chunked) {
    answer += "Transfer-Encoding: chunked\r\n";
  } else if (!fault.omitContentLength) {
    answer += "Content-Length: " + std::to_string(fault.announcedLength.value_or(count)) + "\r\n";
  }
  answer += connectionLine + "\r\n";
  if (!SendAll(client, answer, stopping_)) {
    return false;
  }
  std::string_view body = std::string_view(*content).substr(static_cast<std::size_t>(first),
                                                            static_cast<std::size_t>(count));
  std::string withExtra;
  if (fault.extraBytes > 0) {
    // Appends bytes past the announced length, each a fixed filler byte.
    withExtra = std::string(body) + std::string(fault.extraBytes, '\xAB');
    body = withExtra;
  }
  if (fault.cutAfterBytes) {
    // The cut applies after any extra bytes are added. keepAlive is already false, so the
    // connection then closes.
    body = body.substr(0, std::min(body.size(), *fault.cutAfterBytes));
  }
  if (fault.stallAfterBytes) {
    // Sends only the first stallAfterBytes bytes, then holds the connection. The connection is
    // always ended afterwards.
    if (SendAll(client, body.substr(0, std::min(body.size(), *fault.stallAfterBytes)), stopping_)) {
      Stall(client, fault.stallMilliseconds);
    }
    return false;
  }
  if (fault.chunked) {
    // Chunks of up to 1000 bytes, then the last, empty one.
    std::string coded;
    // Chunk sizes are written in lower-case hex. 2500 bytes give "3e8", "3e8" and "1f4", followed
    // by "0".
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      const std::size_t take = std::min<std::size_t>(1000, body.size() - at);
      char length[16];
      std::snprintf(length, sizeof length, "%zx\r\n", take);
      coded += length + std::string(body.substr(at, take)) + "\r\n";
    }
    coded += "0\r\n\r\n";
    return SendAll(client, coded, stopping_) && servesMore;
  }
  if (fault.pieceBytes == 0) {
    // With pieceBytes 0 the body goes out in one send.
    return SendAll(client, body, stopping_) && servesMore;
  }
  // Sends pieceBytes at a time with pieceDelayMilliseconds between pieces. Stopping part way
  // through ends the connection.
  while (!body.empty() && !stopping_) {
    const std::size_t take = std::min(body.size(), fault.pieceBytes);
    if (!SendAll(client, body.substr(0, take), stopping_)) {
      return false;
    }
    body.remove_prefix(take);
    std::this_thread::sleep_for(milliseconds(fault.pieceDelayMilliseconds));
  }
  return !stopping_ && servesMore;
}

}  // namespace launcher::testing
