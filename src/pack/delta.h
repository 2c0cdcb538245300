#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/file.h"

// Binary deltas between two versions of a file: the new content as one zstd
// frame that uses the old content as its prefix, as `zstd --patch-from=OLD NEW`
// makes one (and `zstd -d --patch-from=OLD` reads one).
//
// The publisher makes them; the launcher applies them to the file it has, and
// the result is checked like any download, by the packed digest the signed list
// gives.
namespace launcher {

// The largest file, old or new, a delta is made for or applied to. Its
// window must reach back over the old content and the new, which the
// format holds to 2 GiB.
inline constexpr std::uint64_t kMaxDeltaFileSize = 512ull * 1024 * 1024;

// A delta that turns `reference` into `target`; nothing when either is larger
// than the limit or the library fails.
std::optional<std::string> MakeDelta(std::span<const std::uint8_t> reference,
                                     std::span<const std::uint8_t> target);

enum class DeltaOutcome : std::uint8_t {
  kApplied,
  kNoReference,  // the file to apply it to cannot be read
  kNotADelta,    // not one zstd frame that states its content size
  kTooLarge,     // the reference or the result would be larger than the limit
  kCorrupt,      // it does not decode with that reference
  kWriteFailed,  // the result cannot be written (see `writeError`)
};

// The size of the result the delta at `deltaPath` declares in its header: told
// before a byte of the result is written, so that room can be found for it.
// kNotADelta when it is not one frame that states its content size, kTooLarge
// when that size is above the limit; kApplied otherwise (with `size` set).
DeltaOutcome DeclaredResultSize(std::u16string_view deltaPath, std::uint64_t& size);

// Applies the delta at `deltaPath` to the file at `referencePath` and writes
// the result to `outputPath`, flushed to disk. The delta, the file it is
// applied to and the result are mapped, never read into memory, and decoded
// one block at a time, the pages done with let go as it goes: the memory it
// takes stays at a few megabytes whatever the sizes. A result larger than the
// limit is refused before anything is written. On any failure `outputPath`
// does not exist afterwards.
DeltaOutcome ApplyDelta(std::u16string_view referencePath, std::u16string_view deltaPath,
                        std::u16string_view outputPath, platform::FileError* writeError = nullptr);

}  // namespace launcher
