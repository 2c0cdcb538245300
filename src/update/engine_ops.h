#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_context.h"

namespace launcher {

// The small steps the update runs share.

// The digest text of the packed form of `path` (what the server serves for the
// same content); the packing runs as one busy section. Nothing when the file
// cannot be packed (it is missing, for one).
std::optional<std::string> PackedDigestOfFile(UpdateContext& context, std::u16string_view path);

// Puts a staged copy in the place of a live file in one step, after flushing
// it to disk, inside one busy section. A failure leaves an error-log line and
// the live file as it was.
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

// A small file (pid, version, a list) fetched without progress notices; its
// outcome shows in the local file, which is there only after a successful
// answer.
void FetchFile(UpdateContext& context, std::u16string_view url, std::u16string_view localPath);

// Fetches the server's pid number and compares it with the local one. False,
// with the reason shown and logged (26, 25 or 27), when the run cannot go on.
[[nodiscard]] bool ServerPidMatches(UpdateContext& context);

// Fetches the server version into the engine state; a missing file or one
// without a number leaves the value as it was.
void FetchServerVersion(UpdateContext& context);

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
