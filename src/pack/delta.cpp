// Binary deltas between two versions of a file, made and applied with zstd.
#include "pack/delta.h"

// The block-by-block decoder (ZSTD_decompressContinue), raw-content
// dictionaries held by reference and ZSTD_WINDOWLOG_MAX_32 are in the
// library's advanced interface.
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
struct DDictFree {
  void operator()(ZSTD_DDict* dictionary) const { ZSTD_freeDDict(dictionary); }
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
// While a delta is applied, the pages of the delta, of the file it refers to
// and of the result are let go each time this many bytes were decoded or
// read: what stays mapped in at once is about twice this much, whatever the
// sizes (one block, the most one step decodes, is at most 128 KiB).
constexpr std::size_t kDropStep = 1 << 20;

// The header of the delta in `delta`: its declared result size, checked.
DeltaOutcome CheckHeader(const platform::MappedFile& delta, std::uint64_t& size) {
  if (!delta.IsOpen() || delta.Size() == 0) {
    return DeltaOutcome::kNotADelta;
  }
  const unsigned long long declared = ZSTD_getFrameContentSize(delta.Data(), delta.Size());
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) {
    return DeltaOutcome::kNotADelta;
  }
  if (declared > kMaxDeltaFileSize) {
    return DeltaOutcome::kTooLarge;
  }
  size = declared;
  return DeltaOutcome::kApplied;
}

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

DeltaOutcome DeclaredResultSize(std::u16string_view deltaPath, std::uint64_t& size) {
  const platform::MappedFile delta = platform::MappedFile::Open(deltaPath);
  return CheckHeader(delta, size);
}

DeltaOutcome ApplyDelta(std::u16string_view referencePath, std::u16string_view deltaPath,
                        std::u16string_view outputPath, platform::FileError* writeError) {
  if (writeError != nullptr) {
    *writeError = platform::FileError::kNone;
  }
  const platform::MappedFile delta = platform::MappedFile::Open(deltaPath);
  // One frame, nothing after it, its content size stated and within bounds:
  // all told by the headers before a byte is written.
  std::uint64_t size = 0;
  if (const DeltaOutcome header = CheckHeader(delta, size); header != DeltaOutcome::kApplied) {
    return header;
  }
  if (ZSTD_findFrameCompressedSize(delta.Data(), delta.Size()) != delta.Size()) {
    return DeltaOutcome::kNotADelta;
  }
  delta.DropPages();  // the block headers just read
  const platform::MappedFile reference = platform::MappedFile::Open(referencePath);
  if (!reference.IsOpen()) {
    return DeltaOutcome::kNoReference;
  }
  if (reference.Size() > kMaxDeltaFileSize) {
    return DeltaOutcome::kTooLarge;
  }
  // The old content is the frame's prefix: a dictionary of raw content, held
  // by reference (never copied), whatever its first bytes look like.
  const std::unique_ptr<ZSTD_DDict, DDictFree> dictionary(
      reference.Size() > 0
          ? ZSTD_createDDict_advanced(reference.Data(), reference.Size(), ZSTD_dlm_byRef,
                                      ZSTD_dct_rawContent, ZSTD_defaultCMem)
          : nullptr);
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context || (reference.Size() > 0 && !dictionary) ||
      ZSTD_isError(ZSTD_decompressBegin_usingDDict(context.get(), dictionary.get()))) {
    return DeltaOutcome::kCorrupt;
  }
  platform::MappedOutput output =
      platform::MappedOutput::Create(outputPath, static_cast<std::size_t>(size));
  const auto failed = [&](DeltaOutcome outcome) {
    if (outcome == DeltaOutcome::kWriteFailed && writeError != nullptr) {
      *writeError = platform::LastFileError();
    }
    output = platform::MappedOutput();
    static_cast<void>(platform::RemoveFile(outputPath));
    return outcome;
  };
  if (!output.IsOpen()) {
    return failed(DeltaOutcome::kWriteFailed);
  }
  // Decoded block by block straight into the mapped result: the result
  // itself is the window the blocks refer back to, so no buffer of the
  // window's size is ever allocated.
  std::uint8_t empty = 0;
  std::uint8_t* const out = size > 0 ? output.Data() : &empty;
  std::size_t read = 0;
  std::size_t written = 0;
  std::size_t sinceDrop = 0;
  for (;;) {
    const std::size_t next = ZSTD_nextSrcSizeToDecompress(context.get());
    if (next == 0) {
      break;  // the frame is complete (its checksum, when it has one, checked)
    }
    if (next > delta.Size() - read) {
      return failed(DeltaOutcome::kCorrupt);
    }
    const std::size_t decoded = ZSTD_decompressContinue(context.get(), out + written,
                                                        static_cast<std::size_t>(size) - written,
                                                        delta.Data() + read, next);
    if (ZSTD_isError(decoded)) {
      return failed(DeltaOutcome::kCorrupt);
    }
    read += next;
    written += decoded;
    sinceDrop += next + decoded;
    if (sinceDrop >= kDropStep) {
      output.DropPages(written);
      reference.DropPages();
      delta.DropPages();
      sinceDrop = 0;
    }
  }
  if (read != delta.Size() || written != size) {
    return failed(DeltaOutcome::kCorrupt);
  }
  if (!output.Finish()) {
    return failed(DeltaOutcome::kWriteFailed);
  }
  return DeltaOutcome::kApplied;
}

}  // namespace launcher
