#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "publish/list_body.h"

// patch-publish's record of every version it published, with the whole-file
// read it is loaded by.
namespace launcher::publish {

// What patch-publish remembers of every version it published, so that each
// release can write all its increment lists again: one file per version,
// "<version>.json", holding {"version": N, "files": {path: packed digest}}.
// It lives in the server directory's ".publish/history/", beside the served
// "info/" and "patcher/" trees and never requested by a launcher.
class History {
 public:
  explicit History(const std::filesystem::path& serverDir);

  const std::filesystem::path& Directory() const { return directory_; }

  // The last version recorded, 0 when none; nothing (and `error`) when the
  // records are not the unbroken run 1, 2, ..., N.
  std::optional<std::int32_t> LatestVersion(std::string& error) const;

  std::optional<FileDigests> Load(std::int32_t version, std::string& error) const;
  // Written whole under a temporary name, then renamed.
  [[nodiscard]] bool Save(std::int32_t version, const FileDigests& files, std::string& error) const;

 private:
  std::filesystem::path directory_;
};

// The whole content of a file; nothing when it cannot be opened or read.
std::optional<std::string> ReadWhole(const std::filesystem::path& path);

}  // namespace launcher::publish
