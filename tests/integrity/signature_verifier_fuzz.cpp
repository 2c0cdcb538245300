// libFuzzer target: the signature verifier on arbitrary list files. It must
// never crash, never read without bound, and never accept a file: nobody but
// the holder of the private key can make a valid signature.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "integrity/signature_verifier.h"
#include "support/text.h"

namespace {

const std::string& ScratchFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/fuzz-verifier-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return std::string(dir != nullptr ? dir : "/tmp") + "/list";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const launcher::SignatureVerifier verifier;
  const std::string& path = ScratchFile();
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
