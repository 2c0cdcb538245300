// The packed form of a file: packed whole or streamed, and unpacked into place.
#include "pack/pack.h"

#include <zstd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

namespace launcher {

namespace {

constexpr int kLevel = 3;
// The packed bytes do not depend on the number of workers, only on the
// multi-threaded mode itself (its jobs and their overlap), so two workers give
// the command's bytes at the speed of two cores.
constexpr int kWorkers = 2;
constexpr std::size_t kMaxLength =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
struct MallocFree {
  void operator()(std::uint8_t* memory) const { std::free(memory); }
};
using MallocBuffer = std::unique_ptr<std::uint8_t, MallocFree>;

// A compression context set up for the packed form of `size` bytes; nothing
// when the library cannot give one. A libzstd without thread support refuses
// the worker count; its single-threaded bytes would differ from the server's,
// so nothing is packed then.
std::unique_ptr<ZSTD_CCtx, CCtxFree> PackContext(std::size_t size) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  ZSTD_CCtx* cctx = context.get();
  if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, kWorkers)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, size))) {
    return nullptr;
  }
  return context;
}

// The content size a frame header at the start of `bytes` states: only a real
// frame (not a skippable one) that states its size is ours; a frame header
// longer than `bytes` means the file is truncated.
std::optional<std::uint64_t> StatedContentSize(const std::uint8_t* bytes, std::size_t count) {
  const std::uint32_t magic = count < 4 ? 0
                                        : static_cast<std::uint32_t>(bytes[0]) |
                                              static_cast<std::uint32_t>(bytes[1]) << 8 |
                                              static_cast<std::uint32_t>(bytes[2]) << 16 |
                                              static_cast<std::uint32_t>(bytes[3]) << 24;
  const unsigned long long size = ZSTD_getFrameContentSize(bytes, count);
  if (magic != ZSTD_MAGICNUMBER || size == ZSTD_CONTENTSIZE_UNKNOWN ||
      size == ZSTD_CONTENTSIZE_ERROR) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size);
}

}  // namespace

bool PackFile(std::u16string_view path, const PackSink& sink) {
  platform::File file = platform::File::OpenRegularForReading(path);
  const auto fileSize = file.Size();
  if (!fileSize || *fileSize > kMaxLength) {
    return false;
  }
  const auto context = PackContext(static_cast<std::size_t>(*fileSize));
  if (!context) {
    return false;
  }
  std::vector<std::uint8_t> chunk(ZSTD_CStreamInSize());
  std::vector<std::uint8_t> out(ZSTD_CStreamOutSize());
  std::uint64_t packed = 0;
  for (;;) {
    const auto got = file.ReadFull(chunk.data(), chunk.size());
    if (!got) {
      return false;
    }
    const bool last = *got < chunk.size();
    ZSTD_inBuffer input{chunk.data(), *got, 0};
    for (;;) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      // A file that changed size while it was read fails here: the pledged
      // size no longer matches.
      const std::size_t remaining =
          ZSTD_compressStream2(context.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining)) {
        return false;
      }
      packed += output.pos;
      if (packed > kMaxLength) {
        return false;  // the packed form would not fit the 32-bit length
      }
      if (output.pos > 0 && !sink(std::span<const std::uint8_t>(out.data(), output.pos))) {
        return false;
      }
      if (last ? remaining == 0 : input.pos == input.size && output.pos < output.size) {
        break;
      }
    }
    if (last) {
      return true;
    }
  }
}

