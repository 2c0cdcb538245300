// What the server's pid number, version number and transfer index, fetched as small files, say.
#include "update/server_answers.h"

#include <span>
#include <string>

#include "platform/file.h"
#include "support/file_utils.h"
#include "update/state_files.h"
#include "update/update_context.h"

namespace launcher {

// Checks run in a fixed order: a failed write wins over everything, so a partly written copy is
// never read; an unopened copy means the fetch left nothing to delete.
PidCheck CheckServerPid(UpdateContext& context, const SmallFile& pid, WriteOutcome before) {
  const std::u16string& pidCopy = pid.localPath;
  context.NoteFailureReason(pid.failureReason);
  before.Add(pid.writeError);
  if (before.Failed()) {
    // What could be written of it is not the server's number.
    DeleteFileForced(pidCopy);
    return PidCheck::kCannotWrite;
  }
  const NumberFile number = ReadNumberFile(pidCopy);
  if (!number.opened) {
    return PidCheck::kNotFetched;
  }
  DeleteFileForced(pidCopy);
  // A copy that opens but holds no number counts as 0, the same as a server that says 0.
  const std::int32_t serverPid = number.value.value_or(0);
  if (serverPid == 0) {
    return PidCheck::kZero;
  }
  return serverPid == context.pidNumber ? PidCheck::kMatches : PidCheck::kMismatch;
}

// kMatches shows nothing; only kNotFetched goes through ShowAndLogFailure, which carries the
// reason noted by CheckServerPid.
void ShowPidRefusal(UpdateContext& context, PidCheck check) {
  switch (check) {
    case PidCheck::kMatches:
      break;
    case PidCheck::kCannotWrite:
      context.ShowAndLog(Message::kCannotWrite);
      break;
    case PidCheck::kNotFetched:
      context.ShowAndLogFailure(Message::kPidFetchFailed);
      break;
    case PidCheck::kZero:
      context.ShowAndLog(Message::kNoServerVersion);
      break;
    case PidCheck::kMismatch:
      context.ShowAndLog(Message::kPidMismatch);
      break;
  }
}

ServerVersionRead ReadServerVersion(UpdateContext& context, SmallFile& version) {
  if (!version.fetched) {
    // A version already fetched, as in a server race, is not asked for again.
    FetchAtOnce(context, std::span(&version, 1));
  }
  const std::u16string& versionCopy = version.localPath;
  context.NoteFailureReason(version.failureReason);
  // The write outcome starts from this copy's error alone, unlike CheckServerPid, which adds the
  // earlier writes.
  ServerVersionRead read{std::nullopt, WriteOutcome::Of(version.writeError)};
  if (read.writes.Failed()) {
    DeleteFileForced(versionCopy);  // not the server's number
    return read;
  }
  const NumberFile server = ReadNumberFile(versionCopy);
  if (!server.opened) {
    // With no copy, `number` stays empty and there is nothing to delete.
    return read;
  }
  DeleteFileForced(versionCopy);
  read.number = server.value;
  return read;
}

WriteOutcome FetchServerVersion(UpdateContext& context) {
  SmallFile version{context.urls.Version(), context.paths.serverVersionCopy};
  const ServerVersionRead read = ReadServerVersion(context, version);
  // An empty number leaves the earlier server version in the state.
  if (read.number) {
    context.state.serverVersion = *read.number;
  }
  return read.writes;
}

std::optional<TransferIndex> TakeTransferIndex(UpdateContext& context, const SmallFile& fetched) {
  std::optional<TransferIndex> index;
  if (fetched.writeError == platform::FileError::kNone) {
    platform::File file = platform::File::OpenRegularForReading(fetched.localPath);
    const auto size = file.Size();
    std::string text;
    // A missing size, a size over kMaxTransferIndexBytes or a short read leaves the index empty.
    if (size && *size <= kMaxTransferIndexBytes) {
      text.resize(static_cast<std::size_t>(*size));
      if (file.ReadFull(text.data(), text.size()) == text.size()) {
        index = ParseTransferIndex(text);
      }
    }
  }
  // The copy goes in every case, even after a write error.
  DeleteFileForced(fetched.localPath);
  // For example, an index for version 41 while the run's server version is 42 is dropped.
  if (index && index->version != context.state.serverVersion) {
    index.reset();  // an index of another release: its bundles hold other files
  }
  return index;
}

}  // namespace launcher
