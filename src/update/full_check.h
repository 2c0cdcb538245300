#pragma once

#include <cstdint>

#include "update/update_context.h"

namespace launcher {

// Compares every file of the patcher tree with the server's signed full list
// and repairs what is missing or differs. The argument is not used. Returns 0.
int RunFullCheck(UpdateContext& context, int unused);

// Fetches the server version and the full list. 1 when a non-zero server
// version was obtained (the list was then fetched, well or not), else 0.
int FetchFullList(UpdateContext& context);

// The passes over the full list: count, compare and fetch, install. 1 when the
// check ran to its end, 0 when the list was unusable, an entry ran out of
// time, or a repaired file could not be put in place.
int CheckAndRepair(UpdateContext& context);

}  // namespace launcher
