#pragma once

#include <functional>
#include <memory>

namespace launcher::platform {

// Takes the signals that ask the program to close (SIGINT, SIGTERM) on a
// thread of its own, so that no handler ever runs inside another thread and a
// close can go through the stop request like any other.
class CloseSignalWatcher {
 public:
  // Blocks the close signals for the calling thread and so for every thread it
  // starts from now on: construct it before any other thread is started.
  CloseSignalWatcher();
  // From here on a close signal is no longer passed on; the watching thread
  // ends with the process. The signals stay blocked.
  ~CloseSignalWatcher();
  CloseSignalWatcher(const CloseSignalWatcher&) = delete;
  CloseSignalWatcher& operator=(const CloseSignalWatcher&) = delete;

  // Starts the watching thread, which calls `onClose` once, at the first close
  // signal, on that thread. Throws std::system_error when no thread can be
  // started; the signals then stay blocked, so a close waits for the
  // program's own end.
  void Start(std::function<void()> onClose);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace launcher::platform
