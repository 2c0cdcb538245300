// The run's HTTPS exchanges on shared connections, as streams of one HTTP/2
// connection where the server offers it.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/tcp_connect.h"

namespace launcher {

// What a connection looked like when the exchange on it ended.
struct KeptConnection {
  // The server's address, while the connection stays open for the next one.
  std::optional<platform::SocketAddress> peer;
  // The exchange was a stream of an HTTP/2 connection: the next exchanges in
  // parallel share it, and need no connections of their own.
  bool multiplexed = false;
};

// The address of the server that `easy`'s last exchange is still connected
// to; nothing when the answer ended the connection. (Inside a multi handle,
// ask before the handle leaves it.)
std::optional<platform::SocketAddress> ConnectedPeer(CURL* easy);

// Runs the exchanges of libcurl easy handles on one thread and one connection
// cache, so that exchanges on several threads at once share connections: over
// HTTP/2 each is a stream of one kept-warm connection (one handshake, one
// congestion window that the earlier answers have opened already) instead of
// a connection of its own. The callbacks of the handles run on that thread,
// one at a time, while their callers wait.
class Multiplexer {
 public:
  // How long the thread waits on its sockets at most: each exchange's
  // progress callback (its cancel and stall checks) runs at least this often.
  static constexpr int kLongestWaitMilliseconds = 100;
  // Idle connections kept for the next exchanges (over HTTP/1.1, one per
  // exchange in parallel).
  static constexpr long kKeptConnections = 16;

  Multiplexer();
  ~Multiplexer();
  Multiplexer(const Multiplexer&) = delete;
  Multiplexer& operator=(const Multiplexer&) = delete;

  // False when libcurl could not make its multi handle: exchanges then run
  // on their own threads (curl_easy_perform).
  bool Ready() const { return multi_ != nullptr; }

  struct Outcome {
    CURLcode result = CURLE_OK;
    KeptConnection kept;
  };
  // Runs the exchange `easy` is set up for to its end and returns libcurl's
  // result. Called on any thread; waits until the exchange has ended.
  Outcome Perform(CURL* easy);

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  void Drive();
  void Finish(CURL* easy, CURLcode result);

  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::mutex mutex_;
  std::condition_variable ended_;
  // Handed in by callers, added by the thread.
  std::vector<CURL*> incoming_;
  std::map<CURL*, std::optional<Outcome>> running_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace launcher
