#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/output_stream.h"

// The text displays' queued way to a stream that may block.
namespace launcher {

// The text displays' way to a stream that may block: a pipe nobody reads, a
// terminal stopped with Ctrl-S. Showing a value only queues text; a thread of
// its own writes it. So no busy section ever waits for the stream, and a close
// waits for it only as long as the program's final flush allows.
//
// The queue is bounded: when it would outgrow its capacity, the oldest queued
// text is dropped, so what reaches a slow reader is the newest.
class ConsoleOutput {
 public:
  static constexpr std::size_t kDefaultCapacity = 64 * 1024;

  explicit ConsoleOutput(platform::OutputStream stream, std::size_t capacity = kDefaultCapacity);
  // Never waits for the writing thread: one blocked on its stream ends with
  // the process.
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  // Starts the writing thread. Throws std::system_error when it cannot be
  // started; queued text then reaches the stream only through Drain.
  void Start();

  // Any thread: queues `text` after everything queued before.
  void Append(std::string text);
  // Any thread: queues `text` in place of text queued by an earlier Replace
  // that has not begun to be written (a newer frame makes an older one
  // pointless), else after everything queued before.
  void Replace(std::string text);

  // Waits until everything queued so far has left the queue (written, or
  // dropped after the stream failed), or `timeout` has passed; true when
  // nothing is left. Without a writing thread, writes on the calling thread,
  // still within `timeout`.
  bool Drain(std::chrono::milliseconds timeout);

 private:
  struct Shared;
  void Queue(std::string text, bool replaceable);

  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace launcher
