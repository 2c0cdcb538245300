// What an update server serves, relative to its base URL.
#include "protocol/server_layout.h"

#include <charconv>

#include "protocol/digest_text.h"
#include "text/text.h"

namespace launcher::server_layout {

std::string IndexName(std::string_view listName) {
  // For example, "files.md5" becomes "files.md5.idx" and "v-12.inc" becomes "v-12.inc.idx".
  return std::string(listName) + ".idx";
}

std::string IncrementListName(std::int32_t steps) {
  return "v-" + std::to_string(steps) + ".inc";
}

std::optional<std::int32_t> IncrementListStep(std::string_view fileName) {
  constexpr std::string_view kPrefix = "v-";
  constexpr std::string_view kSuffix = ".inc";
  // The length test makes sure at least one character lies between the prefix and the suffix.
  if (fileName.size() <= kPrefix.size() + kSuffix.size() || !fileName.starts_with(kPrefix) ||
      !fileName.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      fileName.substr(kPrefix.size(), fileName.size() - kPrefix.size() - kSuffix.size());
  std::int32_t step = 0;
  // from_chars fails on trailing non-digits and on values beyond int32, but it takes a leading
  // minus. So "v-12.inc" gives 12, while "v-012.inc", "v-0.inc" and "v--3.inc" give nothing.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), step);
  // Only the name a publisher writes: no sign, no leading zero.
  if (error != std::errc{} || end != digits.data() + digits.size() || digits.front() == '0' ||
      digits.front() == '-') {
    return std::nullopt;
  }
  return step;
}

std::string DeltaName(std::string_view oldDigest, std::string_view newDigest) {
  return std::string(oldDigest) + "-" + std::string(newDigest);
}

std::optional<std::pair<std::string, std::string>> DeltaDigests(std::string_view name) {
  // 65 is two 32-digit texts plus the "-" that DeltaName puts between them.
  if (name.size() != 65 || name[32] != '-' || !IsDigestText(name.substr(0, 32)) ||
      !IsDigestText(name.substr(33))) {
    return std::nullopt;
  }
  return std::pair{std::string(name.substr(0, 32)), std::string(name.substr(33))};
}

}  // namespace launcher::server_layout

namespace launcher {

ServerUrls ServerUrls::FromBase(std::u16string_view base) {
  ServerUrls urls;
  urls.serverBase = std::u16string(base);
  urls.pid = urls.serverBase + Widen(server_layout::kPid);
  urls.patcher = urls.serverBase + Widen(server_layout::kPatcher);
  // This makes patcherFile base + "patcher/patcher/", the root of the packed files.
  urls.patcherFile = urls.patcher + Widen(server_layout::kPatcher);
  return urls;
}

std::u16string ServerUrls::Version() const {
  // The same path as kVersion below the base.
  return patcher + u"version";
}

std::u16string ServerUrls::FullList() const {
  return patcher + Widen(server_layout::kFullListName);
}

std::u16string ServerUrls::FullListIndex() const {
  return patcher + Widen(server_layout::IndexName(server_layout::kFullListName));
}

std::u16string ServerUrls::IncrementListIndex(std::int32_t steps) const {
  return patcher + Widen(server_layout::IndexName(server_layout::IncrementListName(steps)));
}

std::u16string ServerUrls::Bundle(std::string_view name) const {
  // kBundles already holds "patcher/", so the result is base + "patcher/bundle/<name>".
  return serverBase + Widen(server_layout::kBundles) + Widen(name);
}

std::u16string ServerUrls::IncrementList(std::int32_t steps) const {
  return patcher + Widen(server_layout::IncrementListName(steps));
}

std::u16string ServerUrls::Delta(std::string_view oldDigest, std::string_view newDigest) const {
  // The same as kDeltas below the base: base + "patcher/delta/<old>-<new>".
  return patcher + u"delta/" + Widen(server_layout::DeltaName(oldDigest, newDigest));
}

// The path keeps the "./" that ExpandListPath put in front, e.g. base +
// "patcher/patcher/./QQ==/QUJD".
std::u16string ServerUrls::PackedFile(std::string_view expandedPath) const {
  return patcherFile + Widen(expandedPath);
}

}  // namespace launcher
