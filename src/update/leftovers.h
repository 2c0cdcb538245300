// Removing what interrupted runs left under config/.
#pragma once

#include "update/update_context.h"

namespace launcher {

// Removes what an interrupted run can leave under config/ and what no
// later run would otherwise remove, so that the disk an installation uses
// does not grow with the number of interrupted runs:
//
//   - temporaries of unpacks ("*.unpack-*") and of state-file writes
//     ("version.sw.tmp*", "Listver.sw.tmp*"), and a transfer index fetched
//     but not yet read ("listidx.sw");
//   - the state of an update that is complete ("ustate.sw", its spare and
//     "inc.sw" once "version.sw" records their target), and a list or a spare
//     without the state file that would resume them;
//   - the full check's staging tree, which no run resumes, and, unless an
//     update is to be resumed, the update's staging tree (the scratch file is
//     one file, kept for a transfer to resume);
//   - in the fetch-ahead folder, what cannot be resumed (partial files
//     without their records, partial deltas). Whole and partial packed files
//     stay for the next list that needs them;
//   - a link (or a file) in the place of a scratch folder ("temp/", "Check/",
//     "ahead/"): the link itself, never what it points to;
//   - the numbered copies of the pid and version files ("pid.sw.<n>",
//     "newver.sw.<n>") that requests to several servers at once take.
//
// Only names the launcher itself makes are touched; the patcher's files never.
void CleanUpLeftovers(UpdateContext& context);

}  // namespace launcher
