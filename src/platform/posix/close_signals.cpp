// The close requests of POSIX systems: SIGINT and SIGTERM, taken on a thread of
// their own.
#include "platform/close_signals.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <utility>

namespace launcher::platform {

// Shared with the watching thread, which outlives the watcher object.
struct CloseSignalWatcher::Shared {
  sigset_t signals{};
  std::mutex mutex;
  std::function<void()> onClose;
};

CloseSignalWatcher::CloseSignalWatcher() : shared_(std::make_shared<Shared>()) {
  sigemptyset(&shared_->signals);
  sigaddset(&shared_->signals, SIGINT);
  sigaddset(&shared_->signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &shared_->signals, nullptr);
}

CloseSignalWatcher::~CloseSignalWatcher() {
  const std::lock_guard lock(shared_->mutex);
  shared_->onClose = nullptr;
}

void CloseSignalWatcher::Start(std::function<void()> onClose, const CloseWindowNames&) {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->onClose = std::move(onClose);
  }
  try {
    std::thread([shared = shared_] {
      int received = 0;
      while (::sigwait(&shared->signals, &received) != 0) {
      }
      // Called under the lock, so the watcher's owner cannot be gone midway.
      const std::lock_guard lock(shared->mutex);
      if (shared->onClose) {
        std::exchange(shared->onClose, nullptr)();
      }
    }).detach();
  } catch (...) {
    const std::lock_guard lock(shared_->mutex);
    shared_->onClose = nullptr;
    throw;
  }
}

}  // namespace launcher::platform
