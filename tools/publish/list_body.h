#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The bodies of the full list and the increment lists, and which paths they may
// name.
namespace launcher::publish {

// Relative path of a tree file (UTF-8, "/" between components) -> digest text
// of its packed form.
using FileDigests = std::map<std::string, std::string>;

// Why `relativePath` cannot be published, or nothing when it can: it must be
// valid UTF-8 and decode back to itself through the launcher's list-path
// decoder (no component that is empty, "." or "..", none holding "\", and
// within the decoder's length limits).
std::optional<std::string> CheckPublishablePath(std::string_view relativePath);

// The Base64-variant encoding of each component, joined with "/": where the
// packed file lies below the server's patcher/patcher/ directory.
std::string EncodedPath(std::string_view relativePath);

// The paths of `files` in the order the lists name them.
std::vector<std::string> InListOrder(const FileDigests& files);

// The body of the full list: one line "<digest> <path>" per file.
std::string FullListBody(const FileDigests& files);

// The body of an increment list: a line "- <path>" for each deleted file, then
// "+<digest> <path>" for each added or changed file.
std::string IncrementListBody(const FileDigests& changed, const std::set<std::string>& deleted);

}  // namespace launcher::publish
