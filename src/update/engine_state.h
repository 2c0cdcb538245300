// The version numbers of one run.
#pragma once

#include <cstdint>

namespace launcher {

// The version numbers of one run, set by the version check (or the full
// check's own fetch) and read by the update that follows. Touched only by the
// update worker thread.
struct EngineState {
  // The server's version number: the version this run installs.
  std::int32_t serverVersion = 0;
  // The installed version read from "version.sw".
  std::int32_t localVersion = 0;
};

}  // namespace launcher
