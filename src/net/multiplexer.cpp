// The run's HTTPS exchanges on shared connections, as streams of one HTTP/2
// connection where the server offers it.
#include "net/multiplexer.h"

#include <utility>

namespace launcher {

std::optional<platform::SocketAddress> ConnectedPeer(CURL* easy) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD) {
    return std::nullopt;
  }
  return platform::PeerAddress(socket);
}

Multiplexer::Multiplexer() : multi_(curl_multi_init()) {
  if (multi_) {
    // Streams of one connection rather than a connection each.
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // The connections stay for the next exchanges: by default libcurl keeps
    // four per exchange still running, and so closes kept-alive ones as a
    // burst of parallel exchanges ends.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kKeptConnections);
  }
}

Multiplexer::~Multiplexer() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  if (thread_.joinable()) {
    curl_multi_wakeup(multi_.get());
    thread_.join();
  }
}

Multiplexer::Outcome Multiplexer::Perform(CURL* easy) {
  std::unique_lock lock(mutex_);
  running_[easy].reset();
  incoming_.push_back(easy);
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Drive(); });
  } else {
    curl_multi_wakeup(multi_.get());
  }
  ended_.wait(lock, [&] { return running_[easy].has_value(); });
  const Outcome outcome = *running_[easy];
  running_.erase(easy);
  return outcome;
}

void Multiplexer::Finish(CURL* easy, CURLcode result) {
  // Asked while the handle is still in the multi handle: only then does
  // libcurl know the connection it used.
  Outcome outcome{result, {ConnectedPeer(easy), false}};
  long version = 0;
  outcome.kept.multiplexed = curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
                             version == CURL_HTTP_VERSION_2_0;
  curl_multi_remove_handle(multi_.get(), easy);
  {
    const std::lock_guard lock(mutex_);
    running_[easy] = outcome;
  }
  ended_.notify_all();
}

void Multiplexer::Drive() {
  CURLM* const multi = multi_.get();
  std::vector<CURL*> adding;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      adding.swap(incoming_);
      // Every caller waits for its exchange: the run ends them all before
      // it closes the multiplexer.
      if (closing_ && adding.empty() && running_.empty()) {
        return;
      }
    }
    for (CURL* easy : adding) {
      const CURLMcode added = curl_multi_add_handle(multi, easy);
      if (added != CURLM_OK) {
        Finish(easy, added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
      }
    }
    adding.clear();
    int active = 0;
    curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        Finish(message->easy_handle, message->data.result);
      }
    }
    curl_multi_poll(multi, nullptr, 0, kLongestWaitMilliseconds, nullptr);
  }
}

}  // namespace launcher
