#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/file.h"

// The packing library shared by the launcher and patch-publish.
//
// The packed form of a file is one zstd frame exactly as `zstd -3 --no-check`
// writes it: level 3 in libzstd's multi-threaded mode, the content size in the
// frame header, no checksum. Packing is deterministic, so the launcher can tell
// whether a live file is current by comparing the digest of its packed form
// with the digest the server lists for that file. Publisher and launcher must
// be built against the same zstd release: another release may pack the same
// content into other bytes, which costs a needless download, never a wrong
// file.
namespace launcher {

// Packs the file at `path` in memory. On success `buffer` receives a buffer
// owned by this library holding the packed form and `length` its size in bytes;
// hand the buffer back with ReleasePackBuf. When the file cannot be packed (it
// is missing, not a regular file, unreadable, or its packed form would not fit
// the 32-bit length) `buffer` is set to null and `length` to 0. Returns whether
// a buffer came back. Safe to call from several threads at once.
bool CalcCompressFile(std::u16string_view path, std::int32_t& length, std::uint8_t*& buffer);

// Receives the packed form piece by piece; false ends the packing.
using PackSink = std::function<bool(std::span<const std::uint8_t> piece)>;

// The packed form of the file at `path`, the very bytes CalcCompressFile
// gives, handed to `sink` as it is made instead of being held whole (memory
// stays small whatever the size). False when the file cannot be packed or the
// sink gave up.
bool PackFile(std::u16string_view path, const PackSink& sink);

// Frees a buffer handed out by CalcCompressFile; null is ignored.
void ReleasePackBuf(std::uint8_t* buffer);

// Unpacks the packed file `packedPath` into `destinationPath`, creating or
// replacing it; the destination's directory must exist. Streams in constant
// memory whatever the size. The data go to a temporary file beside the
// destination, which is flushed to disk and renamed into place only when the
// whole frame decoded and its length equals the content size in its header;
// on any failure the temporary file is removed and the destination is left as
// it was. Returns non-zero on success and zero for a missing, corrupt,
// truncated or foreign packed file (anything but one zstd frame with a content
// size and nothing after it) and for a write failure, a full disk included;
// `writeError`, when given, then tells why the destination could not be
// written (kNone when the packed file was at fault).
std::uint8_t DecompressFile(std::u16string_view packedPath, std::u16string_view destinationPath,
                            platform::FileError* writeError = nullptr);

// The content size the packed file's frame header states: what DecompressFile
// will write (nothing when the file cannot be read or is not one of ours).
std::optional<std::uint64_t> UnpackedSize(std::u16string_view packedPath);

// The infix of the temporary file an unpack writes beside its destination
// ("<destination>.unpack-<random>"); a crash can leave one behind.
inline constexpr std::string_view kUnpackInfix = ".unpack-";

// The zstd release the library runs with, such as "1.5.4". Publisher and
// launcher must agree on it for their packed bytes to agree.
const char* PackerVersion();

// Owner of a CalcCompressFile buffer, for callers that want it released on every
// way out: PackBuffer owner(buffer);
struct PackBufReleaser {
  void operator()(std::uint8_t* buffer) const { ReleasePackBuf(buffer); }
};
using PackBuffer = std::unique_ptr<std::uint8_t, PackBufReleaser>;

}  // namespace launcher
