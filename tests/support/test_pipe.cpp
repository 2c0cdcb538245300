/*
 * Wraps a pipe whose read end stays nonblocking for the test while its write end blocks like
 * standard output. Fill briefly makes the write end nonblocking to stuff it full, so the next
 * write by the code under test waits until the test reads with ReadAvailable or ReadUntil.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_pipe.h"

namespace launcher::testing {

TestPipe::TestPipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  read_.Reset(ends[0]);
  write_.Reset(ends[1]);
  // Two pages: small, and a pipe of one page polls writable only while empty.
  (void)::fcntl(write_.Get(), F_SETPIPE_SZ, 8192);
  // The stream under test blocks, as standard output does.
  ::fcntl(write_.Get(), F_SETFL, ::fcntl(write_.Get(), F_GETFL) & ~O_NONBLOCK);
}

std::size_t TestPipe::Fill() {
  const int flags = ::fcntl(write_.Get(), F_GETFL);
  ::fcntl(write_.Get(), F_SETFL, flags | O_NONBLOCK);
  std::size_t taken = 0;
  const std::string block(512, 'x');
  for (;;) {
    // Writes 512-byte blocks until the pipe refuses more; a pipe of 8192 bytes takes 16.
    const ssize_t put = ::write(write_.Get(), block.data(), block.size());
    if (put <= 0) {
      break;
    }
    taken += static_cast<std::size_t>(put);
  }
  ::fcntl(write_.Get(), F_SETFL, flags);
  return taken;
}

std::string TestPipe::ReadAvailable() {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(read_.Get(), buffer, sizeof buffer);
    // The read end is nonblocking, so an empty pipe gives -1 and a closed write end gives 0;
    // either one ends the read.
    if (got <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::string TestPipe::ReadUntil(const std::string& tail, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  // An empty tail matches at once, so "" returns without reading.
  while (text.size() < tail.size() ||
         text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    // The time left is recomputed on each pass, so a run of short reads cannot stretch past the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd ready{read_.Get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
      text += ReadAvailable();
    }
  }
  return text;
}

}  // namespace launcher::testing
