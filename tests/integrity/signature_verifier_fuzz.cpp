// libFuzzer target: the signature verifier on arbitrary list files. It must
// never crash, never read without bound, and never accept a file: nobody but
// the holder of the private key can make a valid signature. The key it checks
// against is made here and its private half thrown away, so that no input can
// be validly signed: a seed signed with the launcher's own key, one byte from
// valid, would otherwise be put right by the fuzzer's first mutations.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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

// The public half of a fresh 2048-bit RSA key, as PEM text; empty on failure.
std::string PublicKeyWithoutOwner() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !memory || PEM_write_bio_PUBKEY(memory.get(), key.get()) != 1) {
    return {};
  }
  char* text = nullptr;
  const long length = BIO_get_mem_data(memory.get(), &text);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string publicKey = PublicKeyWithoutOwner();
  if (publicKey.empty()) {
    __builtin_trap();  // no key: the run would test nothing
  }
  static const launcher::SignatureVerifier verifier(publicKey);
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
