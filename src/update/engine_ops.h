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

namespace launcher {

// The packed form of `path` (what the server serves for the same content):
// its digest text and length; the packing runs as one busy section. Nothing
// when the file cannot be packed (it is missing, for one).
std::optional<PackedForm> PackedFormOfFile(UpdateContext& context, std::u16string_view path);
// Its digest text alone.
std::optional<std::string> PackedDigestOfFile(UpdateContext& context, std::u16string_view path);

// Puts a staged copy in the place of a live file in one step, after flushing
// it to disk, inside one busy section. A failure leaves an error-log line and
// the live file as it was. An empty folder in the file's place is removed
// first; a folder that holds files is left as it is, and the run notes that
// the installation cannot be written. A link in the file's place is replaced
// itself, never what it points to.
[[nodiscard]] bool ReplaceLiveFile(UpdateContext& context, std::u16string_view staged,
                                   std::u16string_view live);

// Deletes a live file inside one busy section. A file that is still there
// afterwards (held or protected) leaves an error-log line; false then. A file
// that was not there counts as deleted.
[[nodiscard]] bool DeleteLiveFile(UpdateContext& context, std::u16string_view live);

// The message that ends a run that failed: `failure`, or the one naming an
// installation that cannot be written when a write failed for lack of space
// or permission.
Message FailureMessage(const UpdateContext& context, Message failure);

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
