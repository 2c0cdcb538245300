/*
 * Parses each fuzz input as a transfer index. When it parses, each piece must be nonempty, lie
 * inside its bundle and be found again by its digest, and formatting then reparsing must keep the
 * piece count, deltas and version.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/transfer_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto index = launcher::ParseTransferIndex(text);
  if (!index) {
    return 0;
  }
  // Every piece lies inside its bundle, and what was read writes back as the
  // same index.
  for (const auto& piece : index->pieces) {
    if (piece.bundle >= index->bundles.size() || piece.size == 0 ||
        piece.offset + piece.size > index->bundles[piece.bundle].size ||
        index->FindPiece(piece.digest) == nullptr) {
      __builtin_trap();
    }
  }
  // The round trip compares counts and fields only, not each piece.
  const auto again = launcher::ParseTransferIndex(launcher::FormatTransferIndex(*index));
  if (!again || again->pieces.size() != index->pieces.size() || again->deltas != index->deltas ||
      again->version != index->version) {
    __builtin_trap();
  }
  return 0;
}
