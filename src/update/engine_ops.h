#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/packed_file_transfer.h"
#include "update/update_context.h"

namespace launcher {

// The small steps the update runs share.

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

// A small file (pid, version, a list) fetched without progress notices; its
// outcome shows in the local file, which is there only after a successful
// answer.
void FetchFile(UpdateContext& context, std::u16string_view url, std::u16string_view localPath);

// A small file fetched without progress notices, and why its local copy
// could not be written (kNone when nothing failed).
struct SmallFile {
  std::u16string url;
  std::u16string localPath;
  platform::FileError writeError = platform::FileError::kNone;
  // Why the request failed, in words, when a transport failure ended it.
  std::string failureReason = {};
  bool fetched = false;
};

// Fetches the files at once, each on a connection of its own, when the run
// may use more than one (one after another, in order, otherwise), and returns
// when every one has ended. Their write failures are left for the caller to
// note, in the order in which it reads the files.
void FetchAtOnce(UpdateContext& context, std::span<SmallFile> files);

// The server's pid number and version number, fetched at once (they do not
// depend on each other) when the run may use more than one connection. With
// one, only the pid is fetched here, and the version when it is taken.
struct PidAndVersion {
  SmallFile pid;
  SmallFile version;
};
PidAndVersion FetchPidAndVersion(UpdateContext& context);

// Compares the server's pid number, fetched into `pid`, with the local one.
// False, with the reason shown and logged (26, 25 or 27), when the run cannot
// go on. The local copy goes either way.
[[nodiscard]] bool ServerPidMatches(UpdateContext& context, const SmallFile& pid);

// Reads the server version fetched into `version` (fetched now when it was
// not yet) into the engine state and deletes the local copy; a missing file or
// one without a number leaves the value as it was.
void TakeServerVersion(UpdateContext& context, SmallFile& version);
// The same with the version fetched here.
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
