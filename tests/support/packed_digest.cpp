/*
 * Gives the MD5 digest text of a content's packed form: it writes the content to a scratch file,
 * packs that with CalcCompressFile and hashes the packed bytes.
 */
#include "support/packed_digest.h"

#include <cstdint>

#include "integrity/md5_digest.h"
#include "pack/pack.h"
#include "support/test_support.h"

namespace launcher::testing {

std::string PackedDigestOf(const std::string& content, const std::filesystem::path& scratch) {
  WriteFileBytes(scratch, content);
  std::int32_t length = 0;
  std::uint8_t* raw = nullptr;
  CalcCompressFile(scratch.u16string(), length, raw);
  // owner frees raw when the function returns, which is after the return expression has hashed it.
  const PackBuffer owner(raw);
  std::filesystem::remove(scratch);
  return Md5OfBuffer(raw, static_cast<std::size_t>(length));
}

}  // namespace launcher::testing
