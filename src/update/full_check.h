#pragma once

#include "update/update_context.h"

namespace launcher {

// Compares every file of the patcher tree with the server's signed full list
// and repairs what is missing or differs. Shows and logs its outcome.
void RunFullCheck(UpdateContext& context);

// Fetches the server version and the full list. True when a non-zero server
// version was obtained (the list was then fetched, well or not).
[[nodiscard]] bool FetchFullList(UpdateContext& context);

// The passes over the full list: count, compare and fetch, install. True when
// the check ran to its end (a list without entries included); false when the
// list was unusable, an entry ran out of time, or a repaired file could not
// be put in place or the new version not recorded.
[[nodiscard]] bool CheckAndRepair(UpdateContext& context);

}  // namespace launcher
