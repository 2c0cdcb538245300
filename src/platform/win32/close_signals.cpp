// The close requests of Windows: console events and WM_CLOSE to the program's
// window, taken on a thread of their own.
#include "platform/close_signals.h"

#include <mutex>
#include <thread>
#include <utility>

#include "platform/win32/wide.h"

namespace launcher::platform {

namespace {

// The state of the one watcher, shared with the console's handler and the
// window's procedure, which outlive it.
struct Requests {
  std::mutex mutex;
  std::function<void()> onClose;
  bool started = false;
  bool requested = false;  // a request that came before Start
  bool ended = false;      // the watcher is gone: requests go nowhere

  // Passes the first request on, once; called under no lock.
  void Request() {
    std::function<void()> call;
    {
      const std::lock_guard lock(mutex);
      if (ended) {
        return;
      }
      if (!started) {
        requested = true;
        return;
      }
      call = std::exchange(onClose, nullptr);
    }
    if (call) {
      call();
    }
  }
};

// The console's handler has no user argument: the one watcher of the process.
std::mutex gWatcherMutex;

std::shared_ptr<Requests>& WatcherSlot() {
  static std::shared_ptr<Requests> slot;
  return slot;
}

std::shared_ptr<Requests> CurrentWatcher() {
  const std::lock_guard lock(gWatcherMutex);
  return WatcherSlot();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (const auto watcher = CurrentWatcher()) {
        watcher->Request();
      }
      if (event == CTRL_CLOSE_EVENT) {
        // The system ends the process as soon as this returns: it waits here
        // while the run stops at a clean point and the program ends itself
        // (the system allows some seconds).
        ::Sleep(4000);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK CloseWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    // Not destroyed: the program ends the run and then itself.
    if (const auto watcher = CurrentWatcher()) {
      watcher->Request();
    }
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// The invisible stand-in for the launcher window, with its message loop, for
// as long as the process lives.
void RunCloseWindow(const CloseWindowNames& names) {
  const std::wstring windowClass = win32::Wide(names.windowClass);
  const std::wstring title = win32::Wide(names.title);
  WNDCLASSEXW description{};
  description.cbSize = sizeof(description);
  description.lpfnWndProc = &CloseWindowProcedure;
  description.hInstance = ::GetModuleHandleW(nullptr);
  description.lpszClassName = windowClass.c_str();
  if (::RegisterClassExW(&description) == 0) {
    return;
  }
  const HWND window = ::CreateWindowExW(0, windowClass.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                        nullptr, nullptr, description.hInstance, nullptr);
  if (window == nullptr) {
    return;
  }
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace

struct CloseSignalWatcher::Shared : Requests {};

CloseSignalWatcher::CloseSignalWatcher() : shared_(std::make_shared<Shared>()) {
  {
    const std::lock_guard lock(gWatcherMutex);
    WatcherSlot() = shared_;
  }
  ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

CloseSignalWatcher::~CloseSignalWatcher() {
  const std::lock_guard lock(shared_->mutex);
  shared_->ended = true;
  shared_->onClose = nullptr;
}

void CloseSignalWatcher::Start(std::function<void()> onClose, const CloseWindowNames& window) {
  bool requestedBefore = false;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->onClose = std::move(onClose);
    shared_->started = true;
    requestedBefore = std::exchange(shared_->requested, false);
  }
  if (!window.windowClass.empty()) {
    try {
      std::thread([window] { RunCloseWindow(window); }).detach();
    } catch (...) {
      const std::lock_guard lock(shared_->mutex);
      shared_->onClose = nullptr;
      throw;
    }
  }
  if (requestedBefore) {
    shared_->Request();
  }
}

}  // namespace launcher::platform
