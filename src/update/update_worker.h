#pragma once

#include "update/update_context.h"

namespace launcher {

// The worker's whole run: the local pid number, the logs' opening lines, the
// server choice, the patcher check (or, in hand-off mode, the wait for the
// patcher to end), the update or the full check, and the hand-off to the
// patcher with "/update". A stop request ends it at the next busy-section
// boundary without a hand-off.
void UpdateWorker(UpdateContext& context);

}  // namespace launcher
