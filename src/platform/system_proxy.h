#pragma once

#include <optional>
#include <string>
#include <string_view>

// The proxy the system's own settings give for a URL.
namespace launcher::platform {

// The proxy the system's own settings give for `url` (an "http://" or
// "https://" URL), as libcurl takes it ("http://host:port"); nothing for a
// direct connection. On Windows these are the user's Internet Settings, as a
// browser uses them: the manual proxy with its bypass list, or the proxy
// auto-configuration (a script's address, or automatic detection). Elsewhere
// nothing: there the environment variables (http_proxy, https_proxy,
// no_proxy, ...) are the settings, and libcurl reads them itself.
std::optional<std::string> SystemProxyFor(std::string_view url);

}  // namespace launcher::platform

namespace launcher::platform {

// The proxy that manual settings in the Internet Settings' form give for
// `url`: `proxyList` is "host:port" for every scheme, or entries
// "scheme=host:port" separated by ";" or blanks (the one for the URL's
// scheme wins; "http" serves "https" too when that has none of its own);
// `bypassList` holds host patterns separated by ";" or blanks, with "*"
// matching any run of characters and "<local>" every host name without a
// dot. Nothing when the URL's host is bypassed or no entry serves it. An
// entry without a scheme of its own is an HTTP proxy ("http://host:port").
std::optional<std::string> ProxyFromSettings(std::string_view url, std::string_view proxyList,
                                             std::string_view bypassList);

}  // namespace launcher::platform
