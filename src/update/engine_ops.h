// The small steps that the update runs share.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/transfer_index.h"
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

// The status of an answer that refused a request (above 206); 0 when the
// request did not end so.
std::int32_t RefusedStatus(const DownloadResult& result);

// Why a request failed, in words: `reason` (the transport's), or else the
// status of a refusing answer ("HTTP 503"); empty when neither says.
std::string FailureAccount(std::string_view reason, std::int32_t refusedStatus);

// The message that ends a run that failed: `failure`, or the one naming an
// installation that cannot be written when a write failed for lack of space
// or permission.
Message FailureMessage(const UpdateContext& context, Message failure);

// The list about to be fetched is followed by transfers in parallel: their
// connections to the server are opened meanwhile (with more than one allowed).
void OpenTransferConnections(UpdateContext& context);

// A small file fetched without progress notices, and why its local copy
// could not be written (kNone when nothing failed).
struct SmallFile {
  std::u16string url;
  std::u16string localPath;
  platform::FileError writeError = platform::FileError::kNone;
  // Why the request failed, in words, when a transport failure ended it.
  std::string failureReason = {};
  // The status of an answer that refused the request (above 206); 0 otherwise.
  std::int32_t refusedStatus = 0;
  bool fetched = false;

  // Why the request failed, in words: the transport's reason, or the status
  // that refused it; empty when it did not fail.
  std::string Account() const { return FailureAccount(failureReason, refusedStatus); }
};

// What a caller watches of small files fetched on other threads.
struct FetchWatch {
  // Ends the transfers early once true; the stop request when none is given.
  const std::atomic<bool>* cancel = nullptr;
  // Turns true once a connection to the server is up.
  std::atomic<bool>* connected = nullptr;
};

// Fetches the files at once, each on a connection of its own, when the run
// may use more than one (one after another, in order, otherwise), and returns
// when every one has ended. Their write failures are left for the caller to
// note, in the order in which it reads the files.
void FetchAtOnce(UpdateContext& context, std::span<SmallFile> files, FetchWatch watch = {});

// The server's pid number and version number, fetched at once (they do not
// depend on each other) when the run may use more than one connection. With
// one, only the pid is fetched here, and the version when it is taken.
struct PidAndVersion {
  SmallFile pid;
  SmallFile version;
};
// From the server of `urls`, into the given local copies.
PidAndVersion FetchPidAndVersion(UpdateContext& context, const ServerUrls& urls,
                                 std::u16string pidCopy, std::u16string versionCopy,
                                 FetchWatch watch = {});

// What the server's pid number, fetched into a local copy, says.
enum class PidCheck : std::uint8_t {
  kMatches,
  kCannotWrite,  // the local copy could not be written (or an earlier write failed)
  kNotFetched,   // the request failed: no local copy
  kZero,         // the server has no pid number
  kMismatch,     // the server's pid number is another than the local one
};

// Compares the server's pid number, fetched into `pid`, with the local one,
// noting the request's write failure and reason. Shows nothing. The local
// copy goes either way.
[[nodiscard]] PidCheck CheckServerPid(UpdateContext& context, const SmallFile& pid);
// The message that ends a run whose pid check said `check` (26, 25, 27 or
// 47), shown and logged; the reason noted goes with 26.
void ShowPidRefusal(UpdateContext& context, PidCheck check);

// The server version fetched into `version` (fetched now when it was not
// yet), noting the request's write failure and reason; nothing when the copy
// is missing, could not be written or holds no number. The local copy goes.
std::optional<std::int32_t> ReadServerVersion(UpdateContext& context, SmallFile& version);
// Reads it into the engine state; nothing leaves the value as it was.
void TakeServerVersion(UpdateContext& context, SmallFile& version);
// The same with the version fetched here.
void FetchServerVersion(UpdateContext& context);

// The transfer index fetched into `fetched` (the local copy goes): nothing
// when the server has none, or it is cut, malformed, too long, or belongs to
// another version than the run's server version.
std::optional<TransferIndex> TakeTransferIndex(UpdateContext& context, const SmallFile& fetched);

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
