#include "update/signed_list.h"

namespace launcher {

SignedList::Line SignedList::Next(TwoTokens& tokens) {
  while (const auto line = reader_.ReadLine()) {
    if (line->front() == '#') {
      continue;
    }
    if (*line == kSignatureMarkerLine) {
      return Line::kMarker;
    }
    tokens = ScanTwoTokens(*line);
    return Line::kEntry;
  }
  return Line::kEnd;
}

std::int32_t SignedList::CountEntries() {
  Rewind();
  std::int32_t count = 0;
  TwoTokens tokens;
  while (Next(tokens) == Line::kEntry) {
    ++count;
  }
  Rewind();
  return count;
}

bool SignedList::PathsAreSafe(const ListPathDecoder& decoder) {
  Rewind();
  ListPathDecoder probe = decoder;
  bool safe = true;
  TwoTokens tokens;
  while (safe && Next(tokens) == Line::kEntry) {
    if (tokens.count < 2) {
      continue;
    }
    std::u16string wide;
    safe = probe.DecodeListPath(tokens.second, wide) == ListPathStatus::kOk;
  }
  Rewind();
  return safe;
}

}  // namespace launcher
