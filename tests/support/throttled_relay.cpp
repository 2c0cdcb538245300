/*
 * A loopback TCP relay in front of a local HTTP server. One thread accepts clients, and for each
 * client a thread connects to the target port and pumps bytes both ways; the server-to-client side
 * is slowed to rate_ bytes a second when a rate is set. While pumping, it parses request and
 * answer heads to record each exchange in exchanges_ under mutex_: its connection, request line,
 * Range header, status and body bytes. Stop, which the destructor also runs, raises stopping_,
 * which every poll loop checks within 50 ms, and then joins every thread.
 */
#include "support/throttled_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace launcher::testing {

namespace {

constexpr int kLookMilliseconds = 50;
// Marks a body with no Content-Length, which runs until the connection closes.
constexpr std::uint64_t kUntilClose = std::numeric_limits<std::uint64_t>::max();

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of header `name` (any case) in a head; "" without one.
std::string HeaderOf(std::string_view head, std::string_view name) {
  // Starting at the first CRLF skips the request or status line.
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos && start + 2 < head.size()) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    // The whole name must match, with ':' right after it, so "Ranges:" does not match "Range";
    // e.g. "range:  bytes=0-9" gives "bytes=0-9".
    bool same = line.size() > name.size() && line[name.size()] == ':';
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      same = Lower(line[i]) == Lower(name[i]);
    }
    if (same) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    start = end;
  }
  return {};
}

bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd ready{fd, POLLIN, 0};
    const int got = ::poll(&ready, 1, kLookMilliseconds);
    if (got > 0) {
      return true;
    }
    // EINTR polls again; any other poll error gives up.
    if (got < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; after a partial send the loop carries
    // on from where it stopped.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

ThrottledRelay::ThrottledRelay(std::uint16_t target, std::chrono::milliseconds lifetime)
    : target_(target), deadline_(std::chrono::steady_clock::now() + lifetime) {
  listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_.Valid() ||
      ::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.Get(), 64) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("relay: cannot listen");
  }
  // port_ is set before the acceptor thread starts, so Url works at once.
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ThrottledRelay::~ThrottledRelay() {
  Stop();
}

std::string ThrottledRelay::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void ThrottledRelay::Stop() {
  stopping_ = true;
  if (acceptor_.joinable()) {
    // The acceptor is joined first, so no relay thread is added while the list is taken.
    acceptor_.join();
  }
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    // The joins happen outside the lock, because relay threads take mutex_ to record exchanges and
    // would otherwise wait forever.
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

std::vector<RelayedExchange> ThrottledRelay::Exchanges() const {
  const std::lock_guard lock(mutex_);
  return exchanges_;
}

void ThrottledRelay::ClearExchanges() {
  const std::lock_guard lock(mutex_);
  exchanges_.clear();
  // Only connections numbered above this count are recorded later: with 3 so far, a kept-alive
  // connection 2 adds nothing more, but connection 4 does.
  clearedBefore_ = connections_.load();
}

void ThrottledRelay::Accept() {
  while (!stopping_ && std::chrono::steady_clock::now() < deadline_) {
    if (!WaitReadable(listener_.Get(), stopping_)) {
      continue;
    }
    UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) {
      continue;
    }
    const std::lock_guard lock(mutex_);
    // The raw descriptor is handed to the thread, which wraps it again; connection numbers start
    // at 1.
    threads_.emplace_back([this, fd = client.Release(), number = ++connections_]() mutable {
      Relay(UniqueFd(fd), number);
    });
  }
  // Reaching the deadline also stops every pump.
  stopping_ = true;
}

