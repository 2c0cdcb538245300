// Small files fetched from the server without progress notices, several at once.
#include "update/small_files.h"

#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "net/download_manager.h"
#include "update/engine_ops.h"
#include "update/update_context.h"

namespace launcher {

std::int32_t RefusedStatus(const DownloadResult& result) {
  return result.HttpStatus();
}

std::string FailureAccount(std::string_view reason, std::int32_t refusedStatus) {
  if (!reason.empty()) {
    return std::string(reason);
  }
  return refusedStatus != 0 ? "HTTP " + std::to_string(refusedStatus) : std::string();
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

}  // namespace launcher
