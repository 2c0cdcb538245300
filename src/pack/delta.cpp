#include "pack/delta.h"

// For ZSTD_WINDOWLOG_MAX_32 alone (a constant of the format).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>

#include "platform/file_ops.h"
#include "platform/mapped_file.h"

namespace launcher {

namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
struct MallocFree {
  void operator()(char* bytes) const { std::free(bytes); }
};

constexpr int kDeltaLevel = 3;
// Decoding never needs more: references reach back over old and new content
// of at most the limit each (2 x 512 MiB = 2^30). It is also the most a
// 32-bit libzstd accepts (ZSTD_WINDOWLOG_MAX_32), so every delta the
// publisher makes on either system is one a 32-bit launcher can apply.
constexpr int kMaxWindowLog = 30;
static_assert(2 * kMaxDeltaFileSize <= (std::uint64_t{1} << kMaxWindowLog),
              "a delta's window must reach over both files");
static_assert(kMaxWindowLog <= ZSTD_WINDOWLOG_MAX_32, "32-bit builds must decode every delta");
constexpr int kMinWindowLog = 10;

// The window that lets the new content refer to any byte of the old content
// and of itself.
int WindowLogFor(std::uint64_t reference, std::uint64_t target) {
  const std::uint64_t reach = std::max<std::uint64_t>(reference + target, 1);
  const int log = static_cast<int>(std::bit_width(reach - 1));
  return std::clamp(log, kMinWindowLog, kMaxWindowLog);
}

}  // namespace

std::optional<std::string> MakeDelta(std::span<const std::uint8_t> reference,
                                     std::span<const std::uint8_t> target) {
  if (reference.size() > kMaxDeltaFileSize || target.size() > kMaxDeltaFileSize) {
    return std::nullopt;
  }
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  ZSTD_CCtx* cctx = context.get();
  if (!context ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kDeltaLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog,
                                          WindowLogFor(reference.size(), target.size()))) ||
      // Changed records lie far apart in large files: long matches across the
      // whole window find the unchanged runs between them.
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, target.size())) ||
      ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, reference.data(), reference.size()))) {
    return std::nullopt;
  }
  // Room for the worst case, taken from malloc so that the pages a small delta
  // never writes are never touched (a zero-filled string would touch all).
  const std::size_t bound = ZSTD_compressBound(target.size());
  const std::unique_ptr<char, MallocFree> room(static_cast<char*>(std::malloc(bound)));
  if (!room) {
    return std::nullopt;
  }
  const std::size_t made = ZSTD_compress2(cctx, room.get(), bound, target.data(), target.size());
  if (ZSTD_isError(made)) {
    return std::nullopt;
  }
  return std::string(room.get(), made);
}

DeltaOutcome ApplyDelta(std::u16string_view referencePath, std::u16string_view deltaPath,
                        std::u16string_view outputPath, platform::FileError* writeError) {
  if (writeError != nullptr) {
    *writeError = platform::FileError::kNone;
  }
  const platform::MappedFile delta = platform::MappedFile::Open(deltaPath);
  if (!delta.IsOpen() || delta.Size() == 0) {
    return DeltaOutcome::kNotADelta;
  }
  // One frame, nothing after it, its content size stated and within bounds:
  // all told by the header before a byte is written.
  const unsigned long long size = ZSTD_getFrameContentSize(delta.Data(), delta.Size());
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
    return DeltaOutcome::kNotADelta;
  }
  if (size > kMaxDeltaFileSize) {
    return DeltaOutcome::kTooLarge;
  }
  if (ZSTD_findFrameCompressedSize(delta.Data(), delta.Size()) != delta.Size()) {
    return DeltaOutcome::kNotADelta;
  }
  const platform::MappedFile reference = platform::MappedFile::Open(referencePath);
  if (!reference.IsOpen()) {
    return DeltaOutcome::kNoReference;
  }
  if (reference.Size() > kMaxDeltaFileSize) {
    return DeltaOutcome::kTooLarge;
  }
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context ||
      ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kMaxWindowLog)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), reference.Data(), reference.Size()))) {
    return DeltaOutcome::kCorrupt;
  }
  platform::MappedOutput output =
      platform::MappedOutput::Create(outputPath, static_cast<std::size_t>(size));
  if (!output.IsOpen()) {
    if (writeError != nullptr) {
      *writeError = platform::LastFileError();
    }
    static_cast<void>(platform::RemoveFile(outputPath));
    return DeltaOutcome::kWriteFailed;
  }
  // Decoded in one piece straight into the mapped result: the result itself is
  // the window, so no buffer of the window's size is ever allocated.
  std::uint8_t empty = 0;
  const std::size_t decoded =
      ZSTD_decompressDCtx(context.get(), size > 0 ? output.Data() : &empty,
                          static_cast<std::size_t>(size), delta.Data(), delta.Size());
  if (ZSTD_isError(decoded) || decoded != size) {
    output = platform::MappedOutput();
    static_cast<void>(platform::RemoveFile(outputPath));
    return DeltaOutcome::kCorrupt;
  }
  if (!output.Finish()) {
    if (writeError != nullptr) {
      *writeError = platform::LastFileError();
    }
    static_cast<void>(platform::RemoveFile(outputPath));
    return DeltaOutcome::kWriteFailed;
  }
  return DeltaOutcome::kApplied;
}

}  // namespace launcher
