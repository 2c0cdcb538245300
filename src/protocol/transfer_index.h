#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The transfer index of a signed list ("<list name>.idx" beside it): what the
// server offers for the list's files besides their packed files, so that a
// launcher asks for nothing that is not there and fetches many packed files
// with few requests. It is not signed: every byte it leads to is checked
// against the signed list's digests before it is used, so a wrong index costs
// bytes, never a wrong file. A text of lines ending in "\n":
//
//   transfer-index 1
//   version <the version the list belongs to>
//   bundle <name> <size>         a bundle: packed files back to back, served at
//                                patcher/bundle/<name> (32 lower-case hex digits)
//   piece <digest> <size>        the next packed file of the last bundle named,
//                                from where the one before ended (the first at 0)
//   delta <old digest> <new digest>   a delta the server holds
//   end
//
// Bundle and piece lines come before the delta lines; a bundle's pieces may
// end before the bundle does (a list needs only part of it). An index that
// does not end with "end", or holds any other line, is no index at all.
namespace launcher {

struct TransferIndex {
  static constexpr std::string_view kFirstLine = "transfer-index 1";

  struct Bundle {
    std::string name;
    std::uint64_t size = 0;
  };
  struct Piece {
    std::string digest;
    std::size_t bundle = 0;    // into `bundles`
    std::uint64_t offset = 0;  // in the bundle
    std::uint64_t size = 0;
  };

  std::int32_t version = 0;
  std::vector<Bundle> bundles;
  std::vector<Piece> pieces;  // bundle by bundle, in their order there
  // Sorted, each pair once.
  std::vector<std::pair<std::string, std::string>> deltas;

  // Makes FindPiece fast; ParseTransferIndex calls it.
  void Finish();
  // The piece holding the packed file with `digest` (the first, should two
  // hold it); nothing when none does.
  const Piece* FindPiece(std::string_view digest) const;
  bool HasDelta(std::string_view oldDigest, std::string_view newDigest) const;

 private:
  std::vector<std::size_t> byDigest_;  // into `pieces`, sorted by digest
};

// Longer texts are not read as an index (a list of a million files stays well
// below).
inline constexpr std::size_t kMaxTransferIndexBytes = 64u * 1024 * 1024;

// The text of `index` (the pieces' offsets follow from their order and sizes).
std::string FormatTransferIndex(const TransferIndex& index);

// The index a text holds; nothing for one that is cut, malformed, too long, or
// whose pieces do not fit their bundles.
std::optional<TransferIndex> ParseTransferIndex(std::string_view text);

}  // namespace launcher
