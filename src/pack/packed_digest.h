#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The MD5 digest of a file's packed form, the digest the lists name for it.
namespace launcher {

struct PackedDigest {
  std::string digest;        // the digest text of the packed form
  std::uint64_t length = 0;  // the packed form's length in bytes
};

// The digest and length of the packed form of the file at `path`, made as the
// packed form is streamed (memory stays small whatever the size); nothing
// when the file cannot be packed.
std::optional<PackedDigest> StreamPackedDigest(std::u16string_view path);

}  // namespace launcher
