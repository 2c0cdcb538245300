#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The number files and list bodies of a server tree, read with the readers a
// launcher reads them with.
namespace launcher::publish {

// A number file as a launcher scans it ("%d"), except that a number beyond
// 32 bits is refused rather than wrapped; nothing when it cannot be read.
std::optional<std::int32_t> ReadServedNumber(const std::filesystem::path& path);

// One line of a list's body, with the first two tokens a launcher scans.
struct ListEntryLine {
  std::size_t number = 0;
  std::string first;
  std::string second;
  std::size_t tokens = 0;
  // Longer than a launcher's line buffer, which reads it as several lines.
  bool tooLong = false;
};

// The body of the list at `path` as a launcher reads it (text mode, in
// pieces of at most kMaxListLine bytes, comments skipped, up to the marker
// line), except that a line read as several pieces is kept whole and marked;
// nothing when the file cannot be opened.
std::optional<std::vector<ListEntryLine>> ReadListBody(const std::filesystem::path& path);

}  // namespace launcher::publish
