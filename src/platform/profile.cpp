#include "platform/profile.h"

#include <cstdio>
#include <optional>
#include <string>

#include "platform/file_ops.h"

namespace launcher::platform {

namespace {

// Profile files are small; anything past this is not read.
constexpr std::size_t kMaxProfileBytes = 1 << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::int32_t LeadingInteger(std::string_view value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  std::uint32_t magnitude = 0;  // wraps like the platform's conversion
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10u + static_cast<std::uint32_t>(value[i] - '0');
  }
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
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      const auto close = line.find(']');
      const std::string_view name =
          Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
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
    if (equals == std::string_view::npos) {
      return std::string_view();
    }
    return Trim(line.substr(equals + 1));
  }
  return std::nullopt;
}

}  // namespace

std::int32_t ProfileIntFromText(std::string_view text, std::string_view section,
                                std::string_view key, std::int32_t defaultValue) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }
  const auto value = FindValue(text, section, key);
  if (!value || value->empty()) {
    return defaultValue;
  }
  return LeadingInteger(*value);
}

std::int32_t GetPrivateProfileInt(std::string_view section, std::string_view key,
                                  std::int32_t defaultValue, std::u16string_view path) {
  const UniqueFile file = OpenFile(path, "rb");
  if (!file) {
    return defaultValue;
  }
  std::string text(kMaxProfileBytes, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), file.get());
  text.resize(got);
  return ProfileIntFromText(text, section, key, defaultValue);
}

}  // namespace launcher::platform
