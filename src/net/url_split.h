// Canonicalising and splitting the absolute URLs a download requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Browser-mode canonicalisation of a URL (UTF-8 bytes): before the first "#"
// or "?", every control character, blank, non-ASCII byte and one of
// " < > \ ^ ` { | } is escaped as "%XX" (upper-case hexadecimal); from the
// first "#" or "?" on, the text is left as it stands except for blanks and
// control characters, which no request line can carry.
std::string CanonicalizeUrl(std::string_view url);

// A URL split into what the request needs.
struct SplitUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::uint16_t port = 0;  // 80 or 443 when the URL names none
  std::string object;      // path and query, at least "/"; the fragment is dropped
  std::string url;         // the canonical absolute URL that is requested
};

// Canonicalises and splits an absolute "http://" or "https://" URL. Nothing
// when it cannot be split: no scheme or another scheme, no host, a bad port,
// a relative reference, text that is not a URL.
std::optional<SplitUrl> SplitRequestUrl(std::u16string_view url);

// Where a URL's connections go: "<scheme>://<host>:<port>"; nothing when the
// URL cannot be split.
std::optional<std::string> UrlOrigin(std::u16string_view url);

}  // namespace launcher
