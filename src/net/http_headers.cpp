// Reading the fields of an HTTP answer's header block.
#include "net/http_headers.h"

#include <charconv>
#include <system_error>

namespace launcher {

namespace {

// Folds only ASCII letters, so the comparison does not depend on the C locale.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool IsRedirect(std::int32_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only the first matching line counts, and the value returned is a view into `block`, valid only
// while that text lives.
std::optional<std::string_view> HeaderValue(std::string_view block, std::string_view name) {
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) {
      end = block.size();
    }
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    // The colon must follow the name directly: for "Location", a line "Locations: x" is skipped
    // because line[8] is 's'.
    if (line.size() <= name.size() || line[name.size()] != ':') {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = Lower(line[i]) == Lower(name[i]);
    }
    if (!same) {
      continue;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    // Lines are split on '\n' alone, so the '\r' of a CRLF ending is trimmed here along with
    // trailing blanks.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    return line;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ContentRangeStart(std::string_view value) {
  constexpr std::string_view kUnit = "bytes";
  if (value.substr(0, kUnit.size()) != kUnit) {
    return std::nullopt;
  }
  value.remove_prefix(kUnit.size());
  while (!value.empty() && value.front() == ' ') {
    value.remove_prefix(1);
  }
  std::uint64_t start = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (error != std::errc{} || end == value.data() || end == value.data() + value.size() ||
      *end != '-') {
    return std::nullopt;
  }
  return start;
}

}  // namespace launcher
