// The text displays' queued way to a stream that may block.
#include "ui/console/console_output.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace launcher {

namespace {

struct Chunk {
  std::string text;
  bool replaceable = false;
};

}  // namespace

// Shared with the writing thread, which may outlive the object while it is
// blocked on its stream.
struct ConsoleOutput::Shared {
  Shared(platform::OutputStream s, std::size_t c) : stream(s), capacity(c) {}

  const platform::OutputStream stream;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Chunk> queue;
  std::size_t queuedBytes = 0;
  bool writing = false;  // a chunk taken from the queue is being written
  bool failed = false;   // the stream failed: later text is dropped
  bool closing = false;

  bool AllWritten() const { return queue.empty() && !writing; }

  void WriteUntilClosed() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || !queue.empty(); });
      if (queue.empty()) {
        return;
      }
      Chunk chunk = std::move(queue.front());
      queue.pop_front();
      queuedBytes -= chunk.text.size();
      writing = true;
      const bool skip = failed;
      lock.unlock();
      const bool written = skip || stream.WriteAll(chunk.text);
      lock.lock();
      writing = false;
      failed = failed || !written;
      changed.notify_all();
    }
  }
};

ConsoleOutput::ConsoleOutput(platform::OutputStream stream, std::size_t capacity)
    : shared_(std::make_shared<Shared>(stream, capacity)) {}

ConsoleOutput::~ConsoleOutput() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->changed.notify_all();
}

void ConsoleOutput::Start() {
  std::thread([shared = shared_] { shared->WriteUntilClosed(); }).detach();
  started_ = true;
}

void ConsoleOutput::Append(std::string text) {
  Queue(std::move(text), false);
}

void ConsoleOutput::Replace(std::string text) {
  Queue(std::move(text), true);
}

void ConsoleOutput::Queue(std::string text, bool replaceable) {
  {
    const std::lock_guard lock(shared_->mutex);
    auto& queue = shared_->queue;
    if (replaceable && !queue.empty() && queue.back().replaceable) {
      shared_->queuedBytes -= queue.back().text.size();
      queue.pop_back();
    }
    shared_->queuedBytes += text.size();
    queue.push_back({std::move(text), replaceable});
    while (shared_->queuedBytes > shared_->capacity && queue.size() > 1) {
      shared_->queuedBytes -= queue.front().text.size();
      queue.pop_front();
    }
  }
  shared_->changed.notify_all();
}

bool ConsoleOutput::Drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(shared_->mutex);
  if (started_) {
    return shared_->changed.wait_until(lock, deadline, [&] { return shared_->AllWritten(); });
  }
  // No writing thread (and so no other thread showing values): this thread
  // writes, never past the deadline.
  while (!shared_->queue.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    Chunk& chunk = shared_->queue.front();
    const std::size_t written =
        left.count() > 0 ? shared_->stream.WriteWithin(chunk.text, left) : 0;
    shared_->queuedBytes -= written;
    if (written < chunk.text.size()) {
      // Time is up or the stream failed. The rest must follow what was
      // written: it is never replaced.
      chunk.text.erase(0, written);
      chunk.replaceable = false;
      return false;
    }
    shared_->queue.pop_front();
  }
  return true;
}

}  // namespace launcher
