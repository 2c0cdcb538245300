// The proxy the system's settings give for each server a run asks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The proxy the system's settings give for each server of a run (see
// platform::SystemProxyFor: Internet Settings on Windows), asked once per
// scheme, host and port. While the environment names a proxy rule
// (http_proxy, https_proxy, all_proxy or no_proxy, in either case) it gives
// nothing: libcurl follows the environment itself, and it wins. Safe to use
// from several threads.
class SystemProxies {
 public:
  SystemProxies();

  // The proxy for `url`, as CURLOPT_PROXY takes it; nothing for a direct
  // connection.
  std::optional<std::string> ProxyFor(std::string_view url);

 private:
  const bool environmentRules_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> known_;
};

}  // namespace launcher
