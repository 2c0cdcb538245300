#include "pack/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/unique_fd.h"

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

// Reads until `size` bytes came or the end of the file; -1 on a read error.
ssize_t ReadFull(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, data + done, size - done);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

UniqueFd OpenRegularFile(std::u16string_view path, off_t& size) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the caller.
  UniqueFd fd(::open(platform::NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return UniqueFd();
  }
  size = info.st_size;
  return fd;
}

// A new file beside `destination` that is removed again unless committed.
class TemporaryBeside {
 public:
  explicit TemporaryBeside(const std::string& destination) {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !fd_.Valid(); ++attempt) {
      path_ = destination + ".unpack-" + std::to_string(random()) + std::to_string(random());
      fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (!fd_.Valid() && errno != EEXIST) {
        break;
      }
    }
  }
  ~TemporaryBeside() {
    fd_.Reset();
    if (!committed_ && !path_.empty()) {
      ::unlink(path_.c_str());
    }
  }
  TemporaryBeside(const TemporaryBeside&) = delete;
  TemporaryBeside& operator=(const TemporaryBeside&) = delete;

  int Fd() const { return fd_.Get(); }
  bool Valid() const { return fd_.Valid(); }

  [[nodiscard]] bool CommitAs(const std::string& destination) {
    fd_.Reset();
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

bool CalcCompressFile(std::u16string_view path, std::int32_t& length, std::uint8_t*& buffer) {
  length = 0;
  buffer = nullptr;
  off_t fileSize = 0;
  const UniqueFd file = OpenRegularFile(path, fileSize);
  if (!file.Valid() || fileSize < 0 || static_cast<std::uint64_t>(fileSize) > kMaxLength) {
    return false;
  }
  const auto size = static_cast<std::size_t>(fileSize);

  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!context) {
    return false;
  }
  ZSTD_CCtx* cctx = context.get();
  // A libzstd without thread support refuses the worker count; its single-
  // threaded bytes would differ from the server's, so nothing is packed then.
  if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, kWorkers)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, size))) {
    return false;
  }

  // The whole bound is reserved at once; pages that are never written are never
  // touched, so memory grows with the packed size only.
  const std::size_t bound = ZSTD_compressBound(size);
  const std::size_t capacity = ZSTD_isError(bound) ? kMaxLength : std::min(bound, kMaxLength);
  MallocBuffer out(static_cast<std::uint8_t*>(std::malloc(capacity)));
  if (!out) {
    return false;
  }
  ZSTD_outBuffer output{out.get(), capacity, 0};

  std::vector<std::uint8_t> chunk(ZSTD_CStreamInSize());
  for (;;) {
    const ssize_t got = ReadFull(file.Get(), chunk.data(), chunk.size());
    if (got < 0) {
      return false;
    }
    const bool last = static_cast<std::size_t>(got) < chunk.size();
    ZSTD_inBuffer input{chunk.data(), static_cast<std::size_t>(got), 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      // A file that changed size while it was read fails here: the pledged
      // size no longer matches.
      const std::size_t remaining = ZSTD_compressStream2(cctx, &output, &input, mode);
      if (ZSTD_isError(remaining)) {
        return false;
      }
      const bool finished = last ? remaining == 0 : input.pos == input.size;
      if (finished) {
        break;
      }
      if (output.pos == output.size) {
        return false;  // the packed form would not fit the 32-bit length
      }
    }
    if (last) {
      break;
    }
  }

  if (output.pos > 0 && output.pos < capacity) {
    if (void* shrunk = std::realloc(out.get(), output.pos)) {
      (void)out.release();
      out.reset(static_cast<std::uint8_t*>(shrunk));
    }
  }
  length = static_cast<std::int32_t>(output.pos);
  buffer = out.release();
  return true;
}

void ReleasePackBuf(std::uint8_t* buffer) {
  std::free(buffer);
}

const char* PackerVersion() {
  return ZSTD_versionString();
}

std::uint8_t DecompressFile(std::u16string_view packedPath, std::u16string_view destinationPath) {
  off_t packedSize = 0;
  const UniqueFd source = OpenRegularFile(packedPath, packedSize);
  if (!source.Valid()) {
    return 0;
  }
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) {
    return 0;
  }
  std::vector<std::uint8_t> in(ZSTD_DStreamInSize());
  std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());

  ssize_t got = ReadFull(source.Get(), in.data(), in.size());
  if (got <= 0) {
    return 0;
  }
  // Only a real frame (not a skippable one) that states its content size is
  // ours; a frame header longer than what the file holds means it is truncated.
  const auto count = static_cast<std::size_t>(got);
  const std::uint32_t magic = count < 4 ? 0
                                        : static_cast<std::uint32_t>(in[0]) |
                                              static_cast<std::uint32_t>(in[1]) << 8 |
                                              static_cast<std::uint32_t>(in[2]) << 16 |
                                              static_cast<std::uint32_t>(in[3]) << 24;
  const unsigned long long contentSize = ZSTD_getFrameContentSize(in.data(), count);
  if (magic != ZSTD_MAGICNUMBER || contentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
      contentSize == ZSTD_CONTENTSIZE_ERROR) {
    return 0;
  }

  const std::string destination = platform::NativePath(destinationPath);
  TemporaryBeside temporary(destination);
  if (!temporary.Valid()) {
    return 0;
  }

  std::uint64_t produced = 0;
  bool frameDone = false;
  while (!frameDone) {
    ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(got), 0};
    while (input.pos < input.size || !frameDone) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      const std::size_t next = ZSTD_decompressStream(context.get(), &output, &input);
      if (ZSTD_isError(next)) {
        return 0;
      }
      if (!WriteFull(temporary.Fd(), out.data(), output.pos)) {
        return 0;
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
    got = ReadFull(source.Get(), in.data(), in.size());
    if (got < 0) {
      return 0;
    }
    if (frameDone) {
      if (got > 0) {
        return 0;  // bytes after the frame
      }
      break;
    }
    if (got == 0) {
      return 0;  // the file ends inside the frame
    }
  }
  if (produced != contentSize) {
    return 0;
  }
  return temporary.CommitAs(destination) ? 1 : 0;
}

}  // namespace launcher
