#pragma once

#include <string>
#include <string_view>

#include "platform/unique_handle.h"

// Named, process-wide markers that tell whether a program runs.
namespace launcher::platform {

// A named, process-wide marker: on Windows the named mutex itself (CreateMutexW);
// on POSIX systems a lock file named exactly as the mutex in $XDG_RUNTIME_DIR
// (or /tmp/<name>-<uid>), held with flock. Held for as long as the object
// lives; it dies with its process, so a crashed holder never blocks the next
// one.
class ProcessMarker {
 public:
  // Like CreateMutexW: always gives an object; AlreadyExists() tells whether
  // another holder (process or object) has the marker, in which case this
  // object holds nothing.
  static ProcessMarker Create(std::string_view name);

  // True while some holder other than the caller has the marker.
  static bool IsHeld(std::string_view name);

  // Where the marker file of `name` lives (POSIX).
  static std::string PathFor(std::string_view name);

  bool AlreadyExists() const { return alreadyExists_; }
  bool Holds() const { return handle_.Valid(); }

 private:
  ProcessMarker(UniqueHandle handle, bool alreadyExists)
      : handle_(std::move(handle)), alreadyExists_(alreadyExists) {}

  UniqueHandle handle_;
  bool alreadyExists_ = false;
};

}  // namespace launcher::platform
