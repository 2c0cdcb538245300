// libFuzzer target: DecompressFile on arbitrary packed input. It must never
// crash or grow memory without bound, must leave no temporary file behind, and
// whatever it accepts must be exactly one frame's content.
//
// The first input byte picks the form: even, the rest is the packed file as
// it stands; odd, the rest is packed with libzstd and then damaged (cut short
// or one byte changed, as the second and third bytes say), since random bytes
// alone rarely get past a frame header.
#include <stdlib.h>
#include <sys/stat.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "pack/pack.h"
#include "text/text.h"

namespace {

// A directory of this process's own, removed when the process ends.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/fuzz-unpack-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    dir_ = dir != nullptr ? dir : "/tmp";
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

const std::string& ScratchDir() {
  static const Scratch scratch;
  return scratch.Dir();
}

std::string ReadAll(const std::string& path) {
  std::string bytes;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
      bytes.append(buffer, got);
    }
    std::fclose(file);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string packedPath = ScratchDir() + "/packed";
  const std::string outPath = ScratchDir() + "/out";
  std::vector<std::uint8_t> packed(data, data + size);
  bool intact = false;
  std::string content;
  if (size >= 3 && (data[0] & 1) != 0) {
    content.assign(reinterpret_cast<const char*>(data + 3), size - 3);
    packed.resize(ZSTD_compressBound(content.size()));
    const std::size_t length =
        ZSTD_compress(packed.data(), packed.size(), content.data(), content.size(), 1);
    if (ZSTD_isError(length)) {
      return 0;
    }
    packed.resize(length);
    if ((data[0] & 2) != 0) {
      packed.resize(length * data[1] / 256);
    } else if (data[2] != 0) {
      packed[data[1] % length] ^= data[2];
    } else {
      intact = true;
    }
  }
  if (std::FILE* file = std::fopen(packedPath.c_str(), "wb")) {
    std::fwrite(packed.data(), 1, packed.size(), file);
    std::fclose(file);
  }
  std::remove(outPath.c_str());
  const std::uint8_t result =
      launcher::DecompressFile(launcher::Utf8ToUtf16(packedPath), launcher::Utf8ToUtf16(outPath));
  if (intact && (result == 0 || ReadAll(outPath) != content)) {
    __builtin_trap();
  }
  if (result == 0 && std::filesystem::exists(outPath)) {
    __builtin_trap();
  }
  // Only the packed file and, after a success, the output may be there.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchDir())) {
    (void)entry;
    ++entries;
  }
  if (entries > (result != 0 ? 2u : 1u)) {
    __builtin_trap();
  }
  return 0;
}
