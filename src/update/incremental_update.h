#pragma once

#include <cstdint>

#include "update/update_context.h"

namespace launcher {

// The number of version steps the increment list covers for a distance of
// `distance` versions: the distance itself up to 10, then the first of
// 12, 15, 19, 24, 30, ... (growing by 2, 3, 4, ...) that is not below it.
std::int32_t ListStepCount(std::int32_t distance);

// Brings the patcher tree from the local version to the server version with
// the signed increment list: a download pass that fetches, checks and stages
// every file whose packed digest differs (resumable across runs through the
// update state file), then an apply pass that replaces and deletes live files.
// True when every entry was handled and the new version was recorded.
bool IncrementalUpdate(UpdateContext& context);

}  // namespace launcher
