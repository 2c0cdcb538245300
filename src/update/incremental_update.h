// The incremental update: from the local version to the server's, by the signed increment list.
#pragma once

#include "update/update_context.h"
#include "update/write_outcome.h"

namespace launcher {

// Brings the patcher tree from the local version to the server version with
// the signed increment list: a download pass that fetches, checks and stages
// every file whose packed digest differs (resumable across runs through the
// update state file), then an apply pass that replaces and deletes live files.
// Done when every entry was handled and the new version was recorded.
// `before`: what the run could not write before the update; the result's
// writes include it.
[[nodiscard]] StageResult IncrementalUpdate(UpdateContext& context, WriteOutcome before = {});

}  // namespace launcher
