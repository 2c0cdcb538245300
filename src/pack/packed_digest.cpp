// The MD5 digest of a file's packed form, made as the form is streamed.
#include "pack/packed_digest.h"

#include <span>

#include "integrity/md5_digest.h"
#include "pack/pack.h"

namespace launcher {

std::optional<PackedDigest> StreamPackedDigest(std::u16string_view path) {
  Md5Digest digest;
  std::uint64_t length = 0;
  if (!PackFile(path, [&](std::span<const std::uint8_t> piece) {
        digest.Update(piece.data(), piece.size());
        length += piece.size();
        return true;
      })) {
    return std::nullopt;
  }
  digest.Finish();
  return PackedDigest{digest.HexText(), length};
}

}  // namespace launcher
