#include "net/download_manager.h"

#include <curl/curl.h>

#include <mutex>
#include <optional>
#include <vector>

#include "net/connections_ahead.h"

namespace launcher {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Idle handles beyond this many are closed when they come back.
constexpr std::size_t kMaxIdleHandles = 16;

}  // namespace

struct DownloadManager::Pool {
  std::mutex mutex;
  // The most recently used last: it has the warmest connection.
  std::vector<EasyHandle> idle;
  std::int32_t lent = 0;
  // Where the last download's connection went.
  std::optional<platform::SocketAddress> server;

  EasyHandle Take() {
    {
      const std::lock_guard lock(mutex);
      ++lent;
      if (!idle.empty()) {
        EasyHandle handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void Give(EasyHandle handle) {
    // The connection the handle keeps (none when the answer ended it).
    std::optional<platform::SocketAddress> peer;
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (handle && curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
        socket != CURL_SOCKET_BAD) {
      peer = platform::PeerAddress(socket);
    }
    const std::lock_guard lock(mutex);
    --lent;
    if (peer) {
      server = peer;
    }
    if (handle && idle.size() < kMaxIdleHandles) {
      idle.push_back(std::move(handle));
    }
  }
};

DownloadManager::DownloadManager(Clock& clock, DownloadOptions options)
    : clock_(clock),
      options_(options),
      pool_(std::make_unique<Pool>()),
      ahead_(std::make_unique<ConnectionsAhead>(clock, options.connectTimeoutMilliseconds)) {
  options_.sockets = ahead_.get();
  // libcurl counts its initialisations; each manager holds one.
  libraryReady_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

DownloadManager::~DownloadManager() {
  pool_.reset();
  ahead_.reset();
  if (libraryReady_) {
    curl_global_cleanup();
  }
}

DownloadResult DownloadManager::StartDownload(std::u16string_view url,
                                              std::u16string_view localPath,
                                              const DownloadCallback& callback,
                                              std::int32_t resumeOffset,
                                              const std::atomic<bool>* cancel,
                                              DownloadBounds bounds) {
  EasyHandle handle = pool_->Take();
  // A stop thrown by the callback leaves the handle to be closed: its
  // connection is in the middle of an answer.
  const DownloadResult result = [&] {
    HttpDownloader downloader(url, localPath, callback, resumeOffset, clock_, options_,
                              handle.get(), cancel, bounds);
    return downloader.Run();
  }();
  pool_->Give(std::move(handle));
  return result;
}

void DownloadManager::OpenConnectionsAhead(std::int32_t connections) {
  std::optional<platform::SocketAddress> server;
  std::int32_t held = 0;
  {
    const std::lock_guard lock(pool_->mutex);
    server = pool_->server;
    held = pool_->lent + static_cast<std::int32_t>(pool_->idle.size());
  }
  if (server) {
    ahead_->Open(*server, connections - held);
  }
}

}  // namespace launcher
