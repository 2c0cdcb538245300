// The update worker's whole run, from the pid number to the hand-off to the patcher.
#pragma once

#include "update/update_context.h"

namespace launcher {

// The worker's whole run: the local pid number, the logs' opening lines, the
// server choice, the patcher check (or, in hand-off mode, the wait for the
// patcher to end), the update or the full check, and the hand-off to the
// patcher with "/update". A stop request ends it at the next busy-section
// boundary without a hand-off.
void UpdateWorker(UpdateContext& context);

// The run when the update cannot be made at all (a thread the program needs
// could not be started): the run's opening lines, entry 40 shown and logged
// with `reason`, and then, as after any failure, the hand-over to the patcher
// under the worker's own checks. On the calling thread.
void RunWithoutUpdate(UpdateContext& context, std::u16string_view reason);

}  // namespace launcher
