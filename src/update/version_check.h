// The version check and the normal update run it decides.
#pragma once

#include <cstdint>

#include "update/update_context.h"

namespace launcher {

// What the version check found.
enum class VersionCheckResult : std::int32_t {
  kUpToDate = 0,              // the server version equals the local one
  kNoServerVersion = 1,       // the server offers no version (missing, empty or 0)
  kLocalVersionUnusable = 2,  // "version.sw" missing, below 1 or ahead of the server
  kUpdateNeeded = 3,          // the server is ahead
};

// Fetches the server version and reads the local one; leaves both in the
// engine state.
[[nodiscard]] VersionCheckResult VersionCheck(UpdateContext& context);

// The run of a normal start: the pid check, the version check, and then the
// incremental update or the full check. Shows its outcome.
void NormalUpdateRun(UpdateContext& context);

}  // namespace launcher
