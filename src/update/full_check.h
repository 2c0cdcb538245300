#pragma once

#include <cstdint>

#include "update/engine_ops.h"
#include "update/update_context.h"

namespace launcher {

// What the run knows from the server when the full check begins.
enum class FullCheckStart : std::uint8_t {
  kFromScratch,         // nothing: the pid and the version are fetched first
  kPidAndVersionKnown,  // the run's version check found the pid matching and
                        // left the server version in the engine state
};

// Compares every file of the patcher tree with the server's signed full list
// and repairs what is missing or differs. Shows and logs its outcome.
void RunFullCheck(UpdateContext& context, FullCheckStart start = FullCheckStart::kFromScratch);

// Fetches the full list of the server version the engine state holds. True
// when that is a usable (positive) version (the list was then fetched, well
// or not).
[[nodiscard]] bool FetchFullList(UpdateContext& context);
// Fetches the full list of the run's server version from the server in use.
void FetchFullListFile(UpdateContext& context);

// The passes over the full list: count, compare and fetch, install. True when
// the check ran to its end (a list without entries included); false when the
// list was unusable, an entry ran out of time, or a repaired file could not
// be put in place or the new version not recorded.
[[nodiscard]] bool CheckAndRepair(UpdateContext& context);

}  // namespace launcher
