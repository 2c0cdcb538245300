// patch-publish's record of every version it published, with the whole-file
// read it is loaded by.
#include "publish/history.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/file_ops.h"
#include "publish/paths.h"
#include "text/text.h"

namespace launcher::publish {

namespace fs = std::filesystem;

namespace {

// Accepts only a decimal number of 1 or more with no leading zero, followed by ".json", so each
// version has one possible file name. "12.json" gives 12, while "012.json", "0.json", "-3.json"
// and ".json" give nothing.
std::optional<std::int32_t> VersionOfName(const std::string& name) {
  if (name.size() < 6 || !name.ends_with(".json")) {
    return std::nullopt;
  }
  std::int32_t version = 0;
  // `end` points at the "." of the ".json" suffix. from_chars must stop exactly there, so
  // "12a.json" is refused.
  const char* end = name.data() + name.size() - 5;
  const auto [ptr, ec] = std::from_chars(name.data(), end, version);
  if (ec != std::errc() || ptr != end || version < 1 || name[0] == '0') {
    return std::nullopt;
  }
  return version;
}

}  // namespace

// Reads in pieces of 64 KiB until fread returns 0. An empty file gives an empty string, not
// nothing.
std::optional<std::string> ReadWhole(const fs::path& path) {
  const UniqueFile file = platform::OpenFile(Wide(path), "rb");
  if (!file) {
    return std::nullopt;
  }
  std::string bytes;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    bytes.append(buffer, got);
  }
  // fread returns 0 both at the end of the file and on an error. ferror tells them apart, so a
  // read cut short is not taken as the whole content.
  if (std::ferror(file.get()) != 0) {
    return std::nullopt;
  }
  return bytes;
}

History::History(const fs::path& serverDir) : directory_(serverDir / ".publish" / "history") {}

std::optional<std::int32_t> History::LatestVersion(std::string& error) const {
  std::error_code ec;
  // A history directory that does not exist yet means nothing has been published, so the result is
  // 0.
  if (!fs::exists(directory_, ec)) {
    return 0;
  }
  std::vector<std::int32_t> versions;
  for (const auto& entry : fs::directory_iterator(directory_, ec)) {
    // Files whose names are not version record names are ignored.
    if (const auto version = VersionOfName(entry.path().filename().string())) {
      versions.push_back(*version);
    }
  }
  if (ec) {
    error = "cannot read " + directory_.string() + ": " + ec.message();
    return std::nullopt;
  }
  // After sorting, the number at index i must be i + 1. For {1, 2, 4} the test fails at index 2
  // and reports that version 3 is lacking.
  std::sort(versions.begin(), versions.end());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    if (versions[i] != static_cast<std::int32_t>(i + 1)) {
      error = "the history in " + directory_.string() + " lacks version " + std::to_string(i + 1);
      return std::nullopt;
    }
  }
  return static_cast<std::int32_t>(versions.size());
}

std::optional<FileDigests> History::Load(std::int32_t version, std::string& error) const {
  const fs::path path = directory_ / (std::to_string(version) + ".json");
  const auto text = ReadWhole(path);
  if (!text) {
    error = "cannot read " + path.string();
    return std::nullopt;
  }
  // Parsing without exceptions turns malformed JSON into a discarded value, which the next test
  // refuses.
  const nlohmann::json record = nlohmann::json::parse(*text, nullptr, false);
  // The version field must equal the number in the file name, so a record stored under another
  // name is refused.
  if (record.is_discarded() || !record.is_object() || !record.contains("files") ||
      !record["files"].is_object() || record.value("version", 0) != version) {
    error = path.string() + " is not a history record of version " + std::to_string(version);
    return std::nullopt;
  }
  FileDigests files;
  for (const auto& [name, digest] : record["files"].items()) {
    // One digest that is not text refuses the whole record rather than loading part of it.
    if (!digest.is_string()) {
      error = path.string() + ": the digest of " + name + " is not text";
      return std::nullopt;
    }
    files.emplace(name, digest.get<std::string>());
  }
  return files;
}

bool History::Save(std::int32_t version, const FileDigests& files, std::string& error) const {
  std::error_code ec;
  // A failure to make the directory is not reported here; the write below then fails and reports
  // it.
  fs::create_directories(directory_, ec);
  nlohmann::json record;
  record["version"] = version;
  record["files"] = nlohmann::json::object();
  for (const auto& [name, digest] : files) {
    record["files"][name] = digest;
  }
  const fs::path path = directory_ / (std::to_string(version) + ".json");
  // Written with an indent of one space and a final line feed.
  if (!platform::WriteFileAtomically(Wide(path), record.dump(1) + "\n")) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace launcher::publish
