#include "update/engine_ops.h"

#include "net/download_manager.h"
#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "update/retry_pacing.h"
#include "update/state_files.h"

namespace launcher {

std::optional<std::string> PackedDigestOfFile(UpdateContext& context, std::u16string_view path) {
  std::int32_t length = 0;
  std::uint8_t* raw = nullptr;
  bool packed = false;
  context.busy.Run([&] { packed = CalcCompressFile(path, length, raw); });
  const PackBuffer buffer(raw);
  if (!packed || !buffer) {
    return std::nullopt;
  }
  return Md5OfBuffer(buffer.get(), static_cast<std::size_t>(length), context.LowerBar());
}

bool ReplaceLiveFile(UpdateContext& context, std::u16string_view staged, std::u16string_view live) {
  bool replaced = false;
  context.busy.Run([&] {
    platform::SetFileAttributesNormal(staged);
    platform::SetFileAttributesNormal(live);
    // The staged copy reaches the disk before it takes the live file's place
    // in one rename; a copy that cannot be flushed is not put there.
    replaced = platform::FileExists(staged) && platform::SyncFile(staged) &&
               platform::MoveFileReplacing(staged, live);
    if (!replaced) {
      context.NoteWriteFailure(platform::LastFileError());
      context.logs.LogFailedMove(staged, live);
    }
  });
  return replaced;
}

bool DeleteLiveFile(UpdateContext& context, std::u16string_view live) {
  bool deleted = false;
  context.busy.Run([&] {
    platform::SetFileAttributesNormal(live);
    deleted = platform::RemoveFile(live) || !platform::FileExists(live);
    if (!deleted) {
      context.NoteWriteFailure(platform::LastFileError());
      context.logs.LogFailedDelete(live);
    }
  });
  return deleted;
}

Message FailureMessage(const UpdateContext& context, Message failure) {
  return context.WriteFailure() != platform::FileError::kNone ? Message::kCannotWrite : failure;
}

void OpenTransferConnections(UpdateContext& context) {
  if (context.settings.maxConnections > 1) {
    context.Downloads().OpenConnectionsAhead(context.settings.maxConnections);
  }
}

void FetchFile(UpdateContext& context, std::u16string_view url, std::u16string_view localPath) {
  // Whether the file arrived is seen in the file itself: the downloader
  // writes its target only after a successful answer. A target that could
  // not be written is remembered, so the run can name a full disk.
  const DownloadResult result =
      context.Downloads().StartDownload(url, localPath, {}, 0, &context.busy.StopFlag());
  context.NoteWriteFailure(result.fileError);
  context.NoteFailureReason(result.reason);
}

bool ServerPidMatches(UpdateContext& context) {
  const std::u16string& pidCopy = context.paths.localPidCopy;
  MakeDirectoriesAlong(pidCopy);
  FetchFile(context, context.urls.pid, pidCopy);
  if (context.WriteFailure() != platform::FileError::kNone) {
    // What could be written of it is not the server's number.
    DeleteFileForced(pidCopy);
    context.ShowAndLog(Message::kCannotWrite);
    return false;
  }
  const NumberFile pid = ReadNumberFile(pidCopy);
  if (!pid.opened) {
    context.ShowAndLogFailure(Message::kPidFetchFailed);
    return false;
  }
  DeleteFileForced(pidCopy);
  const std::int32_t serverPid = pid.value.value_or(0);
  if (serverPid == 0) {
    context.ShowAndLog(Message::kNoServerVersion);
    return false;
  }
  if (serverPid != context.pidNumber) {
    context.ShowAndLog(Message::kPidMismatch);
    return false;
  }
  return true;
}

void FetchServerVersion(UpdateContext& context) {
  const std::u16string& versionCopy = context.paths.serverVersionCopy;
  MakeDirectoriesAlong(versionCopy);
  FetchFile(context, context.urls.Version(), versionCopy);
  if (context.WriteFailure() != platform::FileError::kNone) {
    DeleteFileForced(versionCopy);  // not the server's number
    return;
  }
  const NumberFile server = ReadNumberFile(versionCopy);
  if (server.opened) {
    if (server.value) {
      context.state.serverVersion = *server.value;
    }
    DeleteFileForced(versionCopy);
  }
}

void RefuseList(UpdateContext& context) {
  context.LogFailure(Message::kListRefused);
  context.Show(Message::kListRefusedStatus);
  context.ClearSecond();
  context.clock.Sleep(kListFailurePause);
}

void RemoveFetchedAhead(UpdateContext& context) {
  context.busy.Run(
      [&] { static_cast<void>(platform::RemoveTree(context.paths.fetchAheadDirectory)); });
}

std::u16string Under(std::u16string_view directory, std::u16string_view path) {
  return std::u16string(directory) + std::u16string(path);
}

void MakeDirectoriesAlong(std::u16string_view path) {
  MakeDirectories(path, path.size());
}

void RemoveDirectoriesAlong(std::u16string_view path) {
  RemoveDirectories(path, path.size());
}

}  // namespace launcher
