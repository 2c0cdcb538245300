// The run's handle for downloads, which keeps their connections alive between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "net/http_downloader.h"
#include "platform/clock.h"

namespace launcher {

class ConnectionsAhead;
class Multiplexer;
class SystemProxies;
struct KeptConnection;

// The engine's handle for downloads: one per update run, created before the
// first download and reached by reference. It keeps the run's connections to
// the server alive between downloads: a pool of libcurl handles, each holding
// its connection, lent to one download at a time and taken back afterwards.
// (libcurl's shared connection cache is not safe across threads, so the
// handles are pooled rather than shared.) Downloads may run on several
// threads at once; each gets a handle of its own.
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
  // Once `cancel` (when given) turns true, the download ends as a transport
  // failure at its next look at the connection. `connected` (when given)
  // turns true once the connection to the server is up. `bounds` may shorten
  // the wait for data and bound the body's length for this download.
  [[nodiscard]] virtual DownloadResult StartDownload(
      std::u16string_view url, std::u16string_view localPath, const DownloadCallback& callback,
      std::int32_t resumeOffset, const std::atomic<bool>* cancel = nullptr,
      std::atomic<bool>* connected = nullptr, DownloadBounds bounds = {});

  // Downloads the bytes `range` of `url` into `sink` on the calling thread,
  // on a kept-alive connection as StartDownload does; see the range download
  // of HttpDownloader.
  // `bounds` may shorten the wait for data.
  [[nodiscard]] DownloadResult StartRangeDownload(std::u16string_view url, ByteRange range,
                                                  BodySink& sink,
                                                  const std::atomic<bool>* cancel = nullptr,
                                                  DownloadBounds bounds = {});

  const DownloadOptions& Options() const { return options_; }

  // Transfers in parallel are about to begin: opens connections to the
  // server of the last download until `connections` are open or under way
  // (those the pool holds count), so that those transfers need not wait for
  // their handshakes. Before any download this does nothing.
  void OpenConnectionsAhead(std::int32_t connections);

  // Another server may be asked soon: opens connections to the server of
  // `url` until `connections` wait there, so that its requests need not wait
  // for a handshake. Waits for the name service: call it on a thread that
  // may wait.
  void ConnectAhead(std::u16string_view url, std::int32_t connections);
  // The run keeps to the server of `url`: idle connections to others, and
  // those opened ahead to others, are closed.
  void KeepConnectionsTo(std::u16string_view url);

 private:
  struct Pool;
  // Runs one download on the handle `easy` (none: one of its own) and notes
  // the connection it kept.
  using Download = std::function<DownloadResult(void* easy, KeptConnection& kept)>;
  DownloadResult Run(std::u16string_view url, const Download& download);

  Clock& clock_;
  DownloadOptions options_;
  bool libraryReady_ = false;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<ConnectionsAhead> ahead_;
  std::unique_ptr<SystemProxies> proxies_;
  std::unique_ptr<Multiplexer> multiplexer_;
};

}  // namespace launcher