void ThrottledRelay::Relay(UniqueFd client, int connection) {
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(target_);
  if (!server.Valid() ||
      ::connect(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // When the target cannot be reached, the client's UniqueFd closes it on return.
    return;
  }
  std::thread upstream([&] { Pump(client.Get(), server.Get(), connection, false); });
  Pump(server.Get(), client.Get(), connection, true);
  // Either side closing ends the other direction too.
  ::shutdown(client.Get(), SHUT_RDWR);
  ::shutdown(server.Get(), SHUT_RDWR);
  // Joining last keeps client and server, which the upstream lambda holds by reference, alive
  // until it ends.
  upstream.join();
}

void ThrottledRelay::Pump(int from, int to, int connection, bool toClient) {
  std::string pending;
  std::uint64_t bodyLeft = 0;
  bool inBody = false;
  std::size_t answered = 0;
  std::uint64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  char buffer[16384];
  while (WaitReadable(from, stopping_)) {
    // Only the server-to-client direction is throttled; a rate of 0 means no limit.
    const std::uint64_t rate = toClient ? rate_.load() : 0;
    // A throttled connection moves in steps of a twentieth of a second.
    const std::size_t most =
        rate > 0 ? static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, 1, sizeof buffer))
                 : sizeof buffer;
    const ssize_t got = ::recv(from, buffer, most, 0);
    if (got <= 0) {
      break;
    }
    const auto size = static_cast<std::size_t>(got);
    if (toClient && rate > 0) {
      // A connection earns no credit while it is idle (a kept-alive one
      // between its answers): its pace counts on from when it sends again,
      // so no answer bursts ahead of the rate.
      const auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
      const auto now = std::chrono::steady_clock::now();
      if (due < now) {
        // E.g. when the pace was due 2 s ago, start moves 2 s later, so the next step waits its
        // full share.
        start += now - due;
      }
    }
    pending.append(buffer, size);
    if (!toClient) {
      NoteRequests(connection, pending);  // before the server can answer it
    }
    if (!SendAll(to, buffer, size)) {
      break;
    }
    if (toClient) {
      // Answers are parsed after their bytes went out, so the counts match what the client was
      // sent.
      NoteAnswers(connection, pending, bodyLeft, inBody, answered);
      sent += size;
      if (rate > 0) {
        // Sleeping until a time measured from start keeps rounding and slow sends from adding up.
        std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / rate));
      }
    }
  }
  ::shutdown(to, SHUT_WR);
}

void ThrottledRelay::NoteRequests(int connection, std::string& pending) {
  // Requests of a GET-only client carry no body: the stream is their heads.
  for (std::size_t end = pending.find("\r\n\r\n"); end != std::string::npos;
       end = pending.find("\r\n\r\n")) {
    // A partial head stays in pending until the rest of it arrives.
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    RelayedExchange exchange;
    exchange.connection = connection;
    exchange.requestLine = head.substr(0, head.find("\r\n"));
    exchange.range = HeaderOf(head, "Range");
    const std::lock_guard lock(mutex_);
    if (connection > clearedBefore_) {
      exchanges_.push_back(std::move(exchange));
    }
  }
}

void ThrottledRelay::NoteAnswers(int connection, std::string& pending, std::uint64_t& bodyLeft,
                                 bool& inBody, std::size_t& answered) {
  // The `answered`-th exchange of the connection gets the next answer.
  const auto current = [&]() -> RelayedExchange* {
    std::size_t seen = 0;
    for (auto& exchange : exchanges_) {
      if (exchange.connection == connection && seen++ == answered) {
        return &exchange;
      }
    }
    return nullptr;
  };
  while (!pending.empty()) {
    if (inBody) {
      const std::uint64_t take = std::min<std::uint64_t>(bodyLeft, pending.size());
      {
        const std::lock_guard lock(mutex_);
        if (RelayedExchange* exchange = current()) {
          exchange->bodyBytes += take;
        }
      }
      pending.erase(0, static_cast<std::size_t>(take));
      // kUntilClose is never decreased, so such a body takes every later byte.
      if (bodyLeft != kUntilClose) {
        bodyLeft -= take;
      }
      if (bodyLeft == 0) {
        inBody = false;
        ++answered;
      }
      continue;
    }
    const std::size_t end = pending.find("\r\n\r\n");
    if (end == std::string::npos) {
      // An incomplete head waits in pending for more bytes.
      return;
    }
    const std::string head = pending.substr(0, end + 4);
    pending.erase(0, end + 4);
    int status = 0;
    const std::size_t space = head.find(' ');
    if (space != std::string::npos) {
      // E.g. "HTTP/1.1 206 Partial Content" gives 206; a head with no number leaves 0.
      std::from_chars(head.data() + space + 1, head.data() + head.size(), status);
    }
    if (status >= 100 && status < 200) {
      // answered does not move, so the final answer goes to the same request.
      continue;  // an interim answer; the real one follows
    }
    const std::string length = HeaderOf(head, "Content-Length");
    bodyLeft = kUntilClose;
    if (!length.empty()) {
      std::from_chars(length.data(), length.data() + length.size(), bodyLeft);
    }
    {
      const std::lock_guard lock(mutex_);
      if (RelayedExchange* exchange = current()) {
        exchange->status = status;
      }
    }
    // A Content-Length of 0 ends the answer at once and moves answered on.
    inBody = bodyLeft > 0;
    if (!inBody) {
      ++answered;
    }
  }
}

}  // namespace launcher::testing
