#include "update/engine_ops.h"

#include "integrity/md5_digest.h"
#include "net/download_manager.h"
#include "pack/pack.h"
#include "platform/file_ops.h"
#include "support/file_utils.h"
#include "update/state_files.h"
#include "update/transfer_callbacks.h"

namespace launcher {

std::optional<std::string> PackedDigestOfFile(UpdateContext& context, std::u16string_view path) {
  std::int32_t length = 0;
  std::uint8_t* raw = nullptr;
  context.busy.Run([&] { (void)CalcCompressFile(path, length, raw); });
  const PackBuffer packed(raw);
  if (!packed) {
    return std::nullopt;
  }
  return Md5OfBuffer(packed.get(), static_cast<std::size_t>(length), context.LowerBar());
}

std::string DigestOfFile(UpdateContext& context, std::u16string_view path) {
  return Md5OfFile(path, context.LowerBar());
}

bool UnpackFile(std::u16string_view packed, std::u16string_view destination) {
  return DecompressFile(packed, destination) != 0;
}

void FetchFile(UpdateContext& context, std::u16string_view url, std::u16string_view localPath) {
  (void)context.Downloads().StartDownload(url, localPath, DownloadCallback{}, 0);
}

void FetchPackedFile(UpdateContext& context, std::u16string_view url, TransferKind kind,
                     std::int32_t resumeOffset) {
  TransferCallbacks callbacks(context.state, context.display, context.logs, context.strings);
  const DownloadCallback callback =
      kind == TransferKind::kUpdate ? callbacks.UpdateCallback() : callbacks.FullCheckCallback();
  (void)context.Downloads().StartDownload(url, files::kDownloadScratch, callback, resumeOffset);
}

bool ReplaceLiveFile(UpdateContext& context, std::u16string_view staged, std::u16string_view live) {
  bool replaced = false;
  context.busy.Run([&] {
    // The staged copy reaches the disk before it takes the live file's place.
    (void)platform::SyncFile(staged);
    replaced = context.logs.ReplaceFileLogged(staged, live);
  });
  return replaced;
}

bool ServerPidMatches(UpdateContext& context) {
  MakeDirectories(files::kLocalPidCopy, files::kLocalPidCopy.size());
  FetchFile(context, context.urls.pid, files::kLocalPidCopy);
  const NumberFile pid = ReadNumberFile(files::kLocalPidCopy);
  if (!pid.opened) {
    context.ShowAndLog(26);
    return false;
  }
  DeleteFileForced(files::kLocalPidCopy);
  const std::int32_t serverPid = pid.value.value_or(0);
  if (serverPid == 0) {
    context.ShowAndLog(25);
    return false;
  }
  if (serverPid != context.pidNumber) {
    context.ShowAndLog(27);
    return false;
  }
  return true;
}

void FetchServerVersion(UpdateContext& context) {
  MakeDirectories(files::kServerVersionCopy, files::kServerVersionCopy.size());
  FetchFile(context, context.urls.patcher + u"version", files::kServerVersionCopy);
  const NumberFile server = ReadNumberFile(files::kServerVersionCopy);
  if (server.opened) {
    if (server.value) {
      context.state.serverVersion = *server.value;
    }
    DeleteFileForced(files::kServerVersionCopy);
  }
}

std::uint32_t WaitForRetry(UpdateContext& context, std::uint32_t since) {
  std::uint32_t now = 0;
  do {
    context.clock.Sleep(kWaitStep);
    context.busy.LeaveBusySection();
    now = context.clock.TickCount();
  } while (TicksBetween(since, now) <= kRetrySpacing);
  return now;
}

void RefuseList(UpdateContext& context) {
  context.Log(11);
  context.Show(12);
  context.ClearSecond();
  context.clock.Sleep(kListFailurePause);
}

std::u16string PackedFileUrl(const UpdateContext& context, std::string_view expandedPath) {
  std::u16string url = context.urls.patcherFile;
  for (const char c : expandedPath) {
    url.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  return url;
}

std::u16string Under(std::u16string_view directory, std::u16string_view path) {
  return std::u16string(directory) + std::u16string(path);
}

}  // namespace launcher
