// The proxy the system's settings give for each server a run asks.
#include "net/system_proxies.h"

#include "platform/environment.h"
#include "platform/system_proxy.h"

namespace launcher {

namespace {

bool EnvironmentNamesAProxy() {
  for (const char16_t* name : {u"http_proxy", u"HTTP_PROXY", u"https_proxy", u"HTTPS_PROXY",
                               u"all_proxy", u"ALL_PROXY", u"no_proxy", u"NO_PROXY"}) {
    if (platform::EnvironmentVariable(name)) {
      return true;
    }
  }
  return false;
}

// "scheme://host:port" of a URL: what a proxy decision depends on.
std::string_view ServerOf(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  const std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  return url.substr(0, url.find_first_of("/?#", start));
}

}  // namespace

SystemProxies::SystemProxies() : environmentRules_(EnvironmentNamesAProxy()) {}

std::optional<std::string> SystemProxies::ProxyFor(std::string_view url) {
  if (environmentRules_) {
    return std::nullopt;
  }
  const std::string_view server = ServerOf(url);
  {
    const std::lock_guard lock(mutex_);
    if (const auto known = known_.find(server); known != known_.end()) {
      return known->second;
    }
  }
  // Asked outside the lock: an auto-configuration script may take a while.
  std::optional<std::string> proxy = platform::SystemProxyFor(url);
  const std::lock_guard lock(mutex_);
  known_.emplace(std::string(server), proxy);
  return proxy;
}

}  // namespace launcher
