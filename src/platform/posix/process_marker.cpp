// Process markers on POSIX systems: lock files held with flock.
#include "platform/process_marker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace launcher::platform {

namespace {

// Takes the exclusive lock without waiting; true when it was granted, with
// errno telling why not otherwise.
bool TryLock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ProcessMarker::PathFor(std::string_view name) {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  if (runtimeDir != nullptr && runtimeDir[0] != '\0') {
    return std::string(runtimeDir) + "/" + std::string(name);
  }
  return "/tmp/" + std::string(name) + "-" + std::to_string(::getuid());
}

ProcessMarker ProcessMarker::Create(std::string_view name) {
  const std::string path = PathFor(name);
  // The fallback lives in the shared /tmp: never follow a link planted there.
  UniqueHandle fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    // Without a marker file nobody can hold the marker either.
    return ProcessMarker(UniqueHandle(), false);
  }
  if (!TryLock(static_cast<int>(fd.Get()))) {
    return ProcessMarker(UniqueHandle(), errno == EWOULDBLOCK);
  }
  return ProcessMarker(std::move(fd), false);
}

bool ProcessMarker::IsHeld(std::string_view name) {
  // A probe never creates the marker file: without the file there is no holder.
  const std::string path = PathFor(name);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.Valid()) {
    return false;
  }
  if (TryLock(fd.Get())) {
    return false;  // the lock goes again when fd closes
  }
  return errno == EWOULDBLOCK;
}

}  // namespace launcher::platform
