// The small steps that the update runs share.
#include "update/engine_ops.h"

#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "net/download_manager.h"
#include "pack/pack.h"
#include "platform/file.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "update/partial_files.h"
#include "update/retry_pacing.h"
#include "update/state_files.h"

namespace launcher {

std::optional<PackedForm> PackedFormOfFile(UpdateContext& context, std::u16string_view path) {
  std::int32_t length = 0;
  std::uint8_t* raw = nullptr;
  bool packed = false;
  context.busy.Run([&] { packed = CalcCompressFile(path, length, raw); });
  const PackBuffer buffer(raw);
  if (!packed || !buffer) {
    return std::nullopt;
  }
  return PackedForm{Md5OfBuffer(buffer.get(), static_cast<std::size_t>(length), context.LowerBar()),
                    static_cast<std::uint64_t>(length)};
}

std::optional<std::string> PackedDigestOfFile(UpdateContext& context, std::u16string_view path) {
  auto form = PackedFormOfFile(context, path);
  return form ? std::optional(std::move(form->digest)) : std::nullopt;
}

LiveFileChange ReplaceLiveFile(UpdateContext& context, std::u16string_view staged,
                               std::u16string_view live) {
  LiveFileChange change;
  context.busy.Run([&] {
    platform::SetFileAttributesNormal(staged);
    platform::SetFileAttributesNormal(live);
    // An empty folder in the file's place holds nothing to lose: it goes. One
    // that holds files stays: the file cannot be written there, which the
    // run names as it names a file it may not write.
    const bool folderInTheWay =
        platform::IsDirectory(live) && !platform::RemoveEmptyDirectory(live);
    // The staged copy reaches the disk before it takes the live file's place
    // in one rename; a copy that cannot be flushed is not put there.
    change.done = platform::FileExists(staged) && platform::SyncFile(staged) &&
                  platform::MoveFileReplacing(staged, live);
    if (!change.done) {
      change.writes.Add(folderInTheWay ? platform::FileError::kDenied : platform::LastFileError());
      context.logs.LogFailedMove(staged, live);
    }
  });
  return change;
}

LiveFileChange DeleteLiveFile(UpdateContext& context, std::u16string_view live) {
  LiveFileChange change;
  context.busy.Run([&] {
    platform::SetFileAttributesNormal(live);
    change.done = platform::RemoveFile(live) || !platform::FileExists(live);
    if (!change.done) {
      change.writes.Add(platform::LastFileError());
      context.logs.LogFailedDelete(live);
    }
  });
  return change;
}

Message FailureMessage(WriteOutcome writes, Message failure) {
  return writes.Failed() ? Message::kCannotWrite : failure;
}

void OpenTransferConnections(UpdateContext& context) {
  if (context.settings.maxConnections > 1) {
    context.Downloads().OpenConnectionsAhead(context.settings.maxConnections);
  }
}

void RefuseList(UpdateContext& context) {
  context.LogFailure(Message::kListRefused);
  context.Show(Message::kListRefusedStatus);
  context.ClearSecond();
  context.clock.Sleep(kListFailurePause);
}

void RemoveFetchedAhead(UpdateContext& context) {
  // Only the files the launcher makes there: a folder the player put in its
  // place keeps what else it holds.
  context.busy.Run([&] { PartialFiles(context.paths.fetchAheadDirectory).RemoveAll(); });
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
