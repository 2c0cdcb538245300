#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace launcher::platform {

// Stands in for a named mutex: a lock file named exactly as the mutex in
// $XDG_RUNTIME_DIR (or /tmp/<name>-<uid>), held with flock for as long as the
// object lives. The lock dies with its process, so a crashed holder never
// blocks the next one.
class ProcessMarker {
 public:
  // Like CreateMutexW: always gives an object; AlreadyExists() tells whether
  // another holder (process or object) has the marker, in which case this
  // object holds nothing.
  static ProcessMarker Create(std::string_view name);

  // True while some holder other than the caller has the marker.
  static bool IsHeld(std::string_view name);

  // Where the marker file of `name` lives.
  static std::string PathFor(std::string_view name);

  bool AlreadyExists() const { return alreadyExists_; }
  bool Holds() const { return fd_.Valid(); }

 private:
  ProcessMarker(UniqueFd fd, bool alreadyExists)
      : fd_(std::move(fd)), alreadyExists_(alreadyExists) {}

  UniqueFd fd_;
  bool alreadyExists_ = false;
};

}  // namespace launcher::platform
