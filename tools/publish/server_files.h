#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "publish/console.h"

// Where the files a launcher requests lie in a server tree, and how
// patch-publish puts one there.
namespace launcher::publish {

// patcher/patcher/: the packed files, at their encoded list paths.
std::filesystem::path PackedRoot(const std::filesystem::path& server);
std::filesystem::path VersionFile(const std::filesystem::path& server);
std::filesystem::path PidFile(const std::filesystem::path& server);
std::filesystem::path FullListFile(const std::filesystem::path& server);
std::filesystem::path IncrementListFile(const std::filesystem::path& server, std::int32_t step);
// The transfer index beside the list named `listName`.
std::filesystem::path IndexFile(const std::filesystem::path& server, std::string_view listName);
std::filesystem::path BundleDirectory(const std::filesystem::path& server);
std::filesystem::path DeltaDirectory(const std::filesystem::path& server);

// Writes `bytes` whole to `path` (its directories made first) under a
// temporary name and renames it into place, so a launcher never reads a part;
// false, with the problem reported, when it cannot.
[[nodiscard]] bool WriteServed(const std::filesystem::path& path, std::string_view bytes,
                               Console& console);

}  // namespace launcher::publish
