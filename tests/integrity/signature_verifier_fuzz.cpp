// libFuzzer target: the signature verifier on arbitrary list files. It must
// never crash, never read without bound, and never accept a file: nobody but
// the holder of the private key can make a valid signature.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "integrity/signature_verifier.h"
#include "text/text.h"

namespace {

// A directory of this process's own, removed when the process ends.
class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/fuzz-verifier-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    dir_ = dir != nullptr ? dir : "";
  }
  ~Scratch() {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::string File() const { return (dir_.empty() ? std::string("/tmp") : dir_) + "/list"; }

 private:
  std::string dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const launcher::SignatureVerifier verifier;
  static const Scratch scratch;
  const std::string path = scratch.File();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return 0;
  }
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  if (verifier.Verify(launcher::Utf8ToUtf16(path))) {
    __builtin_trap();
  }
  return 0;
}