bool CalcCompressFile(std::u16string_view path, std::int32_t& length, std::uint8_t*& buffer) {
  length = 0;
  buffer = nullptr;
  const auto fileSize = platform::File::OpenRegularForReading(path).Size();
  if (!fileSize || *fileSize > kMaxLength) {
    return false;
  }
  // The whole bound is reserved at once; pages that are never written are never
  // touched, so memory grows with the packed size only.
  const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(*fileSize));
  const std::size_t capacity = ZSTD_isError(bound) ? kMaxLength : std::min(bound, kMaxLength);
  MallocBuffer out(static_cast<std::uint8_t*>(std::malloc(capacity)));
  if (!out) {
    return false;
  }
  std::size_t used = 0;
  const bool packed = PackFile(path, [&](std::span<const std::uint8_t> piece) {
    if (piece.size() > capacity - used) {
      return false;
    }
    std::memcpy(out.get() + used, piece.data(), piece.size());
    used += piece.size();
    return true;
  });
  if (!packed) {
    return false;
  }
  if (used > 0 && used < capacity) {
    if (void* shrunk = std::realloc(out.get(), used)) {
      static_cast<void>(out.release());
      out.reset(static_cast<std::uint8_t*>(shrunk));
    }
  }
  length = static_cast<std::int32_t>(used);
  buffer = out.release();
  return true;
}

void ReleasePackBuf(std::uint8_t* buffer) {
  std::free(buffer);
}

const char* PackerVersion() {
  return ZSTD_versionString();
}

std::optional<std::uint64_t> UnpackedSize(std::u16string_view packedPath) {
  platform::File source = platform::File::OpenRegularForReading(packedPath);
  if (!source.IsOpen()) {
    return std::nullopt;
  }
  // The longest frame header there is (magic number included).
  std::uint8_t header[18];
  const auto got = source.ReadFull(header, sizeof header);
  return got ? StatedContentSize(header, *got) : std::nullopt;
}

std::uint8_t DecompressFile(std::u16string_view packedPath, std::u16string_view destinationPath,
                            platform::FileError* writeError) {
  const auto writeFailed = [&] {
    if (writeError != nullptr) {
      *writeError = platform::LastFileError();
    }
    return std::uint8_t{0};
  };
  if (writeError != nullptr) {
    *writeError = platform::FileError::kNone;
  }
  platform::File source = platform::File::OpenRegularForReading(packedPath);
  if (!source.IsOpen()) {
    return 0;
  }
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) {
    return 0;
  }
  std::vector<std::uint8_t> in(ZSTD_DStreamInSize());
  std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());

  auto got = source.ReadFull(in.data(), in.size());
  if (!got || *got == 0) {
    return 0;
  }
  const std::optional<std::uint64_t> contentSize = StatedContentSize(in.data(), *got);
  if (!contentSize) {
    return 0;
  }

  platform::TemporaryFile temporary(destinationPath, kUnpackInfix);
  if (!temporary.IsOpen()) {
    return writeFailed();
  }

  std::uint64_t produced = 0;
  bool frameDone = false;
  while (!frameDone) {
    ZSTD_inBuffer input{in.data(), *got, 0};
    while (input.pos < input.size || !frameDone) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      const std::size_t next = ZSTD_decompressStream(context.get(), &output, &input);
      if (ZSTD_isError(next)) {
        return 0;
      }
      if (!temporary.Get().WriteAll(
              std::string_view(reinterpret_cast<const char*>(out.data()), output.pos))) {
        return writeFailed();
      }
      produced += output.pos;
      if (next == 0) {
        frameDone = true;
        if (input.pos < input.size) {
          return 0;  // bytes after the frame: not one of our packed files
        }
        break;
      }
      if (input.pos == input.size && output.pos < output.size) {
        break;  // everything read so far is used up: read more
      }
    }
    got = source.ReadFull(in.data(), in.size());
    if (!got) {
      return 0;
    }
    if (frameDone) {
      if (*got > 0) {
        return 0;  // bytes after the frame
      }
      break;
    }
    if (*got == 0) {
      return 0;  // the file ends inside the frame
    }
  }
  if (produced != *contentSize) {
    return 0;
  }
  // On disk before it has the destination's name, so a crash never leaves a
  // named file with holes in it.
  if (!temporary.Get().SyncData() || !temporary.CommitAs(destinationPath)) {
    return writeFailed();
  }
  return 1;
}

}  // namespace launcher
