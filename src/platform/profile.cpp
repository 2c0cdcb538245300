// The integer of an INI file's key, read as GetPrivateProfileIntA reads it.
#include "platform/profile.h"

#include <optional>
#include <string>

namespace launcher::platform {

namespace {

// '\n' is not a blank because lines are split on it first; '\r' is one, so lines of CRLF files
// trim cleanly.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Folds ASCII letters only; every other byte must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// A value written in single or double quotes is read without them.
std::string_view WithoutQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Profile files may be saved as UTF-16 (with its byte-order mark); names and
// numbers are ASCII, so each unit becomes one byte (others become '?').
std::string NarrowFromUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // A trailing odd byte is dropped. Example, little-endian: bytes 0x41 0x00 give unit 0x0041,
  // which becomes 'A'.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned first = static_cast<unsigned char>(bytes[i]);
    const unsigned second = static_cast<unsigned char>(bytes[i + 1]);
    const unsigned unit = bigEndian ? (first << 8 | second) : (second << 8 | first);
    out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return out;
}

std::int32_t LeadingInteger(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) {
    ++i;
  }
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  // Digits stop at the first non-digit: " 12abc" gives 12 and "abc" gives 0. "4294967297" wraps to
  // 1.
  std::uint32_t magnitude = 0;  // wraps like the platform's conversion
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10u + static_cast<std::uint32_t>(value[i] - '0');
  }
  // A sign is applied in unsigned arithmetic: "-5" gives 0u - 5 = 0xFFFFFFFB, which the cast turns
  // back into -5.
  const std::uint32_t result = negative ? (0u - magnitude) : magnitude;
  return static_cast<std::int32_t>(result);
}

std::optional<std::string_view> FindValue(std::string_view text, std::string_view section,
                                          std::string_view key) {
  bool inSection = false;
  bool sectionSeen = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // The last line may lack '\n'; it is still read, and then the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Lines that start with ';' are comments.
    if (line.empty() || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      const auto close = line.find(']');
      // The name between '[' and ']' is trimmed, so "[ Main ]" names "Main"; without ']' the rest
      // of the line is the name.
      const std::string_view name = Trim(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      // Every section header ends the current section; sectionSeen stops a later header of the
      // same name from reopening it.
      if (inSection) {
        inSection = false;  // only the first section of that name counts
      }
      if (!sectionSeen && EqualsIgnoringCase(name, section)) {
        inSection = true;
        sectionSeen = true;
      }
      continue;
    }
    if (!inSection) {
      continue;
    }
    const auto equals = line.find('=');
    const std::string_view name = Trim(line.substr(0, equals));
    if (!EqualsIgnoringCase(name, key)) {
      continue;
    }
    // A key line without '=' yields an empty value, which the caller turns into the default.
    if (equals == std::string_view::npos) {
      return std::string_view();
    }
    return WithoutQuotes(Trim(line.substr(equals + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::int32_t ProfileIntFromText(std::string_view text, std::string_view section,
                                std::string_view key, std::int32_t defaultValue) {
  std::string converted;
  // A UTF-8 byte-order mark is only skipped. FE FF marks big-endian UTF-16 and FF FE
  // little-endian; `converted` must outlive `text`, which then views it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  } else if (text.size() >= 2 &&
             (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF")) {
    converted = NarrowFromUtf16(text.substr(2), text[0] == '\xFE');
    text = converted;
  }
  const auto value = FindValue(text, section, key);
  // An empty or missing value gives the default, while a present value without digits gives 0
  // through LeadingInteger.
  if (!value || value->empty()) {
    return defaultValue;
  }
  return LeadingInteger(*value);
}

}  // namespace launcher::platform
