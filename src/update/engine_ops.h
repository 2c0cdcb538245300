// The small steps that the update runs share.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/packed_file_transfer.h"
#include "update/update_context.h"
#include "update/write_outcome.h"

namespace launcher {

// The packed form of `path` (what the server serves for the same content):
// its digest text and length; the packing runs as one busy section. Nothing
// when the file cannot be packed (it is missing, for one).
std::optional<PackedForm> PackedFormOfFile(UpdateContext& context, std::u16string_view path);
// Its digest text alone.
std::optional<std::string> PackedDigestOfFile(UpdateContext& context, std::u16string_view path);

// How a change to a live file ended: done or not, and the write that failed
// for lack of space or permission, when that is why not.
struct LiveFileChange {
  bool done = false;
  WriteOutcome writes;
};

// Puts a staged copy in the place of a live file in one step, after flushing
// it to disk, inside one busy section. A failure leaves an error-log line and
// the live file as it was. An empty folder in the file's place is removed
// first; a folder that holds files is left as it is, which counts as a write
// the installation does not permit. A link in the file's place is replaced
// itself, never what it points to.
[[nodiscard]] LiveFileChange ReplaceLiveFile(UpdateContext& context, std::u16string_view staged,
                                             std::u16string_view live);

// Deletes a live file inside one busy section. A file that is still there
// afterwards (held or protected) leaves an error-log line; not done then. A
// file that was not there counts as deleted.
[[nodiscard]] LiveFileChange DeleteLiveFile(UpdateContext& context, std::u16string_view live);

// The message that ends a run that failed: `failure`, or the one naming an
// installation that cannot be written when a write failed for lack of space
// or permission (`writes`, everything the run wrote).
Message FailureMessage(WriteOutcome writes, Message failure);

// The list about to be fetched is followed by transfers in parallel: their
// connections to the server are opened meanwhile (with more than one allowed).
void OpenTransferConnections(UpdateContext& context);

// Shows and logs the refusal of a signed list that does not verify, cannot be
// opened or holds an unsafe path, and pauses.
void RefuseList(UpdateContext& context);

// Nothing is left to fetch (the run completed, or the installation is up to
// date): the packed files fetched ahead, whole or in part, go.
void RemoveFetchedAhead(UpdateContext& context);

// `directory` (ending in "/") followed by a relative path.
std::u16string Under(std::u16string_view directory, std::u16string_view path);

void MakeDirectoriesAlong(std::u16string_view path);
void RemoveDirectoriesAlong(std::u16string_view path);

}  // namespace launcher
