/*
 * Holds a named marker as an exclusive flock on a per-user lock file. Create opens or creates the
 * file and tries the lock without waiting; IsHeld probes by creating a marker and dropping it at
 * once, so holding the lock briefly is part of the probe.
 */
#include "platform/process_marker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace launcher::platform {

std::string ProcessMarker::PathFor(std::string_view name) {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (runtimeDir != nullptr && runtimeDir[0] != '\0') {
    return std::string(runtimeDir) + "/" + std::string(name);
  }
  // Without a runtime directory, the user id in the file name keeps users from sharing one lock
  // file in /tmp.
  return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

ProcessMarker ProcessMarker::Create(std::string_view name) {
  const std::string path = PathFor(name);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.Valid()) {
    // Without a marker file nobody can hold the marker either.
    return ProcessMarker(UniqueFd(), false);
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    // EWOULDBLOCK means someone else holds the lock, so AlreadyExists is true; any other error
    // gives an object that neither holds nor reports the marker.
    return ProcessMarker(UniqueFd(), errno == EWOULDBLOCK);
  }
  return ProcessMarker(std::move(fd), false);
}

bool ProcessMarker::IsHeld(std::string_view name) { return Create(name).AlreadyExists(); }

}  // namespace launcher::platform
