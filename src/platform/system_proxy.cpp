// The proxy that a system's proxy settings give for a URL.
#include "platform/system_proxy.h"

#include <vector>

namespace launcher::platform {

namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = Lower(c);
  }
  return lower;
}

// The entries of a list separated by ";" or blanks.
std::vector<std::string_view> Entries(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find_first_of("; \t\r\n", start);
    const std::size_t stop = end == std::string_view::npos ? list.size() : end;
    // Runs of separators give no empty entries: "a; b" yields "a" and "b".
    if (stop > start) {
      entries.push_back(list.substr(start, stop - start));
    }
    start = stop + 1;
  }
  return entries;
}

// `text` against `pattern`, where "*" matches any run of characters; both
// already lower case.
bool Matches(std::string_view text, std::string_view pattern) {
  // A wildcard match with one backtrack point. `star` remembers the last '*' and `resume` is where
  // the text is tried again after it. Example: for "a.b" against "*.b", the star first takes
  // nothing and grows one character at a time until ".b" lines up.
  std::size_t t = 0;
  std::size_t p = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // Stars left at the end of the pattern match the empty rest.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

UrlParts PartsOf(std::string_view url) {
  UrlParts parts;
  const std::size_t schemeEnd = url.find("://");
  // Without "://" both parts stay empty, and the caller then returns nothing.
  if (schemeEnd == std::string_view::npos) {
    return parts;
  }
  parts.scheme = LowerText(url.substr(0, schemeEnd));
  std::string_view rest = url.substr(schemeEnd + 3);
  // The authority ends at the first '/', '?' or '#'; anything up to its last '@' is user
  // information and is dropped.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  // A bracketed IPv6 host is taken without its brackets and port; any other host ends at its first
  // ':'.
  if (!rest.empty() && rest.front() == '[') {
    parts.host = LowerText(rest.substr(1, rest.find(']') - 1));
  } else {
    parts.host = LowerText(rest.substr(0, rest.find(':')));
  }
  return parts;
}

}  // namespace

std::optional<std::string> ProxyFromSettings(std::string_view url, std::string_view proxyList,
                                             std::string_view bypassList) {
  const UrlParts parts = PartsOf(url);
  if (parts.host.empty()) {
    return std::nullopt;
  }
  for (const std::string_view entry : Entries(bypassList)) {
    const std::string pattern = LowerText(entry);
    // "<local>" bypasses every host without a dot, such as "localhost"; any other entry is a
    // wildcard pattern.
    if (pattern == "<local>" ? parts.host.find('.') == std::string::npos
                             : Matches(parts.host, pattern)) {
      return std::nullopt;
    }
  }
  std::string_view forAll;
  std::string_view forScheme;
  std::string_view forHttp;
  // A later entry overwrites an earlier one of the same kind, so the last plain entry and the last
  // entry for each scheme win.
  for (const std::string_view entry : Entries(proxyList)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      forAll = entry;
      continue;
    }
    const std::string scheme = LowerText(entry.substr(0, equals));
    if (scheme == parts.scheme) {
      forScheme = entry.substr(equals + 1);
    } else if (scheme == "http") {
      forHttp = entry.substr(equals + 1);
    }
  }
  // The URL's own scheme comes first, then a plain entry, then the "http" entry. Example:
  // "http=p1:80" alone serves an https URL with p1:80.
  const std::string_view chosen = !forScheme.empty() ? forScheme
                                  : !forAll.empty()  ? forAll
                                                     : forHttp;
  if (chosen.empty()) {
    return std::nullopt;
  }
  if (chosen.find("://") != std::string_view::npos) {
    return std::string(chosen);
  }
  return "http://" + std::string(chosen);
}

}  // namespace launcher::platform
