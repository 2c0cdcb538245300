#pragma once

#include <cstdint>
#include <string_view>

#include "net/http_downloader.h"
#include "platform/clock.h"

namespace launcher {

// The engine's handle for downloads: one per update run, created before the
// first download and reached by reference. It holds nothing a download
// depends on; each StartDownload runs a new HttpDownloader.
class DownloadManager {
 public:
  explicit DownloadManager(Clock& clock, DownloadOptions options = {});
  virtual ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Downloads `url` (absolute "http://" or "https://") into `localPath` on the
  // calling thread, resuming at `resumeOffset` when it is above 0, delivers
  // the notices to `callback` (which may be empty) and returns how the
  // download ended. A StopRequested thrown by the callback passes through.
  [[nodiscard]] virtual DownloadResult StartDownload(std::u16string_view url,
                                                     std::u16string_view localPath,
                                                     const DownloadCallback& callback,
                                                     std::int32_t resumeOffset);

  const DownloadOptions& Options() const { return options_; }

 private:
  Clock& clock_;
  DownloadOptions options_;
  bool libraryReady_ = false;
};

}  // namespace launcher
