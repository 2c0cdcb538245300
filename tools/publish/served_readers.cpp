// The number files and list bodies of a server tree, read with the readers a
// launcher reads them with.
#include "publish/served_readers.h"

#include <utility>

#include "protocol/signed_list_format.h"
#include "publish/history.h"
#include "publish/paths.h"
#include "support/line_readers.h"

namespace launcher::publish {

namespace fs = std::filesystem;

// Nothing when the file cannot be read whole; otherwise the result is whatever ScanDecimalInRange
// makes of the whole text.
std::optional<std::int32_t> ReadServedNumber(const fs::path& path) {
  const auto text = ReadWhole(path);
  if (!text) {
    return std::nullopt;
  }
  return ScanDecimalInRange(*text);
}

std::optional<std::vector<ListEntryLine>> ReadListBody(const fs::path& path) {
  // The buffer size gives pieces of at most kMaxListLine bytes, so a longer line comes back in
  // several pieces.
  TextModeReader reader(Wide(path), kMaxListLine + 1);
  if (!reader.IsOpen()) {
    return std::nullopt;
  }
  std::vector<ListEntryLine> lines;
  // The number advances once per joined line, comments included, so an entry keeps its line number
  // in the file: after one comment line, the first entry is number 2.
  for (std::size_t number = 1;; ++number) {
    auto piece = reader.ReadLine();
    if (!piece) {
      break;
    }
    std::string line = std::move(*piece);
    std::size_t pieces = 1;
    // Pieces are joined until one ends in a newline; a last line without one ends when the reader
    // runs out.
    while (line.back() != '\n') {
      const auto more = reader.ReadLine();
      if (!more) {
        break;
      }
      line += *more;
      ++pieces;
    }
    // The marker is compared after joining, and nothing after it is part of the body.
    if (line == kSignatureMarkerLine) {
      break;
    }
    if (line.front() == '#') {
      continue;
    }
    TwoTokens tokens = ScanTwoTokens(line);
    ListEntryLine entry;
    entry.number = number;
    // Any line the launcher's buffer would split counts as too long.
    entry.tooLong = pieces > 1;
    entry.tokens = static_cast<std::size_t>(tokens.count);
    entry.first = std::move(tokens.first);
    entry.second = std::move(tokens.second);
    lines.push_back(std::move(entry));
  }
  return lines;
}

}  // namespace launcher::publish
