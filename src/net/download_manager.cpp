#include "net/download_manager.h"

#include <curl/curl.h>

namespace launcher {

DownloadManager::DownloadManager(Clock& clock, DownloadOptions options)
    : clock_(clock), options_(options) {
  // libcurl counts its initialisations; each manager holds one.
  libraryReady_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

DownloadManager::~DownloadManager() {
  if (libraryReady_) {
    curl_global_cleanup();
  }
}

DownloadResult DownloadManager::StartDownload(std::u16string_view url,
                                              std::u16string_view localPath,
                                              const DownloadCallback& callback,
                                              std::int32_t resumeOffset) {
  HttpDownloader downloader(url, localPath, callback, resumeOffset, clock_, options_);
  return downloader.Run();
}

}  // namespace launcher
