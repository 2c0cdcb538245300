// Reading a signed list's entries once its signature is verified.
#include "update/signed_list.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "integrity/signature_verifier.h"
#include "protocol/signed_list_format.h"

namespace launcher {

namespace {

// One file named two ways ("./a/b" after a full path, "a/b" for a bare name
// before any) is one file.
std::u16string_view SameFileKey(std::u16string_view path) {
  return path.starts_with(u"./") ? path.substr(2) : path;
}

}  // namespace

std::optional<SignedList> SignedList::Open(std::u16string_view path,
                                           const SignatureVerifier& verifier,
                                           const ListPathDecoder& decoder) {
  if (!verifier.Verify(path)) {
    return std::nullopt;
  }
  SignedList list(path);
  if (!list.reader_.IsOpen() || !list.Survey(decoder)) {
    return std::nullopt;
  }
  return list;
}

SignedList SignedList::Copy() const {
  SignedList copy(path_);
  copy.startDirectory_ = startDirectory_;
  copy.entryCount_ = entryCount_;
  copy.superseded_ = superseded_;
  return copy;
}

SignedList::Line SignedList::NextLine(TwoTokens& tokens) {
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

bool SignedList::Survey(const ListPathDecoder& decoder) {
  startDirectory_ = decoder.RememberedDirectory();
  ListPathDecoder probe = decoder;
  reader_.Rewind();
  // Which entries name the same file as a later one: a hash of every path
  // first (a list may hold hundreds of thousands), then the paths themselves
  // only where hashes meet.
  std::vector<std::pair<std::size_t, std::int32_t>> hashes;
  std::int32_t count = 0;
  TwoTokens tokens;
  for (Line line; (line = NextLine(tokens)) == Line::kEntry; ++count) {
    if (tokens.count < 2) {
      continue;
    }
    std::u16string path;
    if (probe.DecodeListPath(tokens.second, path) != ListPathStatus::kOk) {
      return false;
    }
    hashes.emplace_back(std::hash<std::u16string_view>{}(SameFileKey(path)), count);
  }
  entryCount_ = count;
  superseded_.assign(static_cast<std::size_t>(count), false);

  std::sort(hashes.begin(), hashes.end());
  std::vector<std::int32_t> candidates;
  for (std::size_t i = 0; i + 1 < hashes.size(); ++i) {
    if (hashes[i].first == hashes[i + 1].first) {
      candidates.push_back(hashes[i].second);
      candidates.push_back(hashes[i + 1].second);
    }
  }
  if (!candidates.empty()) {
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // The paths of the candidates, from a second walk; the last entry for a
    // path supersedes every earlier one.
    std::map<std::u16string, std::int32_t> lastFor;
    std::vector<std::pair<std::int32_t, std::u16string>> paths;
    probe = decoder;
    reader_.Rewind();
    std::int32_t index = 0;
    for (Line line; (line = NextLine(tokens)) == Line::kEntry; ++index) {
      if (tokens.count < 2) {
        continue;
      }
      std::u16string path;
      if (probe.DecodeListPath(tokens.second, path) != ListPathStatus::kOk) {
        return false;  // the file changed under us
      }
      if (std::binary_search(candidates.begin(), candidates.end(), index)) {
        std::u16string key(SameFileKey(path));
        lastFor[key] = index;
        paths.emplace_back(index, std::move(key));
      }
    }
    for (const auto& [entry, key] : paths) {
      superseded_[static_cast<std::size_t>(entry)] = lastFor[key] != entry;
    }
  }
  reader_.Rewind();
  return true;
}

void SignedList::BeginPass(ListPathDecoder& decoder) {
  reader_.Rewind();
  decoder.SetRememberedDirectory(startDirectory_);
  nextIndex_ = 0;
}

std::optional<ListEntry> SignedList::Next(ListPathDecoder& decoder) {
  TwoTokens tokens;
  if (broken_ || NextLine(tokens) != Line::kEntry) {
    return std::nullopt;
  }
  ListEntry entry;
  entry.index = nextIndex_++;
  if (entry.index >= entryCount_) {
    broken_ = true;  // the file grew after it was checked
    return std::nullopt;
  }
  if (tokens.count < 2) {
    return entry;
  }
  entry.wellFormed = true;
  entry.first = std::move(tokens.first);
  entry.expandedPath = std::move(tokens.second);
  // Every path decoded when the list was opened, from the same directory; one
  // that no longer does means the file changed after it was checked.
  if (decoder.DecodeListPath(entry.expandedPath, entry.path) != ListPathStatus::kOk) {
    broken_ = true;
    return std::nullopt;
  }
  entry.fileName = decoder.FileName();
  entry.superseded = superseded_[static_cast<std::size_t>(entry.index)];
  return entry;
}

}  // namespace launcher
