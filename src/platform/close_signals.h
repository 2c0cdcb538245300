#pragma once

#include <functional>
#include <memory>
#include <string>

// The requests from outside the program to close it, taken on a thread of their
// own.
namespace launcher::platform {

// The names of the program's top-level window. On Windows, while the text
// displays stand in for the launcher window, an invisible window of these
// names stands in for it too: a second launcher finds it, and a WM_CLOSE sent
// to it (`taskkill` without /F) is a request to close. Unused elsewhere.
struct CloseWindowNames {
  std::u16string windowClass;
  std::u16string title;
};

// Takes the requests to close the program that come from outside it -- on
// POSIX systems SIGINT and SIGTERM; on Windows WM_CLOSE to the program's
// window, Ctrl-C, Ctrl-Break and the closing of its console -- on a thread of
// their own, so that no handler ever runs inside another thread and a close
// can go through the stop request like any other.
class CloseSignalWatcher {
 public:
  // POSIX: blocks the close signals for the calling thread and so for every
  // thread it starts from now on: construct it before any other thread is
  // started. Windows: takes the console's control events; one that comes
  // before Start is passed on by Start.
  CloseSignalWatcher();
  // From here on a close request is no longer passed on; the watching thread
  // ends with the process. The signals stay blocked (the console events stay
  // taken).
  ~CloseSignalWatcher();
  CloseSignalWatcher(const CloseSignalWatcher&) = delete;
  CloseSignalWatcher& operator=(const CloseSignalWatcher&) = delete;

  // Starts the watching thread, which calls `onClose` once, at the first close
  // request, on that thread (on Windows a console event may call it from the
  // thread the system starts for the event). Throws std::system_error when no
  // thread can be started; the signals then stay blocked, so a close waits
  // for the program's own end.
  void Start(std::function<void()> onClose, const CloseWindowNames& window = {});

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace launcher::platform
