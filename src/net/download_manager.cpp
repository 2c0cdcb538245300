// The run's handle for downloads, which keeps their connections alive between them.
#include "net/download_manager.h"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/connections_ahead.h"
#include "net/multiplexer.h"
#include "net/system_proxies.h"
#include "net/url_split.h"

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
  struct Idle {
    EasyHandle handle;
    std::string origin;  // the server its last download went to
  };

  std::mutex mutex;
  // The most recently used last: it has the warmest connection.
  std::vector<Idle> idle;
  std::int32_t lent = 0;
  // Where the last download's connection went, and the server it was for.
  std::optional<platform::SocketAddress> server;
  std::string serverOrigin;
  // That connection carries parallel exchanges as streams of its own.
  bool multiplexed = false;

  EasyHandle Take() {
    {
      const std::lock_guard lock(mutex);
      ++lent;
      if (!idle.empty()) {
        EasyHandle handle = std::move(idle.back().handle);
        idle.pop_back();
        return handle;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // `kept`: the connection the handle's download left open (none when the
  // answer ended it).
  void Give(EasyHandle handle, std::string origin, const KeptConnection& kept) {
    const std::lock_guard lock(mutex);
    --lent;
    Note(origin, kept);
    if (handle && idle.size() < kMaxIdleHandles) {
      idle.push_back(Idle{std::move(handle), std::move(origin)});
    }
  }

  // Where a download's connection went (under the lock).
  void Note(const std::string& origin, const KeptConnection& kept) {
    if (kept.peer) {
      server = kept.peer;
      serverOrigin = origin;
      multiplexed = kept.multiplexed;
    }
  }
};

DownloadManager::DownloadManager(Clock& clock, DownloadOptions options)
    : clock_(clock),
      options_(options),
      pool_(std::make_unique<Pool>()),
      ahead_(std::make_unique<ConnectionsAhead>(clock, options.connectTimeoutMilliseconds)),
      proxies_(std::make_unique<SystemProxies>()) {
  options_.sockets = ahead_.get();
  options_.proxies = proxies_.get();
  // libcurl counts its initialisations; each manager holds one.
  libraryReady_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  multiplexer_ = std::make_unique<Multiplexer>();
  options_.multiplexer = multiplexer_.get();
}

DownloadManager::~DownloadManager() {
  // Its connections first, then the handles that used them.
  multiplexer_.reset();
  pool_.reset();
  ahead_.reset();
  proxies_.reset();
  if (libraryReady_) {
    curl_global_cleanup();
  }
}

DownloadResult DownloadManager::StartDownload(std::u16string_view url,
                                              std::u16string_view localPath,
                                              const DownloadCallback& callback,
                                              std::int32_t resumeOffset,
                                              const std::atomic<bool>* cancel,
                                              std::atomic<bool>* connected, DownloadBounds bounds) {
  return Run(url, [&](void* easy, KeptConnection& kept) {
    HttpDownloader downloader(url, localPath, callback, resumeOffset, clock_, options_, easy,
                              cancel, connected, bounds);
    const DownloadResult ended = downloader.Run();
    kept = downloader.Kept();
    return ended;
  });
}

DownloadResult DownloadManager::StartRangeDownload(std::u16string_view url, ByteRange range,
                                                   BodySink& sink, const std::atomic<bool>* cancel,
                                                   DownloadBounds bounds) {
  return Run(url, [&](void* easy, KeptConnection& kept) {
    HttpDownloader downloader(url, range, sink, clock_, options_, easy, cancel, bounds);
    const DownloadResult ended = downloader.Run();
    kept = downloader.Kept();
    return ended;
  });
}

DownloadResult DownloadManager::Run(std::u16string_view url, const Download& download) {
  const std::string origin = UrlOrigin(url).value_or(std::string());
  KeptConnection kept;
  if (options_.multiplexer->Ready() && url.starts_with(u"https://")) {
    // Its connection is the multiplexer's: the download makes a handle of its
    // own (a pooled one whose stream ended while others went on keeps state
    // of that exchange).
    const DownloadResult result = download(nullptr, kept);
    const std::lock_guard lock(pool_->mutex);
    pool_->Note(origin, kept);
    return result;
  }
  EasyHandle handle = pool_->Take();
  // A stop thrown by the callback leaves the handle to be closed: its
  // connection is in the middle of an answer.
  const DownloadResult result = download(handle.get(), kept);
  pool_->Give(std::move(handle), origin, kept);
  return result;
}

void DownloadManager::OpenConnectionsAhead(std::int32_t connections) {
  std::optional<platform::SocketAddress> server;
  std::string origin;
  std::int32_t held = 0;
  {
    const std::lock_guard lock(pool_->mutex);
    if (pool_->multiplexed) {
      return;  // the transfers will be streams of its connection
    }
    server = pool_->server;
    origin = pool_->serverOrigin;
    held = pool_->lent + static_cast<std::int32_t>(pool_->idle.size());
  }
  if (server) {
    ahead_->Open(*server, connections - held, std::move(origin));
  }
}

void DownloadManager::ConnectAhead(std::u16string_view url, std::int32_t connections) {
  const auto split = SplitRequestUrl(url);
  if (!split) {
    return;
  }
  if (const auto address = platform::ResolveTcpAddress(split->host, split->port)) {
    ahead_->Open(*address, connections, *UrlOrigin(url));
  }
}

void DownloadManager::KeepConnectionsTo(std::u16string_view url) {
  const std::string origin = UrlOrigin(url).value_or(std::string());
  std::vector<Pool::Idle> dropped;  // closed outside the lock
  {
    const std::lock_guard lock(pool_->mutex);
    auto& idle = pool_->idle;
    const auto others = std::stable_partition(
        idle.begin(), idle.end(), [&](const Pool::Idle& entry) { return entry.origin == origin; });
    std::move(others, idle.end(), std::back_inserter(dropped));
    idle.erase(others, idle.end());
    if (pool_->serverOrigin != origin) {
      pool_->server.reset();
    }
  }
  ahead_->KeepOnly(origin);
}

}  // namespace launcher
