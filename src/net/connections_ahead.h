// Connections to the server opened before the downloads that will use them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_downloader.h"
#include "platform/clock.h"
#include "platform/tcp_connect.h"

namespace launcher {

// Connections to the server opened before the downloads that will use them:
// their handshakes run while the run is busy with something else (fetching a
// list), so that the transfers which then start in parallel find them up. A
// download that needs a new connection to the same address takes one; one
// that nobody took for a while, or that the server closed meanwhile, is
// dropped, and the download connects as it always does.
class ConnectionsAhead final : public SocketSupply {
 public:
  // Connections older than this are not handed out: servers close the ones
  // that stay without a request (nginx after 60 s, some after 20 s).
  static constexpr std::uint32_t kMaxAgeMilliseconds = 10000;

  // `connectTimeout`: how long a taker waits for a connect still under way.
  ConnectionsAhead(Clock& clock, std::uint32_t connectTimeoutMilliseconds);

  // Starts connecting to `address` until `count` connections wait there;
  // they go to the server `origin` (see UrlOrigin) names.
  void Open(const platform::SocketAddress& address, std::int32_t count, std::string origin = {});
  // Drops the connections waiting for any other server than `origin`.
  void KeepOnly(std::string_view origin);

  platform::NativeSocket Take(const platform::SocketAddress& address) override;

 private:
  struct Waiter {
    platform::PendingConnection connection;
    std::uint32_t opened = 0;  // tick
    std::string origin;
  };
  void DropOld();

  Clock& clock_;
  const std::uint32_t connectTimeoutMilliseconds_;
  std::mutex mutex_;
  std::vector<Waiter> waiting_;
};

}  // namespace launcher
