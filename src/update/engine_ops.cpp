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

bool ReplaceLiveFile(UpdateContext& context, std::u16string_view staged, std::u16string_view live) {
  bool replaced = false;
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
    replaced = platform::FileExists(staged) && platform::SyncFile(staged) &&
               platform::MoveFileReplacing(staged, live);
    if (!replaced) {
      context.NoteWriteFailure(folderInTheWay ? platform::FileError::kDenied
                                              : platform::LastFileError());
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

std::int32_t RefusedStatus(const DownloadResult& result) {
  return result.HttpStatus();
}

std::string FailureAccount(std::string_view reason, std::int32_t refusedStatus) {
  if (!reason.empty()) {
    return std::string(reason);
  }
  return refusedStatus != 0 ? "HTTP " + std::to_string(refusedStatus) : std::string();
}

Message FailureMessage(const UpdateContext& context, Message failure) {
  return context.WriteFailure() != platform::FileError::kNone ? Message::kCannotWrite : failure;
}

void OpenTransferConnections(UpdateContext& context) {
  if (context.settings.maxConnections > 1) {
    context.Downloads().OpenConnectionsAhead(context.settings.maxConnections);
  }
}

void FetchAtOnce(UpdateContext& context, std::span<SmallFile> files, FetchWatch watch) {
  const std::atomic<bool>* cancel =
      watch.cancel != nullptr ? watch.cancel : &context.busy.StopFlag();
  const auto fetch = [&context, cancel, connected = watch.connected](SmallFile& file) {
    MakeDirectoriesAlong(file.localPath);
    const DownloadResult result =
        context.Downloads().StartDownload(file.url, file.localPath, {}, 0, cancel, connected);
    file.writeError = result.FileError();
    file.refusedStatus = RefusedStatus(result);
    file.failureReason = result.Reason();
    file.fetched = true;
  };
  std::size_t sequentialFrom = 0;
  if (context.settings.maxConnections > 1 && files.size() > 1) {
    // Every file but the first on a thread of its own, the first on this one;
    // a thread that cannot be started leaves its file (and the rest) to this
    // thread, afterwards.
    std::vector<std::exception_ptr> failures(files.size());
    std::vector<std::thread> helpers;
    helpers.reserve(files.size());
    std::size_t next = 1;
    try {
      for (; next < files.size(); ++next) {
        helpers.emplace_back([&fetch, &file = files[next], &failure = failures[next]] {
          try {
            fetch(file);
          } catch (...) {
            failure = std::current_exception();
          }
        });
      }
    } catch (const std::system_error&) {
    }
    try {
      fetch(files[0]);
    } catch (...) {
      failures[0] = std::current_exception();
    }
    for (auto& helper : helpers) {
      helper.join();
    }
    for (const auto& failure : failures) {
      if (failure) {
        std::rethrow_exception(failure);
      }
    }
    sequentialFrom = next;
  }
  for (std::size_t i = sequentialFrom; i < files.size(); ++i) {
    fetch(files[i]);
  }
}

PidAndVersion FetchPidAndVersion(UpdateContext& context, const ServerUrls& urls,
                                 std::u16string pidCopy, std::u16string versionCopy,
                                 FetchWatch watch) {
  std::array<SmallFile, 2> files{SmallFile{urls.pid, std::move(pidCopy)},
                                 SmallFile{urls.Version(), std::move(versionCopy)}};
  // One connection: the version only once the pid matched, as always.
  FetchAtOnce(context, std::span(files).first(context.settings.maxConnections > 1 ? 2 : 1), watch);
  return PidAndVersion{std::move(files[0]), std::move(files[1])};
}

PidCheck CheckServerPid(UpdateContext& context, const SmallFile& pid) {
  const std::u16string& pidCopy = pid.localPath;
  context.NoteWriteFailure(pid.writeError);
  context.NoteFailureReason(pid.failureReason);
  if (context.WriteFailure() != platform::FileError::kNone) {
    // What could be written of it is not the server's number.
    DeleteFileForced(pidCopy);
    return PidCheck::kCannotWrite;
  }
  const NumberFile number = ReadNumberFile(pidCopy);
  if (!number.opened) {
    return PidCheck::kNotFetched;
  }
  DeleteFileForced(pidCopy);
  const std::int32_t serverPid = number.value.value_or(0);
  if (serverPid == 0) {
    return PidCheck::kZero;
  }
  return serverPid == context.pidNumber ? PidCheck::kMatches : PidCheck::kMismatch;
}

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

std::optional<std::int32_t> ReadServerVersion(UpdateContext& context, SmallFile& version) {
  if (!version.fetched) {
    FetchAtOnce(context, std::span(&version, 1));
  }
  const std::u16string& versionCopy = version.localPath;
  context.NoteWriteFailure(version.writeError);
  context.NoteFailureReason(version.failureReason);
  if (context.WriteFailure() != platform::FileError::kNone) {
    DeleteFileForced(versionCopy);  // not the server's number
    return std::nullopt;
  }
  const NumberFile server = ReadNumberFile(versionCopy);
  if (!server.opened) {
    return std::nullopt;
  }
  DeleteFileForced(versionCopy);
  return server.value;
}

void TakeServerVersion(UpdateContext& context, SmallFile& version) {
  if (const auto number = ReadServerVersion(context, version)) {
    context.state.serverVersion = *number;
  }
}

void FetchServerVersion(UpdateContext& context) {
  SmallFile version{context.urls.Version(), context.paths.serverVersionCopy};
  TakeServerVersion(context, version);
}

std::optional<TransferIndex> TakeTransferIndex(UpdateContext& context, const SmallFile& fetched) {
  context.NoteWriteFailure(fetched.writeError);
  std::optional<TransferIndex> index;
  if (fetched.writeError == platform::FileError::kNone) {
    platform::File file = platform::File::OpenRegularForReading(fetched.localPath);
    const auto size = file.Size();
    std::string text;
    if (size && *size <= kMaxTransferIndexBytes) {
      text.resize(static_cast<std::size_t>(*size));
      if (file.ReadFull(text.data(), text.size()) == text.size()) {
        index = ParseTransferIndex(text);
      }
    }
  }
  DeleteFileForced(fetched.localPath);
  if (index && index->version != context.state.serverVersion) {
    index.reset();  // an index of another release: its bundles hold other files
  }
  return index;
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
