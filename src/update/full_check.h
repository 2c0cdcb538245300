// The full check: every patcher file against the signed full list, repaired where it differs.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/transfer_index.h"
#include "update/update_context.h"
#include "update/write_outcome.h"

namespace launcher {

// What the run knows from the server when the full check begins.
enum class FullCheckStart : std::uint8_t {
  kFromScratch,         // nothing: the pid and the version are fetched first
  kPidAndVersionKnown,  // the run's version check found the pid matching and
                        // left the server version in the engine state
};

// Compares every file of the patcher tree with the server's signed full list
// and repairs what is missing or differs. Shows and logs its outcome, which
// names the installation when a write of the run failed for lack of space or
// permission (`before`: what the run could not write before the check).
void RunFullCheck(UpdateContext& context, FullCheckStart start = FullCheckStart::kFromScratch,
                  WriteOutcome before = {});

// Fetches the full list of the server version the engine state holds, and
// with transfers in parallel its transfer index into `index` (nothing when
// there is none). Done when that is a usable (positive) version (the list
// was then fetched, well or not); its writes are those of the list's copies.
[[nodiscard]] StageResult FetchFullList(UpdateContext& context,
                                        std::optional<TransferIndex>& index);
// Fetches the full list of the run's server version from the server in use,
// and its transfer index as FetchFullList does; what could not be written.
[[nodiscard]] WriteOutcome FetchFullListFile(UpdateContext& context,
                                             std::optional<TransferIndex>& index);

// The passes over the full list: count, compare and fetch, install; the
// transfers use `index` when there is one. Done when the check ran to its
// end (a list without entries included); not when the list was unusable,
// an entry ran out of time, or a repaired file could not be put in place or
// the new version not recorded. `before`: what the run could not write
// before the check; the result's writes include it.
[[nodiscard]] StageResult CheckAndRepair(UpdateContext& context, std::optional<TransferIndex> index,
                                         WriteOutcome before = {});

}  // namespace launcher
