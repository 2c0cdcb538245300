// What the server's pid number, version number and transfer index, fetched as small files, say.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/transfer_index.h"
#include "update/small_files.h"

namespace launcher {

class UpdateContext;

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

}  // namespace launcher
