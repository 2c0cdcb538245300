// What the server's pid number, version number and transfer index, fetched as small files, say.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/transfer_index.h"
#include "update/small_files.h"
#include "update/write_outcome.h"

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
// noting the request's reason. `before`: what the run could not write before
// it: a run that cannot write its installation takes no server's answer.
// Shows nothing. The local copy goes either way.
[[nodiscard]] PidCheck CheckServerPid(UpdateContext& context, const SmallFile& pid,
                                      WriteOutcome before);
// The message that ends a run whose pid check said `check` (26, 25, 27 or
// 47), shown and logged; the reason noted goes with 26.
void ShowPidRefusal(UpdateContext& context, PidCheck check);

// The server version fetched into a local copy, and whether the copy could be
// written.
struct ServerVersionRead {
  // Nothing when the copy is missing, could not be written or holds no number.
  std::optional<std::int32_t> number;
  WriteOutcome writes;
};

// The server version fetched into `version` (fetched now when it was not
// yet), noting the request's reason. The local copy goes.
[[nodiscard]] ServerVersionRead ReadServerVersion(UpdateContext& context, SmallFile& version);
// Fetches the server version here and reads it into the engine state; nothing
// leaves the value as it was.
[[nodiscard]] WriteOutcome FetchServerVersion(UpdateContext& context);

// The transfer index fetched into `fetched` (the local copy goes): nothing
// when the server has none, or it is cut, malformed, too long, or belongs to
// another version than the run's server version. The copy's write failure is
// the caller's to count.
std::optional<TransferIndex> TakeTransferIndex(UpdateContext& context, const SmallFile& fetched);

}  // namespace launcher
