#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update/update_context.h"

namespace launcher {

// The operations the update passes share: packing and digests, downloads,
// unpacking and the replacement of live files.

// The digest text of the packed form of `path` (what the server serves for the
// same content); the packing runs as one busy section. Nothing when the file
// cannot be packed (it is missing, for one).
std::optional<std::string> PackedDigestOfFile(UpdateContext& context, std::u16string_view path);

// The digest text of a file as it is on disk; moves the lower bar 0 to 100.
std::string DigestOfFile(UpdateContext& context, std::u16string_view path);

// Unpacks a downloaded packed file into `destination`; false on any failure,
// with `destination` then left as it was.
bool UnpackFile(std::u16string_view packed, std::u16string_view destination);

// A small file (pid, version, a list) fetched without progress notices; its
// outcome shows only in the local file.
void FetchFile(UpdateContext& context, std::u16string_view url, std::u16string_view localPath);

// Which transfer callback reports a packed-file transfer.
enum class TransferKind { kFullCheck, kUpdate };

// A packed file fetched into the download scratch file with the given
// callback, resuming at `resumeOffset`; the callback sets the engine's
// transfer values.
void FetchPackedFile(UpdateContext& context, std::u16string_view url, TransferKind kind,
                     std::int32_t resumeOffset);

// Puts a staged copy in the place of a live file in one step, after flushing
// it to disk, inside one busy section. A failure leaves an error-log line and
// the live file as it was; returns whether the replacement happened.
bool ReplaceLiveFile(UpdateContext& context, std::u16string_view staged, std::u16string_view live);

// Fetches the server's pid number and compares it with the local one. False,
// with the reason shown and logged (26, 25 or 27), when the run cannot go on.
bool ServerPidMatches(UpdateContext& context);

// Fetches the server version into the engine state; a missing file or one
// without a number leaves the value as it was.
void FetchServerVersion(UpdateContext& context);

// The retry pacing of packed-file transfers.
inline constexpr std::uint32_t kRetrySpacing = 10000;  // ms from one attempt to the next
inline constexpr std::uint32_t kEntryBudget = 20000;   // ms per entry from its first attempt
inline constexpr std::uint32_t kWaitStep = 200;        // ms between two looks at the clock
inline constexpr std::uint32_t kListFailurePause = 300;

// Waits in steps (each a stop point) until more than the retry spacing has
// passed since `since`; returns the tick count it stopped at.
std::uint32_t WaitForRetry(UpdateContext& context, std::uint32_t since);

// Shows and logs the refusal of a signed list that does not verify, cannot be
// opened or holds an unsafe path.
void RefuseList(UpdateContext& context);

// The download URL of a list entry: the patcher file URL and the expanded,
// still encoded list path widened unit by unit.
std::u16string PackedFileUrl(const UpdateContext& context, std::string_view expandedPath);

// `directory` (ending in "/") followed by a relative path.
std::u16string Under(std::u16string_view directory, std::u16string_view path);

}  // namespace launcher
