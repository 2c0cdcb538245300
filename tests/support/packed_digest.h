#pragma once

#include <filesystem>
#include <string>

// The packed digest a test expects for a content, made the way a server's
// publisher makes it.
namespace launcher::testing {

// The digest text of the packed form of `content`, packed in memory from a
// file written at `scratch` (removed again).
std::string PackedDigestOf(const std::string& content, const std::filesystem::path& scratch);

}  // namespace launcher::testing
