// The text displays' output stream on POSIX systems.
#include "platform/output_stream.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace launcher::platform {

namespace {

// Blocks SIGPIPE for the calling thread while it writes, so that a write to a
// pipe without a reader fails with EPIPE instead of ending the program, and
// takes back a SIGPIPE that the write left pending.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard() {
    sigemptyset(&pipeSignal_);
    sigaddset(&pipeSignal_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    wasPending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipeSignal_, &previous_) == 0;
  }
  ~BrokenPipeGuard() {
    if (!blocked_) {
      return;
    }
    if (broken && !wasPending_) {
      const timespec now{};
      while (::sigtimedwait(&pipeSignal_, nullptr, &now) == -1 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

  bool broken = false;  // set by the writer on EPIPE

 private:
  sigset_t pipeSignal_{};
  sigset_t previous_{};
  bool wasPending_ = false;
  bool blocked_ = false;
};

}  // namespace

OutputStream OutputStream::StandardOutput() {
  return OutputStream(STDOUT_FILENO);
}

OutputStream OutputStream::Of(std::FILE* stream) {
  return OutputStream(::fileno(stream));
}

bool OutputStream::IsTerminal() const {
  return ::isatty(static_cast<int>(descriptor_)) == 1;
}

std::optional<int> OutputStream::TerminalColumns() const {
  winsize size{};
  if (::ioctl(static_cast<int>(descriptor_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return std::nullopt;
}

bool OutputStream::WriteAll(std::string_view bytes) const {
  BrokenPipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t put = ::write(static_cast<int>(descriptor_), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        // A stream someone else made non-blocking: wait until it takes more.
        pollfd ready{static_cast<int>(descriptor_), POLLOUT, 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      guard.broken = errno == EPIPE;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::size_t OutputStream::WriteWithin(std::string_view bytes,
                                      std::chrono::milliseconds timeout) const {
  BrokenPipeGuard guard;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd ready{static_cast<int>(descriptor_), POLLOUT, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) {
      break;  // time is up, or the stream has failed
    }
    // A pipe that polls writable takes PIPE_BUF bytes without blocking.
    const std::size_t piece = std::min<std::size_t>(bytes.size() - written, PIPE_BUF);
    const ssize_t put = ::write(static_cast<int>(descriptor_), bytes.data() + written, piece);
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      guard.broken = errno == EPIPE;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  return written;
}

void ReleaseOwnConsole() {}

}  // namespace launcher::platform
