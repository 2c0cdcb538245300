// The transfer index of a signed list, written and read.
#include "protocol/transfer_index.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "protocol/digest_text.h"

namespace launcher {

namespace {

// A decimal number without sign or leading zero (but "0" itself).
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  // Leading zeros are refused before parsing, so each number has one spelling; "0" alone passes.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  // For an unsigned target, from_chars accepts no sign, and it fails on 64-bit overflow or
  // trailing characters.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The words of a line split at single blanks; empty words make the line bad.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', start);
    // With no blank left, the count runs past the end and substr takes the rest. An empty line
    // still yields one empty word, so front() is always there.
    words.push_back(line.substr(start, blank - start));
    if (blank == std::string_view::npos) {
      return words;
    }
    start = blank + 1;
  }
}

}  // namespace

void TransferIndex::Finish() {
  // byDigest_ holds piece positions sorted by digest. stable_sort keeps equal digests in pieces
  // order, so FindPiece returns the first of them.
  byDigest_.resize(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    byDigest_[i] = i;
  }
  std::stable_sort(byDigest_.begin(), byDigest_.end(), [this](std::size_t a, std::size_t b) {
    return pieces[a].digest < pieces[b].digest;
  });
  // Sorted and without duplicates, as HasDelta's binary search needs.
  std::sort(deltas.begin(), deltas.end());
  deltas.erase(std::unique(deltas.begin(), deltas.end()), deltas.end());
}

const TransferIndex::Piece* TransferIndex::FindPiece(std::string_view digest) const {
  // A binary search over the positions by piece digest; it relies on Finish having run after the
  // last change to pieces.
  const auto found = std::lower_bound(
      byDigest_.begin(), byDigest_.end(), digest,
      [this](std::size_t piece, std::string_view wanted) { return pieces[piece].digest < wanted; });
  if (found == byDigest_.end() || pieces[*found].digest != digest) {
    return nullptr;
  }
  return &pieces[*found];
}

bool TransferIndex::HasDelta(std::string_view oldDigest, std::string_view newDigest) const {
  return std::binary_search(deltas.begin(), deltas.end(), std::pair(oldDigest, newDigest),
                            [](const auto& a, const auto& b) {
                              // Both sides become string_view pairs, so stored string pairs and
                              // the looked-up view pair compare without building strings.
                              return std::pair<std::string_view, std::string_view>(a) <
                                     std::pair<std::string_view, std::string_view>(b);
                            });
}

std::string FormatTransferIndex(const TransferIndex& index) {
  std::string text(TransferIndex::kFirstLine);
  text += "\nversion " + std::to_string(index.version) + "\n";
  for (std::size_t bundle = 0; bundle < index.bundles.size(); ++bundle) {
    text += "bundle " + index.bundles[bundle].name + " " +
            std::to_string(index.bundles[bundle].size) + "\n";
    // No piece offset is written. The reader gives each piece the summed size of the pieces listed
    // before it in its bundle.
    for (const TransferIndex::Piece& piece : index.pieces) {
      if (piece.bundle == bundle) {
        text += "piece " + piece.digest + " " + std::to_string(piece.size) + "\n";
      }
    }
  }
  for (const auto& [from, to] : index.deltas) {
    text += "delta " + from + " " + to + "\n";
  }
  text += "end\n";
  return text;
}

std::optional<TransferIndex> ParseTransferIndex(std::string_view text) {
  // The trailing newline means every line, the last included, ends in "\n", so the find below
  // always succeeds.
  if (text.size() > kMaxTransferIndexBytes || text.empty() || text.back() != '\n') {
    return std::nullopt;
  }
  TransferIndex index;
  // kBody takes bundles, pieces and deltas. The first delta moves to kDeltas, after which only
  // deltas and "end" are accepted.
  enum class Expect { kFirst, kVersion, kBody, kDeltas, kAfterEnd } expect = Expect::kFirst;
  std::uint64_t bundleUsed = 0;  // bytes of the last bundle its pieces cover
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::vector<std::string_view> words = Words(line);
    const std::string_view kind = words.front();
    switch (expect) {
      case Expect::kFirst:
        if (line != TransferIndex::kFirstLine) {
          return std::nullopt;
        }
        expect = Expect::kVersion;
        continue;
      case Expect::kVersion: {
        const auto version =
            words.size() == 2 && kind == "version" ? Number(words[1]) : std::nullopt;
        if (!version || *version < 1 ||
            *version > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          return std::nullopt;
        }
        index.version = static_cast<std::int32_t>(*version);
        expect = Expect::kBody;
        continue;
      }
      case Expect::kAfterEnd:
        return std::nullopt;  // nothing may follow "end"
      case Expect::kBody:
      case Expect::kDeltas:
        break;
    }
    if (line == "end") {
      expect = Expect::kAfterEnd;
      continue;
    }
    if (kind == "bundle" && expect == Expect::kBody && words.size() == 3 &&
        IsDigestText(words[1])) {
      const auto size = Number(words[2]);
      if (!size) {
        return std::nullopt;
      }
      index.bundles.push_back({std::string(words[1]), *size});
      // Each bundle starts its own running count; a bundle of size 0 can take no piece.
      bundleUsed = 0;
      continue;
    }
    if (kind == "piece" && expect == Expect::kBody && words.size() == 3 && IsDigestText(words[1]) &&
        !index.bundles.empty()) {
      const auto size = Number(words[2]);
      const std::uint64_t bundleSize = index.bundles.back().size;
      // bundleUsed never exceeds the bundle size, so the subtraction cannot wrap. In a 100-byte
      // bundle, pieces of 60 and 40 fit, but 60 then 41 is refused.
      if (!size || *size == 0 || *size > bundleSize - bundleUsed) {
        return std::nullopt;  // a piece past its bundle's end
      }
      index.pieces.push_back({std::string(words[1]), index.bundles.size() - 1, bundleUsed, *size});
      bundleUsed += *size;
      continue;
    }
    if (kind == "delta" && words.size() == 3 && IsDigestText(words[1]) && IsDigestText(words[2])) {
      expect = Expect::kDeltas;
      index.deltas.emplace_back(std::string(words[1]), std::string(words[2]));
      continue;
    }
    // Anything else refuses the whole text: an empty line, a doubled blank, or a bundle or piece
    // after a delta.
    return std::nullopt;
  }
  if (expect != Expect::kAfterEnd) {
    return std::nullopt;  // cut short
  }
  // Sorts and deduplicates before returning, so FindPiece and HasDelta work on the result.
  index.Finish();
  return index;
}

}  // namespace launcher
