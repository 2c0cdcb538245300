// Canonicalising and splitting the absolute URLs a download requests.
#include "net/url_split.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "text/text.h"

namespace launcher {

namespace {

// Owns a CURLU handle so that every early return below releases it with curl_url_cleanup.
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UniqueUrl = std::unique_ptr<CURLU, UrlDeleter>;

// Text that libcurl hands out must go back through curl_free, never through delete.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// True for bytes escaped before the query: blanks, control characters, DEL and every non-ASCII
// byte, plus the listed punctuation.
bool IsUnsafe(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) {
    return true;
  }
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// Copies one part into a std::string and frees libcurl's copy at once; nothing when the part is
// absent or libcurl reports an error.
std::optional<std::string> GetPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) {
    return std::nullopt;
  }
  const CurlText text(raw);
  return std::string(text.get());
}

}  // namespace

std::string CanonicalizeUrl(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size() + 16);
  bool verbatim = false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    // Once set, it stays set: everything after the first "#" or "?" keeps its characters. So "a
    // b?c d" becomes "a%20b?c%20d".
    if (c == '#' || c == '?') {
      verbatim = true;
    }
    // Blanks and control characters cannot stand in a request line at all, so
    // they are escaped after "?" too.
    if (verbatim ? (byte <= 0x20 || byte == 0x7F) : IsUnsafe(byte)) {
      // Two upper-case hex digits per byte: 0xC3 gives "%C3".
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<SplitUrl> SplitRequestUrl(std::u16string_view url) {
  const std::string canonical = CanonicalizeUrl(Utf16ToUtf8(url));
  // libcurl is lenient with "http:/h" and "http:///h"; a server name must
  // follow "//" directly.
  const std::size_t authority = canonical.find("://");
  if (authority == std::string::npos || authority + 3 >= canonical.size() ||
      canonical[authority + 3] == '/') {
    return std::nullopt;
  }
  const UniqueUrl handle(curl_url());
  if (!handle) {
    return std::nullopt;
  }
  // CURLU_NON_SUPPORT_SCHEME lets a scheme this libcurl build lacks still parse, so the scheme
  // check below decides.
  if (curl_url_set(handle.get(), CURLUPART_URL, canonical.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  SplitUrl split;
  auto scheme = GetPart(handle.get(), CURLUPART_SCHEME, 0);
  auto host = GetPart(handle.get(), CURLUPART_HOST, 0);
  auto port = GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = GetPart(handle.get(), CURLUPART_PATH, 0);
  if (!scheme || !host || !port || !path || host->empty()) {
    return std::nullopt;
  }
  if (*scheme != "http" && *scheme != "https") {
    return std::nullopt;
  }
  unsigned portNumber = 0;
  // All of the text must be digits; 0 and anything above 65535 are refused.
  const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), portNumber);
  if (error != std::errc{} || end != port->data() + port->size() || portNumber == 0 ||
      portNumber > 65535) {
    return std::nullopt;
  }
  // The fragment never reaches the server.
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto full = GetPart(handle.get(), CURLUPART_URL, 0);
  if (!full) {
    return std::nullopt;
  }
  split.scheme = std::move(*scheme);
  split.host = std::move(*host);
  split.port = static_cast<std::uint16_t>(portNumber);
  split.object = path->empty() ? std::string("/") : std::move(*path);
  // Nothing comes back when the URL has no query, so no "?" is added.
  if (auto query = GetPart(handle.get(), CURLUPART_QUERY, 0)) {
    split.object += '?';
    split.object += *query;
  }
  split.url = std::move(*full);
  return split;
}

std::optional<std::string> UrlOrigin(std::u16string_view url) {
  const auto split = SplitRequestUrl(url);
  if (!split) {
    return std::nullopt;
  }
  return split->scheme + "://" + split->host + ":" + std::to_string(split->port);
}

}  // namespace launcher
